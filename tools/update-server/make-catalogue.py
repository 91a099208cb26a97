#!/usr/bin/env python3
"""Writes a catalogue of made-up firmware images for tests and the demo.

    make-catalogue.py DIR [SIZE ...]

For each SIZE (bytes) it writes DIR/fw-SIZE.bin, whose byte i is
(i * 31 + SIZE) & 0xFF, and DIR/fw-SIZE.md5, the MD5 of its text as the server
sends it (upper-case hexadecimal). The index gives each image the identity
prefix "05" followed by SIZE in six hexadecimal digits, type FW, version
"1.SIZE" and a description; the first SIZE is also the default entry ("*").
Without SIZEs: 0 1 511 512 513 1000 1024 1600 51200 200000 (default 1600).
"""

import hashlib
import os
import sys

SIZES = [1600, 0, 1, 511, 512, 513, 1000, 1024, 51200, 200000]


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or SIZES
    os.makedirs(folder, exist_ok=True)
    lines = ["# PREFIX  FILE  TYPE  VERSION  DESCRIPTION"]
    for n, size in enumerate(sizes):
        image = bytes((i * 31 + size) & 0xFF for i in range(size))
        name = "fw-%d" % size
        with open(os.path.join(folder, name + ".bin"), "wb") as f:
            f.write(image)
        with open(os.path.join(folder, name + ".md5"), "w") as f:
            f.write(hashlib.md5(image.hex().upper().encode()).hexdigest() + "\n")
        if n == 0:
            lines.append("*  %s.bin  FW  1.%d  default image, %d bytes" % (name, size, size))
        lines.append("05%06X  %s.bin  FW  1.%d  test image, %d bytes" % (size, name, size, size))
    with open(os.path.join(folder, "index"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
