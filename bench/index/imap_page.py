#!/usr/bin/env python3
"""Times what an IMAP client does to show one page of a box: UID SORT of the
whole mailbox, then UID FETCH (ENVELOPE FLAGS RFC822.SIZE) of the 50 rows of
the page, on one connection, one request after another. Prints the median and
the 99th percentile in milliseconds.

    imap_page.py PORT USER PASSWORD SORT PAGE SECONDS [--max N]

SORT is date (REVERSE DATE), from (FROM) or subject (SUBJECT); PAGE is
1-based and past the end means the last page, as the LIST command does.
"""
import socket
import statistics
import sys
import time

CRITERIA = {"date": b"(REVERSE DATE)", "from": b"(FROM)", "subject": b"(SUBJECT)"}
PAGE_SIZE = 50


class Imap:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.file = self.sock.makefile("rb")
        self.tag = 0
        self.file.readline()  # greeting

    def command(self, text):
        """Sends one command; returns the untagged lines (literals inlined)."""
        self.tag += 1
        tag = b"a%d" % self.tag
        self.sock.sendall(tag + b" " + text + b"\r\n")
        lines = []
        while True:
            line = self.file.readline()
            if not line:
                raise SystemExit("imap: connection closed")
            while line.endswith(b"}\r\n") and b"{" in line:
                size = int(line[line.rindex(b"{") + 1:-3])
                line = line + self.file.read(size) + self.file.readline()
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise SystemExit(f"imap: {text!r}: {line!r}")
                return lines
            lines.append(line)


def page_of(imap, sort, page):
    sorted_lines = imap.command(b"UID SORT " + CRITERIA[sort] + b" UTF-8 ALL")
    uids = [u for line in sorted_lines if line.startswith(b"* SORT") for u in line.split()[2:]]
    pages = max(1, (len(uids) + PAGE_SIZE - 1) // PAGE_SIZE)
    first = (min(page, pages) - 1) * PAGE_SIZE
    rows = uids[first:first + PAGE_SIZE]
    fetched = imap.command(b"UID FETCH " + b",".join(rows) + b" (ENVELOPE FLAGS RFC822.SIZE)")
    got = sum(1 for line in fetched if b" FETCH " in line)
    if got != len(rows):
        raise SystemExit(f"imap: {got} rows for {len(rows)} asked")
    return len(uids)


def main():
    port, user, password, sort, page, seconds = sys.argv[1:7]
    limit = int(sys.argv[8]) if len(sys.argv) > 8 and sys.argv[7] == "--max" else 100000
    imap = Imap(int(port))
    imap.command(b"LOGIN " + user.encode() + b" " + password.encode())
    imap.command(b"SELECT INBOX")
    total = page_of(imap, sort, int(page))  # the server's own indexing of this sort, untimed
    times = []
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline and len(times) < limit:
        started = time.perf_counter()
        page_of(imap, sort, int(page))
        times.append((time.perf_counter() - started) * 1000)
    imap.command(b"LOGOUT")
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"{statistics.median(times):.2f} {p99:.2f} {len(times)} {total}")


if __name__ == "__main__":
    main()
