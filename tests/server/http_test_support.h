// Helpers of the transport tests: a guarded store, the test peers' settings,
// and the catalogue images written by make-catalogue.py.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guarded.h"

namespace httptest {

// Guard bytes around a store that no call may touch: more than any receive
// area, so that an overrun of a whole receive would still land in them.
constexpr unsigned long kGuardBytes = 4096;

// A reply store of `n` bytes between guard zones.
struct Store : Guarded {
    explicit Store(unsigned long n) : Guarded(n, kGuardBytes) {}
};

inline unsigned short envPort(const char* name) {
    const char* v = std::getenv(name);
    return v ? static_cast<unsigned short>(std::atoi(v)) : 0;
}

// The identity that the test catalogue maps to the image of `size` bytes.
inline std::string identityFor(unsigned long size) {
    char prefix[16];
    snprintf(prefix, sizeof prefix, "05%06lX", size);
    return prefix + std::string(110, '0');
}

struct Image {
    std::string text;  // upper-case hexadecimal, two digits per byte
    std::string sum;   // MD5 of text, as make-catalogue.py wrote it
};

inline bool loadImage(unsigned long size, Image* image) {
    const char* dir = std::getenv("VMC_TEST_CATALOGUE");
    if (dir == nullptr) return false;
    std::string base = std::string(dir) + "/fw-" + std::to_string(size);
    std::ifstream bin(base + ".bin", std::ios::binary);
    std::ifstream md5(base + ".md5");
    if (!bin || !md5) return false;
    std::string bytes((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
    if (bytes.size() != size) return false;
    static const char digits[] = "0123456789ABCDEF";
    image->text.clear();
    for (unsigned char b : bytes) {
        image->text += digits[b >> 4];
        image->text += digits[b & 15];
    }
    std::getline(md5, image->sum);
    return image->sum.size() == 32;
}

// Strict HTTP/1.1 chunked decoding of a whole body: false unless every chunk
// is well formed and a last chunk of size 0 ends it.
inline bool dechunk(const std::string& in, std::string* out) {
    out->clear();
    size_t pos = 0;
    for (;;) {
        size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos || eol == pos) return false;
        std::string line = in.substr(pos, eol - pos);
        if (line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        unsigned long n = std::strtoul(line.c_str(), nullptr, 16);
        pos = eol + 2;
        if (n == 0) return in.compare(pos, std::string::npos, "\r\n") == 0;
        if (in.size() < pos + n + 2 || in.compare(pos + n, 2, "\r\n") != 0) return false;
        out->append(in, pos, n);
        pos += n + 2;
    }
}

}  // namespace httptest
