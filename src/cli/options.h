// The command line of vmc-flash, read strictly: anything it does not know is
// bad usage, and nothing runs.
#pragma once

#include <cstdint>
#include <string>

struct FlashOptions {
    bool help = false;
    bool version = false;
    bool listPorts = false;
    bool yes = false;               // erase without asking
    std::string port;               // "COMn" or a device path
    std::string serverHost;         // empty: the built-in server
    unsigned short serverPort = 0;  // 0: the built-in port (or 80 with a host alone)
    uint32_t attempts = 0;          // 0: no bound
    std::string log;                // empty: runs.jsonl in the state folder
};

// Reads argv[1..argc-1] into options. False with error set on bad usage.
bool parseFlashOptions(int argc, const char* const* argv, FlashOptions& options,
                       std::string& error);

// HOST[:PORT]: a host name of letters, digits, '-' and '.', and a port from
// 1 to 65535 (80 when left out). False when text is not such a thing.
bool parseServer(const std::string& text, std::string& host, unsigned short& port);

// "COMn" with n from 1 up: n; 0 for anything else (a device path).
int comNumber(const std::string& name);
