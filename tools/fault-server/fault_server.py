#!/usr/bin/env python3
"""A misbehaving update server for the updater's tests.

    fault_server.py PORT [--record DIR] [--default OPTIONS] [--no-accept]

Listens on 127.0.0.1:PORT, prints "fault-server: ready on 127.0.0.1:PORT" once
it accepts connections, and answers every request with the reply its options
describe. A request for /fault?OPTIONS takes the OPTIONS of its query string;
any other request (the updater's /update.php?id=...) takes --default.

OPTIONS, joined with '&' as in a query string:
  mode=reply     (default) an update reply: TYPE, DESC, VER, SUM, SIZE, FILE,
                 chunked; the headers hold no key text
  mode=echo      the request's raw bytes as the body (Content-Length)
  mode=close     read the request, close without a byte
  mode=hold      read the request, never answer; hold the connection until
                 the client closes it (or hold=SECONDS pass, default 300)
  mode=big       big=N bytes of 'x' as the body (Content-Length)
  image=N        bytes of firmware in an update reply (default 1000);
                 byte i is (i * 7 + N) & 0xFF
  type=, ver=, desc=   the TYPE, VER and DESC values (default FW, 1.0, test)
  chunks=A,B,..  chunk sizes of the body, used in turn, the last one repeated
                 (default: the whole body in one chunk)
  upper=1        chunk sizes in capital hexadecimal digits
  wrongsum=K     the first K requests with the same key=NAME get a SUM that
                 does not match the FILE text; later ones the right one
  status=CODE    status line with CODE (e.g. 404); with mode=reply the body is
                 a short text instead of the update reply
  body=chunked   (default) mode=reply sends its body chunked; body=length
                 sends it plain with Content-Length, body=close plain without,
                 ended by the close
  pieces=A,B,..  write the reply in TCP pieces of these sizes, in turn, with
                 pause=MS milliseconds between them (default 5)
  cut=N          send only the first N bytes of the reply, then close
  reset=N        send only the first N bytes, then reset the connection

With --no-accept it listens but never accepts, its backlog filled by
connections of its own, so that a client's connection attempt waits
(unanswered) until the client gives up.

With --record DIR every request's raw bytes are written to DIR/request-NNNN.bin
(NNNN counts from 0001) and DIR/last-request.bin.
"""

import argparse
import hashlib
import os
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse

# Longest request read before answering anyway; the updater's is far shorter.
MAX_REQUEST = 65536
# How long a client may take to send its request.
REQUEST_TIMEOUT = 10.0
# Reason phrases for the status codes the tests use.
REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 500: "Internal Server Error"}

counter_lock = threading.Lock()
wrong_sums_given = {}
request_number = 0


def image_bytes(size):
    return bytes((i * 7 + size) & 0xFF for i in range(size))


def update_body(opts, wrong):
    size = int(opts.get("image", "1000"))
    text = image_bytes(size).hex().upper().encode("ascii")
    digest = hashlib.md5(text).hexdigest()
    if wrong:
        # Same length and alphabet, different sum.
        digest = digest[:-1] + ("0" if digest[-1] != "0" else "1")
    lines = [
        b"TYPE:" + opts.get("type", "FW").encode(),
        b"DESC:" + opts.get("desc", "test").encode(),
        b"VER:" + opts.get("ver", "1.0").encode(),
        b"SUM:" + digest.encode(),
        b"SIZE:" + str(len(text)).encode(),
    ]
    return b"".join(line + b"\r\n" for line in lines) + b"FILE:" + text


def chunked(body, sizes, upper):
    out = []
    pos = 0
    turn = 0
    while pos < len(body):
        size = sizes[min(turn, len(sizes) - 1)] if sizes else len(body)
        size = max(1, size)
        piece = body[pos:pos + size]
        head = format(len(piece), "X" if upper else "x").encode()
        out.append(head + b"\r\n" + piece + b"\r\n")
        pos += len(piece)
        turn += 1
    out.append(b"0\r\n\r\n")
    return b"".join(out)


def int_list(text):
    return [int(x) for x in text.split(",") if x.strip()]


def head(status, fields):
    line = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
    return (line + "".join("%s: %s\r\n" % f for f in fields) + "\r\n").encode()


class Handler(socketserver.BaseRequestHandler):
    def read_request(self):
        conn = self.request
        conn.settimeout(REQUEST_TIMEOUT)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < MAX_REQUEST:
                part = conn.recv(4096)
                if not part:
                    break
                data += part
        except OSError:
            pass
        return data

    def record(self, raw):
        global request_number
        folder = self.server.record_dir
        with counter_lock:
            request_number += 1
            number = request_number
        if folder:
            with open(os.path.join(folder, "request-%04d.bin" % number), "wb") as f:
                f.write(raw)
            tmp = os.path.join(folder, "last-request.bin.tmp")
            with open(tmp, "wb") as f:
                f.write(raw)
            os.replace(tmp, os.path.join(folder, "last-request.bin"))

    def options(self, raw):
        target = b""
        first = raw.split(b"\r\n", 1)[0].split(b" ")
        if len(first) >= 2:
            target = first[1]
        url = urllib.parse.urlsplit(target.decode("latin-1"))
        if url.path == "/fault":
            return dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        return dict(self.server.default_opts)

    def handle(self):
        raw = self.read_request()
        self.record(raw)
        opts = self.options(raw)
        mode = opts.get("mode", "reply")
        conn = self.request
        if mode == "close":
            return
        if mode == "hold":
            conn.settimeout(float(opts.get("hold", "300")))
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            return
        status = int(opts.get("status", "200"))
        if mode == "echo":
            reply = head(status, [("Content-Length", len(raw)), ("Connection", "close")]) + raw
        elif mode == "big":
            n = int(opts.get("big", "600000"))
            reply = head(status, [("Content-Length", n), ("Connection", "close")]) + b"x" * n
        else:
            if status != 200:
                body = ("%d %s\r\n" % (status, REASONS.get(status, "Status"))).encode()
            else:
                wrong = False
                k = int(opts.get("wrongsum", "0"))
                if k > 0:
                    key = opts.get("key", "")
                    with counter_lock:
                        given = wrong_sums_given.get(key, 0)
                        if given < k:
                            wrong_sums_given[key] = given + 1
                            wrong = True
                body = update_body(opts, wrong)
            framing = opts.get("body", "chunked")
            if framing == "length":
                fields = [("Content-Type", "text/plain"), ("Content-Length", len(body)),
                          ("Connection", "close")]
                reply = head(status, fields) + body
            elif framing == "close":
                reply = head(status, [("Content-Type", "text/plain"), ("Connection", "close")]) + body
            else:
                fields = [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked"),
                          ("Connection", "close")]
                reply = head(status, fields) + chunked(body, int_list(opts.get("chunks", "")),
                                                       opts.get("upper", "0") == "1")
        self.send_reply(conn, reply, opts)

    def send_reply(self, conn, reply, opts):
        abort = False
        if "cut" in opts:
            reply = reply[:int(opts["cut"])]
        if "reset" in opts:
            reply = reply[:int(opts["reset"])]
            abort = True
        pieces = int_list(opts.get("pieces", ""))
        pause = float(opts.get("pause", "5")) / 1000.0
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if not pieces:
                conn.sendall(reply)
            else:
                pos = 0
                turn = 0
                while pos < len(reply):
                    size = max(1, pieces[turn % len(pieces)])
                    conn.sendall(reply[pos:pos + size])
                    pos += size
                    turn += 1
                    time.sleep(pause)
            if abort:
                # Give the client time to take the bytes before the reset.
                time.sleep(0.2)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # Closed here, before the server's own shutdown would send a FIN.
                conn.close()
            else:
                conn.shutdown(socket.SHUT_WR)
                # Wait for the client to close first, so no reset follows the reply.
                conn.settimeout(5.0)
                try:
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass
        except OSError:
            pass


# Connections of the server's own that fill a backlog of 0 (the kernel keeps
# one more than the backlog); a further SYN is then dropped, unanswered.
BACKLOG_FILLERS = 3


def hold_connections(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(0)
    fillers = []
    for _ in range(BACKLOG_FILLERS):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        fillers.append(c)
    time.sleep(0.2)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("fault-server: ready on 127.0.0.1:%d" % port, flush=True)
    while True:
        time.sleep(3600)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description="Fault-injecting update server for tests.")
    parser.add_argument("port", type=int)
    parser.add_argument("--record", metavar="DIR", help="write each request's raw bytes here")
    parser.add_argument("--default", default="", metavar="OPTIONS",
                        help="options for requests other than /fault?OPTIONS")
    parser.add_argument("--no-accept", action="store_true",
                        help="listen, but leave every connection attempt unanswered")
    args = parser.parse_args()
    if args.no_accept:
        hold_connections(args.port)
        return
    if args.record:
        os.makedirs(args.record, exist_ok=True)
    server = Server(("127.0.0.1", args.port), Handler)
    server.record_dir = args.record
    server.default_opts = dict(urllib.parse.parse_qsl(args.default, keep_blank_values=True))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print("fault-server: ready on 127.0.0.1:%d" % args.port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
