// The update server's address as a user gives it: HOST[:PORT], on the
// command line or in the settings file.
#pragma once

#include <cstddef>

// The port of plain HTTP: the one the Host field leaves out.
constexpr unsigned short kHttpPort = 80;
// A DNS name has at most 253 characters; one more for the zero byte.
constexpr std::size_t kHostBytes = 254;

struct ServerAddress {
    char host[kHostBytes];
    unsigned short port;
};

// Why a text is not a server address.
enum class AddressError {
    ok,
    empty,      // no text, or no host before the colon
    hostChar,   // a character other than a letter, a digit, '-' or '.'
    hostShape,  // an empty label, a label over 63 characters or with '-' at an end
    hostLong,   // over 253 characters
    ipv4,       // digits and dots that are no IPv4 address
    port,       // not a number from 1 to 65535
};
// Why, in the language of the texts (text.h), as a user reads it.
const char* to_string(AddressError error);

// Reads HOST[:PORT] (port 80 when none is given). The host is a DNS name of
// letters, digits, '-' and '.', or an IPv4 address in dotted decimal.
// *out is written only on ok.
AddressError parseServerAddress(const char* text, ServerAddress* out);

// The built-in server: VMC_UPDATE_HOST and VMC_UPDATE_PORT of the build.
ServerAddress builtInServer();

// Makes `server` the one that `http` talks to from now on.
void useServer(const ServerAddress& server);
