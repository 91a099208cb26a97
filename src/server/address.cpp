// Server addresses given at run time: strict checks, so that nothing but a
// host name or an IPv4 address ever reaches the resolver and the Host field.
#include "server/address.h"

#include <cstring>

#include "server/http.h"
#include "text/text.h"

namespace {
// RFC 1035: a label has at most 63 characters, a name at most 253.
constexpr std::size_t kLabelChars = 63;
constexpr std::size_t kHostChars = kHostBytes - 1;
// 65535 has five digits; a longer number is out of range however it reads.
constexpr std::size_t kPortDigits = 5;
constexpr unsigned long kPortMax = 65535;
// Dotted decimal: four numbers of at most three digits, each up to 255.
constexpr int kIpv4Parts = 4;
constexpr std::size_t kIpv4PartDigits = 3;
constexpr unsigned kIpv4PartMax = 255;

// The server that `useServer` installed; http() reads its host text.
ServerAddress current;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Dotted decimal without leading zeros (inet_aton would read 010 as octal).
bool isIpv4(const char* host, std::size_t length) {
    int parts = 0;
    std::size_t i = 0;
    for (;;) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < length && isDigit(host[i])) {
            value = value * 10 + static_cast<unsigned>(host[i] - '0');
            if (i - start >= kIpv4PartDigits) return false;
            ++i;
        }
        std::size_t digits = i - start;
        if (digits == 0 || value > kIpv4PartMax || (digits > 1 && host[start] == '0')) return false;
        ++parts;
        if (i == length) return parts == kIpv4Parts;
        if (host[i] != '.' || parts == kIpv4Parts) return false;
        ++i;
    }
}

AddressError checkHost(const char* host, std::size_t length) {
    if (length == 0) return AddressError::empty;
    bool onlyDigitsAndDots = true;
    for (std::size_t i = 0; i < length; ++i) {
        char c = host[i];
        if (!isLetter(c) && !isDigit(c) && c != '-' && c != '.') return AddressError::hostChar;
        if (!isDigit(c) && c != '.') onlyDigitsAndDots = false;
    }
    if (length > kHostChars) return AddressError::hostLong;
    if (onlyDigitsAndDots) return isIpv4(host, length) ? AddressError::ok : AddressError::ipv4;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length && host[i] != '.') continue;
        std::size_t label = i - start;
        if (label == 0 || label > kLabelChars) return AddressError::hostShape;
        if (host[start] == '-' || host[i - 1] == '-') return AddressError::hostShape;
        start = i + 1;
    }
    return AddressError::ok;
}
}  // namespace

const char* to_string(AddressError error) {
    switch (error) {
        case AddressError::ok:
            return "ok";
        case AddressError::empty:
            return text(Text::AddressEmpty);
        case AddressError::hostChar:
            return text(Text::AddressHostChar);
        case AddressError::hostShape:
            return text(Text::AddressHostShape);
        case AddressError::hostLong:
            return text(Text::AddressHostLong);
        case AddressError::ipv4:
            return text(Text::AddressIpv4);
        case AddressError::port:
            return text(Text::AddressPort);
    }
    return "?";
}

AddressError parseServerAddress(const char* text, ServerAddress* out) {
    if (text == nullptr || text[0] == '\0') return AddressError::empty;
    const char* colon = std::strchr(text, ':');
    std::size_t hostLength = colon ? static_cast<std::size_t>(colon - text) : std::strlen(text);
    AddressError host = checkHost(text, hostLength);
    if (host != AddressError::ok) return host;

    unsigned long port = kHttpPort;
    if (colon != nullptr) {
        const char* digits = colon + 1;
        std::size_t count = std::strlen(digits);
        if (count == 0 || count > kPortDigits) return AddressError::port;
        port = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!isDigit(digits[i])) return AddressError::port;
            port = port * 10 + static_cast<unsigned long>(digits[i] - '0');
        }
        if (port == 0 || port > kPortMax) return AddressError::port;
    }
    std::memcpy(out->host, text, hostLength);
    out->host[hostLength] = '\0';
    out->port = static_cast<unsigned short>(port);
    return AddressError::ok;
}

ServerAddress builtInServer() {
    ServerAddress server{};
    std::strncpy(server.host, VMC_UPDATE_HOST, kHostChars);
    server.port = VMC_UPDATE_PORT;
    return server;
}

void useServer(const ServerAddress& server) {
    current = server;
    updateServerHost = current.host;
    updateServerPort = current.port;
}
