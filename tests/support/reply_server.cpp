#include <cstdio>

#include "digest/md5.h"
#include "reply_server.h"

std::string hexText(const std::vector<unsigned char>& bytes, bool upper) {
    std::string s;
    char pair[3];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", b);
        s += pair;
    }
    return s;
}

std::string makeReply(const FirmwareReply& r) {
    std::string body = "TYPE:" + r.type + "\r\nDESC:" + r.desc + "\r\nVER:" + r.version +
                       "\r\nSUM:" + (r.sum.empty() ? md5(r.file) : r.sum) + "\r\nSIZE:" +
                       std::to_string(r.size < 0 ? static_cast<long>(r.file.size()) : r.size) +
                       "\r\nFILE:" + r.file + "\r\n";
    std::string out =
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    size_t off = 0;
    char line[32];
    auto chunk = [&](size_t n) {
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        out += line;
        out.append(body, off, n);
        out += "\r\n";
        off += n;
    };
    for (size_t n : r.chunks)
        if (off + n <= body.size()) chunk(n);
    if (off < body.size()) chunk(body.size() - off);
    out += "0\r\n\r\n";
    return out;
}
