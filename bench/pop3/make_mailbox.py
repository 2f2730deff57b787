#!/usr/bin/env python3
"""Writes the benchmark mailbox: COUNT messages of 2 KB to 500 KB (about 50 MB in
all for 1,000), or one message of a given size, as Maildir files whose names
carry their sizes, so Dovecot never has to read a file to size it.

    make_mailbox.py DIR COUNT            the mixed mailbox
    make_mailbox.py DIR 1 --size BYTES   one message of BYTES bytes
"""
import os
import random
import sys

LINE = 76


def message(index, size, rng):
    head = (f"Date: Mon, 14 Dec 2026 06:{index // 60 % 60:02d}:{index % 60:02d} +0900\r\n"
            f"Message-ID: <bench.{index}@kovax.test>\r\n"
            f"From: Sender {index} <sender{index}@kovax.test>\r\n"
            "To: testuser@kovax.test\r\n"
            f"Subject: benchmark message {index}\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n")
    lines = [head]
    total = len(head)
    alphabet = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789"
    n = 0
    while total < size:
        # Some lines start with a dot, so the server stuffs them.
        text = ("." if n % 40 == 0 else "") + "".join(rng.choice(alphabet) for _ in range(8)) * (LINE // 8)
        text = text[:max(0, min(LINE, size - total - 2))]
        lines.append(text + "\r\n")
        total += len(text) + 2
        n += 1
    return "".join(lines).encode()


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    fixed = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--size" else None
    rng = random.Random(1998)
    os.makedirs(out, exist_ok=True)
    total = 0
    for i in range(count):
        # Skewed towards small messages: mean about 50 KB between 2 KB and 500 KB.
        size = fixed if fixed is not None else int(2048 + 498 * 1024 * rng.random() ** 9.4)
        body = message(i, size, rng) if fixed is None or size < 1 << 20 else big_message(i, size)
        name = f"{1700000000 + i}.M{i}P1.bench,S={len(body)},W={len(body)}"
        with open(os.path.join(out, name), "wb") as f:
            f.write(body)
        total += len(body)
    print(f"{count} messages, {total} bytes")


def big_message(index, size):
    head = (f"Date: Mon, 14 Dec 2026 06:00:00 +0900\r\nMessage-ID: <big.{index}@kovax.test>\r\n"
            f"Subject: big\r\n\r\n").encode()
    line = (b"." + b"x" * (LINE - 1) + b"\r\n")
    body = line * ((size - len(head)) // len(line) + 1)
    return head + body[: size - len(head) - 2] + b"\r\n"


if __name__ == "__main__":
    main()
