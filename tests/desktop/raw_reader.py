"""Runs inside a terminal as the program it shows: puts the terminal in raw
mode, asks it to report focus changes, and appends every read, in hexadecimal, one read a line, to the log
named by its argument, after a first line "READY". What a paste or a key
gives the program is exactly what the terminal sends."""

import os
import sys
import tty


def main():
    fd = sys.stdin.fileno()
    tty.setraw(fd)
    # Focus reporting: the terminal sends ESC [ I when its window gains the
    # keyboard focus, so a test knows when keys will reach it.
    os.write(sys.stdout.fileno(), b"\x1b[?1004h")
    with open(sys.argv[1], "ab", buffering=0) as log:
        log.write(b"READY\n")
        while True:
            data = os.read(fd, 4096)
            if not data:
                return 0
            log.write(data.hex().encode() + b"\n")


if __name__ == "__main__":
    sys.exit(main())
