#!/usr/bin/env python3
"""Writes the seed replies of reply_fuzzer into corpus/: update server replies
as nginx frames them (chunked, lower-case sizes), and the shapes a reply takes
when something goes wrong on the way."""
import hashlib
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

HEADER = (b"HTTP/1.1 200 OK\r\n"
          b"Server: nginx/1.22.1\r\n"
          b"Date: Tue, 11 Jun 2024 10:00:00 GMT\r\n"
          b"Content-Type: text/html; charset=UTF-8\r\n"
          b"Transfer-Encoding: chunked\r\n"
          b"Connection: close\r\n"
          b"\r\n")


def image(nbytes, seed):
    return "".join("%02X" % ((i * 7 + seed) & 0xFF) for i in range(nbytes)).encode()


def body(ftype=b"FW", desc=b"Automat XL rev B", ver=b"1.2.3", file=None, size=None, sumv=None):
    if file is None:
        file = image(40, 3)
    if size is None:
        size = str(len(file)).encode()
    if sumv is None:
        sumv = hashlib.md5(file).hexdigest().encode()
    return (b"TYPE:" + ftype + b"\r\nDESC:" + desc + b"\r\nVER:" + ver + b"\r\nSUM:" + sumv +
            b"\r\nSIZE:" + size + b"\r\nFILE:" + file)


def chunked(data, sizes=None, upper=False, width=0):
    out = b""
    at = 0
    i = 0
    while at < len(data):
        n = len(data) if not sizes else sizes[min(i, len(sizes) - 1)]
        i += 1
        n = min(n, len(data) - at)
        digits = ("%X" if upper else "%x") % n
        out += digits.rjust(width, "0").encode() + b"\r\n" + data[at:at + n] + b"\r\n"
        at += n
    return out + b"0\r\n\r\n"


def main():
    os.makedirs(OUT, exist_ok=True)
    b = body()
    split = b.index(b"SIZE:") + 3
    big = body(file=image(3000, 9))
    seeds = {
        "one-chunk.bin": HEADER + chunked(b),
        "nginx-4k-chunks.bin": HEADER + chunked(big, [4096 - 8, 1024]),
        "small-chunks.bin": HEADER + chunked(b, [16]),
        "size-split.bin": HEADER + chunked(b, [split, 1000]),
        "upper-hex.bin": HEADER + chunked(big, [0xABC, 0xFFF], upper=True),
        "seven-char-size.bin": HEADER + chunked(b, width=7),
        "ver-space.bin": HEADER + chunked(body(ver=b" 2.0.1")),
        "no-desc.bin": HEADER + chunked(b.replace(b"DESC:Automat XL rev B\r\n", b"")),
        "no-size.bin": HEADER + chunked(b[:b.index(b"SIZE:")] + b[b.index(b"FILE:"):]),
        "no-file.bin": HEADER + chunked(b[:b.index(b"FILE:")]),
        "not-firmware.bin": HEADER + chunked(body(ftype=b"CFG")),
        "trailing-bytes.bin": HEADER + chunked(b) + b"TYPE:EVIL\r\n",
        "status-404.bin": (b"HTTP/1.1 404 Not Found\r\nServer: nginx/1.22.1\r\n"
                           b"Content-Type: text/plain; charset=us-ascii\r\n"
                           b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                           chunked(b"no firmware for this device\r\n")),
        "content-length.bin": (b"HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Length: " +
                               str(len(b)).encode() + b"\r\nConnection: close\r\n\r\n" + b),
        "close-delimited.bin": (b"HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\n"
                                b"Connection: close\r\n\r\n" + b),
        "content-length-short.bin": (b"HTTP/1.1 200 OK\r\nContent-Length: " +
                                     str(len(b) + 7).encode() + b"\r\n\r\n" + b),
        "content-length-long.bin": (b"HTTP/1.1 200 OK\r\nContent-Length: " +
                                    str(len(b) - 7).encode() + b"\r\n\r\n" + b),
        "status-404-plain.bin": (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n"
                                 b"Content-Length: 30\r\n\r\n"
                                 b"no firmware for this device\r\n\r\n"[:30]),
        "no-file-empty-sum.bin": HEADER + chunked(b"TYPE:INFO\r\nDESC:brak\r\nSUM:" +
                                                  hashlib.md5(b"").hexdigest().encode() + b"\r\n"),
        "desc-long.bin": HEADER + chunked(body(desc=b"d" * 600)),
        "cut-short.bin": (HEADER + chunked(big, [4088]))[:2500],
        "header-only.bin": HEADER,
        "empty.bin": b"",
        "size-too-big.bin": HEADER + chunked(body(size=b"400001")),
        "size-negative.bin": HEADER + chunked(body(size=b"-5")),
        "signed.bin": HEADER + chunked(b.replace(b"FILE:", b"SIG:05A1/" + b"C3" * 64 + b"\r\nFILE:"),
                                       [50, 64]),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


main()
