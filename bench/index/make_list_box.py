#!/usr/bin/env python3
"""Writes the list benchmark's box: COUNT messages of the box benchmark's mix
(bench/mailbox/make_corpus.py, same generator and seed) with attachments of
5 to 40 KB, so that 100,000 messages fit a benchmark machine, under the names
the receive extension stores them by (date key "_" id ".eml"). With --maildir,
the same files are also hard-linked into a Maildir's cur/ for an IMAP server.

    make_list_box.py BOXDIR COUNT [--maildir DIR] [--seed N]
"""
import argparse
import datetime
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mailbox"))
import make_corpus  # noqa: E402


def small_attachment(rng):
    return int(5 * 1024 * 8 ** (rng.random() ** 2.2))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("count", type=int)
    ap.add_argument("--maildir")
    ap.add_argument("--seed", type=int, default=2026)
    args = ap.parse_args()
    make_corpus.attachment_size = small_attachment
    rng = random.Random(args.seed)
    os.makedirs(args.dir, exist_ok=True)
    if args.maildir:
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(args.maildir, sub), exist_ok=True)
    stats = dict.fromkeys(["ascii", "japanese", "alternative", "forwarded", "with_0", "with_1", "with_2",
                           "attachments", "attachment_bytes"], 0)
    total = 0
    for i in range(args.count):
        when = make_corpus.START + datetime.timedelta(seconds=make_corpus.SPAN * i / args.count + rng.randrange(3600))
        data = make_corpus.message(i, when, rng, stats)
        name = f"{when:%Y%m%d%H%M%S}_{i:06d}.{rng.getrandbits(32):08x}@bench.example.eml"
        path = os.path.join(args.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        if args.maildir:
            # Seen, so Dovecot's SELECT has nothing to move from new/.
            os.link(path, os.path.join(args.maildir, "cur", f"{1700000000 + i}.M{i}P1.bench:2,S"))
        total += len(data)
    print(f"{args.count} messages, {total} bytes; {stats['japanese']} ISO-2022-JP; "
          f"{stats['attachments']} attachments")


if __name__ == "__main__":
    main()
