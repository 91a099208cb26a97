// A caller's buffer between two guard zones: code handed `size` bytes must
// write nothing outside them. Header-only, so that the fuzzer (built without
// the test suites) shares it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

class Guarded {
public:
    static constexpr size_t kDefaultGuardBytes = 64;
    static constexpr unsigned char kGuardByte = 0xA5;

    // The buffer starts out as guard bytes too, as memory nobody has written.
    explicit Guarded(size_t size, size_t guardBytes = kDefaultGuardBytes)
        : n(size), guard(guardBytes), bytes(size + 2 * guardBytes, kGuardByte) {}

    unsigned char* data() { return bytes.data() + guard; }
    const unsigned char* data() const { return bytes.data() + guard; }
    char* chars() { return reinterpret_cast<char*>(data()); }
    size_t size() const { return n; }

    // The length of the text up to its zero byte; size() when there is none.
    size_t length() const {
        const void* nul = std::memchr(data(), 0, n);
        return nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - data()) : n;
    }
    // The text up to its zero byte, never past the buffer.
    std::string str() const { return std::string(reinterpret_cast<const char*>(data()), length()); }
    bool holds(const char* s) const {
        return length() == std::strlen(s) && std::memcmp(data(), s, length()) == 0;
    }
    // What an earlier call left: the buffer zeroed, then s (cut to size - 1).
    void set(const std::string& s) {
        std::memset(data(), 0, n);
        std::memcpy(data(), s.data(), s.size() < n ? s.size() : n - 1);
    }
    // s and its zero byte over the start of the buffer; the rest stays.
    void put(const std::string& s) { std::memcpy(data(), s.c_str(), s.size() + 1); }

    bool guardsIntact() const {
        for (size_t i = 0; i < guard; i++)
            if (bytes[i] != kGuardByte || bytes[guard + n + i] != kGuardByte) return false;
        return true;
    }

private:
    size_t n, guard;
    std::vector<unsigned char> bytes;
};
