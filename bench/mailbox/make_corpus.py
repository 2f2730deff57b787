#!/usr/bin/env python3
"""Writes the box benchmark's corpus: COUNT message files "NNNNN_<id>.eml"
(RFC 822, CR LF line ends), the same bytes for the same COUNT and seed.

    make_corpus.py DIR COUNT [--seed N] [--big-mb MB] [--mbox FILE]
                   [--search-words] [--truth FILE --queries FILE]

The mix: about a third of the messages are in Japanese (ISO-2022-JP bodies,
encoded-word Subject and From), a quarter are multipart/alternative (text and
HTML), 80 % have no attachment, 15 % one and 5 % two to four (base64, 5 KB to
2 MB, mostly small; a few quoted-printable text files), 4 % forward a whole
message as message/rfc822. Dates run over four years in arrival order; Received,
To, Content-Type and long Subject lines are folded. --big-mb adds one more
message carrying a single attachment of MB megabytes; --mbox also writes the
same messages, in the same order, as one mbox file (LF line ends, ">From "
quoting). Prints what it wrote.

For the search benchmark: --search-words adds, from a generator of its own,
katakana words to some Japanese bodies and words found nowhere else to some
attachment names (without it the messages are byte for byte the same);
--truth writes, for each query of --queries (one a line, the search syntax's
words, "phrases" and from:), the numbers of the messages that match it, as
JSON, with the bytes of searchable text the messages hold.
"""
import argparse
import base64
import datetime
import json
import os
import quopri
import re
import random
import unicodedata

WORDS = ("the of and to in is for on that with as by this be are from at it or we an will your our have can not "
         "project meeting report budget quarter review schedule customer order invoice server release update "
         "draft contract team plan please attached find below note thanks regards question answer support "
         "delivery product price change request issue test result data system network account office").split()
NAMES = ["John Smith", "Mary Johnson", "Robert Brown", "Patricia Davis", "Michael Wilson", "Linda Moore",
         "David Taylor", "Susan Anderson", "James Thomas", "Karen Jackson", "Peter White", "Nancy Harris"]
JP_NAMES = ["山田 太郎", "佐藤 花子", "鈴木 一郎", "高橋 美咲", "田中 健太", "伊藤 由美", "渡辺 誠", "中村 愛"]
JP_SUBJECTS = ["会議の議事録", "見積書の送付について", "来週の打ち合わせについて", "出張報告", "請求書の件",
               "ご確認のお願い", "新製品のご案内", "お問い合わせの件", "システム更新のお知らせ", "日程調整のお願い"]
JP_SENTENCES = ["いつもお世話になっております。", "先日の会議の内容をまとめましたので、ご確認ください。",
                "見積書を添付いたしますので、よろしくお願いいたします。", "来週の火曜日に打ち合わせを予定しています。",
                "ご不明な点がございましたら、お気軽にお問い合わせください。", "本件について検討の上、ご連絡いたします。",
                "システムの更新作業は週末に実施する予定です。", "資料の準備ができ次第、お送りします。",
                "以上、よろしくお願い申し上げます。", "出張の報告書を作成しましたので共有いたします。"]
DOMAINS = ["example.com", "example.co.jp", "mail.example.net", "corp.example.org"]
ZONES = [("+0900", 9), ("+0000", 0), ("-0500", -5), ("+0100", 1), ("-0800", -8)]
ATTACHMENTS = [("image/jpeg", "jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF"), ("application/pdf", "pdf", b"%PDF-1.4\n"),
               ("application/zip", "zip", b"PK\x03\x04"), ("application/vnd.ms-excel", "xls", b"\xd0\xcf\x11\xe0"),
               ("image/png", "png", b"\x89PNG\r\n\x1a\n")]
# --search-words: katakana words for Japanese bodies, and words that stand
# only in attachment names.
KATAKANA = ["プロジェクト", "スケジュール", "データベース", "ネットワーク", "セキュリティ", "サーバー"]
ATTACHMENT_WORDS = ["quokka", "zeppelin", "marzipan"]
START = datetime.datetime(2022, 1, 1, tzinfo=datetime.timezone.utc)
SPAN = 4 * 365 * 86400


def jp_word(text):
    # Encoded-words of at most 12 characters each (well under 75 bytes), folded apart.
    words = [base64.b64encode(text[k:k + 12].encode("iso2022_jp")).decode() for k in range(0, len(text), 12)]
    return "\r\n ".join(f"=?ISO-2022-JP?B?{w}?=" for w in words)


def address(rng, jp):
    domain = rng.choice(DOMAINS)
    if jp:
        name = rng.choice(JP_NAMES)
        return f"{jp_word(name)} <user{rng.randrange(1000)}@{domain}>"
    name = rng.choice(NAMES)
    return f"{name} <{name.split()[0].lower()}.{rng.randrange(100)}@{domain}>"


def rfc822_date(when, rng):
    zone, hours = rng.choice(ZONES)
    local = when.astimezone(datetime.timezone(datetime.timedelta(hours=hours)))
    return local.strftime("%a, %d %b %Y %H:%M:%S ") + zone + (" (JST)" if hours == 9 and rng.random() < 0.3 else "")


def fold(name, items, sep=","):
    # One item per continuation line, as mailers fold long address lists.
    return f"{name}: " + (sep + "\r\n\t").join(items)


def english(rng, lines):
    out = []
    for _ in range(lines):
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(6, 13)))
        # Now and then a line mbox must quote.
        out.append(("From " + line) if rng.random() < 0.01 else line.capitalize() + ".")
    return out


def japanese(rng, lines):
    return [rng.choice(JP_SENTENCES) + rng.choice(JP_SENTENCES)[: rng.randrange(5, 20)] for _ in range(lines)]


def body_lines(rng):
    return int(3 + 250 * rng.random() ** 4)  # mostly short, now and then a long one


def text_part(rng, jp, lines):
    if jp:
        body = "\r\n".join(lines).encode("iso2022_jp")
        return [b'Content-Type: text/plain; charset="ISO-2022-JP"', b"Content-Transfer-Encoding: 7bit"], body
    return [b"Content-Type: text/plain; charset=us-ascii", b"Content-Transfer-Encoding: 7bit"], \
        "\r\n".join(lines).encode()


def html_part(jp, lines):
    html = "<html><body>\r\n" + "\r\n".join(f"<p>{l}</p>" for l in lines) + "\r\n</body></html>"
    if jp:
        return [b'Content-Type: text/html; charset="ISO-2022-JP"', b"Content-Transfer-Encoding: 7bit"], \
            html.encode("iso2022_jp")
    qp = quopri.encodestring(html.encode()).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return [b"Content-Type: text/html; charset=us-ascii", b"Content-Transfer-Encoding: quoted-printable"], qp


def multipart(subtype, parts, boundary):
    out = [b"--" + boundary + b"\r\n" + b"\r\n".join(head) + b"\r\n\r\n" + body + b"\r\n" for head, body in parts]
    head = [f'Content-Type: multipart/{subtype};\r\n\tboundary="'.encode() + boundary + b'"']
    return head, b"This is a multi-part message in MIME format.\r\n\r\n" + b"".join(out) + b"--" + boundary + b"--"


def b64(data):
    return base64.encodebytes(data).replace(b"\n", b"\r\n").rstrip(b"\r\n")


def attachment_size(rng):
    # 5 KB to 2 MB, log-skewed: median about 18 KB, mean about 175 KB.
    return int(5 * 1024 * 400 ** (rng.random() ** 2.2))


def attachment(rng, jp, size, stats, extra=None, facts=None):
    stats["attachments"] += 1
    stats["attachment_bytes"] += size
    stem = rng.choice(["report", "invoice", "photo", "minutes", "data", "scan", "slides"]) + f"_{rng.randrange(10000)}"
    if rng.random() < 0.1:  # a text file, sent as quoted-printable
        text = "\r\n".join(english(rng, max(1, size // 70))).encode()
        if extra and extra.random() < 0.25:
            stem = f"{extra.choice(ATTACHMENT_WORDS)} {stem}"
        if facts is not None:
            facts["attachments"].append(f"{stem}.txt")
        head = [f'Content-Type: text/plain; charset=us-ascii; name="{stem}.txt"'.encode(),
                b"Content-Transfer-Encoding: quoted-printable",
                f'Content-Disposition: attachment;\r\n\tfilename="{stem}.txt"'.encode()]
        return head, quopri.encodestring(text.replace(b"\r\n", b"\n")).replace(b"\n", b"\r\n")
    mime, ext, magic = rng.choice(ATTACHMENTS)
    shown = rng.choice(JP_SUBJECTS) if jp and rng.random() < 0.5 else None
    name = (jp_word(shown) if shown else stem) + "." + ext
    name = name.replace("\r\n ", " ")  # an encoded-word name stays on one line inside the quotes
    if extra and extra.random() < 0.25:
        word = extra.choice(ATTACHMENT_WORDS)
        name = f"{word} {name}"
        shown = f"{word} {shown or stem}"
    if facts is not None:
        facts["attachments"].append((shown or stem) + "." + ext)
    head = [f'Content-Type: {mime};\r\n\tname="{name}"'.encode(), b"Content-Transfer-Encoding: base64",
            f'Content-Disposition: attachment;\r\n\tfilename="{name}"'.encode()]
    return head, b64(magic + rng.randbytes(size - len(magic)))


def new_facts():
    # "forwarded": the texts of a forwarded message, each apart (a phrase never
    # runs from its subject into its body).
    return {"from": [], "to": [], "subject": "", "body": [], "attachments": [], "forwarded": []}


def address_facts(text):
    # What a reader sees of an address: the decoded name and the address.
    m = re.match(r"(.*) <(.*)>$", text)
    name, addr = m.group(1), m.group(2)
    words = re.findall(r"=\?ISO-2022-JP\?B\?([^?]*)\?=", name)
    if words:
        name = "".join(base64.b64decode(w).decode("iso2022_jp") for w in words)
    return f"{name} {addr}"


def message(i, when, rng, stats, depth=0, extra=None, facts=None):
    jp = rng.random() < 0.35
    stats["japanese" if jp else "ascii"] += depth == 0
    mid = f"{rng.getrandbits(64):016x}"
    subject = rng.choice(JP_SUBJECTS) if jp else " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 14)))
    head = []
    if depth == 0:
        for hop in range(rng.randrange(1, 4)):
            head.append(f"Received: from mx{hop}.{rng.choice(DOMAINS)} (mx{hop} [192.0.2.{rng.randrange(1, 255)}])"
                        f"\r\n\tby mail.example.com with ESMTP id {rng.getrandbits(40):010X}"
                        f"\r\n\tfor <me@example.com>; {rfc822_date(when, rng)}")
        head.append(f"Return-Path: <bounce{rng.randrange(100)}@{rng.choice(DOMAINS)}>")
    head.append(f"Date: {rfc822_date(when, rng)}")
    sender = address(rng, jp)
    head.append(f"From: {sender}")
    recipients = [address(rng, jp) for _ in range(1 + int(6 * rng.random() ** 3))]
    head.append(fold("To", recipients) if len(recipients) > 2 else "To: " + ", ".join(recipients))
    if rng.random() < 0.2:
        recipients.append(address(rng, jp))
        head.append("Cc: " + recipients[-1])
    if facts is not None:
        facts["from"].append(address_facts(sender))
        facts["to"].extend(address_facts(r) for r in recipients)
        facts["subject"] = subject
    if jp:
        resent = "（再送）" if rng.random() < 0.1 else ""
        head.append("Subject: " + jp_word(subject + resent))
        if facts is not None:
            facts["subject"] += resent
    elif len(subject) > 60 and rng.random() < 0.5:
        cut = subject.index(" ", 40)
        head.append(f"Subject: {subject[:cut]}\r\n {subject[cut + 1:]}")
    else:
        head.append(f"Subject: {subject}")
    head.append(f"Message-ID: <{mid}.{i}@{rng.choice(DOMAINS)}>")
    if rng.random() < 0.3:
        head.append(f"In-Reply-To: <{rng.getrandbits(64):016x}@{rng.choice(DOMAINS)}>")
    head.append("MIME-Version: 1.0")
    head.append(f"X-Mailer: {rng.choice(['Kovax Mail 1.0', 'WebMail 3.2', 'Desk Mailer 7'])}")

    lines = japanese(rng, body_lines(rng)) if jp else english(rng, body_lines(rng))
    if jp and extra and extra.random() < 0.3:
        lines.append("、".join(extra.sample(KATAKANA, extra.randrange(1, 3))) + "の件は以上です。")
    if facts is not None:
        facts["body"].extend(lines)
    part = text_part(rng, jp, lines)
    if rng.random() < 0.25:
        stats["alternative"] += depth == 0
        part = multipart("alternative", [part, html_part(jp, lines)], f"alt_{i}_{depth}_{mid}".encode())
    r = rng.random()
    count = 0 if r < 0.80 else 1 if r < 0.95 else rng.randrange(2, 5)
    count = min(count, 1) if depth else count
    forward = depth == 0 and rng.random() < 0.04
    if count or forward:
        parts = [part] + [attachment(rng, jp, attachment_size(rng), stats, extra, facts) for _ in range(count)]
        if forward:
            stats["forwarded"] += 1
            # A forwarded message is read as part of the body.
            inner_facts = new_facts() if facts is not None else None
            inner = message(i, when - datetime.timedelta(days=rng.randrange(1, 30)), rng, stats, depth + 1, extra,
                            inner_facts)
            if facts is not None:
                facts["forwarded"].extend(inner_facts["from"] + inner_facts["to"] + [inner_facts["subject"]]
                                          + ["\n".join(inner_facts["body"])] + inner_facts["forwarded"])
                facts["attachments"].extend(inner_facts["attachments"])
            parts.append(([b"Content-Type: message/rfc822", b"Content-Disposition: inline"], inner))
        part = multipart("mixed", parts, f"mix_{i}_{depth}_{mid}".encode())
    stats[f"with_{min(count, 2)}"] += depth == 0
    return "\r\n".join(head).encode() + b"\r\n" + b"\r\n".join(part[0]) + b"\r\n\r\n" + part[1] + b"\r\n"


def write_big(path, index, when, megabytes, rng):
    # Streamed in whole base64 lines so the generator never holds it all.
    head = (f"Date: {rfc822_date(when, rng)}\r\nFrom: Big Sender <big@example.com>\r\nTo: me@example.com\r\n"
            f"Subject: one attachment of {megabytes} MB\r\nMessage-ID: <big.{index}@example.com>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"big\"\r\n\r\n--big\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\nThe archive is attached.\r\n--big\r\n"
            "Content-Type: application/octet-stream; name=\"archive.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"archive.bin\"\r\n\r\n").encode()
    left = megabytes << 20
    with open(path, "wb") as f:
        f.write(head)
        while left:
            chunk = min(left, 57 * 16384)
            f.write(base64.encodebytes(rng.randbytes(chunk)).replace(b"\n", b"\r\n"))
            left -= chunk
        f.write(b"--big--\r\n")


def write_mbox(directory, names, path):
    with open(path, "wb") as out:
        for name, date in names:
            with open(os.path.join(directory, name), "rb") as f:
                data = f.read().replace(b"\r\n", b"\n")
            sender = re.search(rb"<([^>@\s]+@[^>\s]+)>", data)
            out.write(b"From " + (sender.group(1) if sender else b"unknown@example.com") + b" "
                      + date.strftime("%a %b %d %H:%M:%S %Y").encode() + b"\n")
            out.write(re.sub(rb"^(>*From )", rb">\1", data, flags=re.M))
            out.write(b"\n" if data.endswith(b"\n") else b"\n\n")


# Ground truth for the search benchmark. Text is compared as the index
# compares it: NFKC, lower case; a word of kanji or kana matches wherever its
# characters stand in that order within a line (line breaks inside a run do
# not split it); any other word matches whole words, a phrase its words in a row.
CJK = re.compile(r"[\u3040-\u30ff\u3400-\u9fff\uf900-\ufaff]")


def norm(text):
    return unicodedata.normalize("NFKC", text).lower()


def parse_query(query):
    terms = []
    for m in re.finditer(r'(?:(from|to|subject):)?(?:"([^"]*)"|(\S+))', query):
        terms.append((m.group(1), norm(m.group(2) if m.group(2) is not None else m.group(3))))
    return terms


def fields_of(facts):
    # Each field as its separate texts: a phrase stays inside one of them.
    fields = {"from": facts["from"], "to": facts["to"], "subject": [facts["subject"]],
              "body": ["\n".join(facts["body"])], "attachment": facts["attachments"],
              "forwarded": facts["forwarded"]}
    out = {}
    for name, texts in fields.items():
        out[name] = []
        for text in texts:
            text = norm(text)
            out[name].append((re.sub(r"(?<=%s)\n(?=%s)" % (CJK.pattern, CJK.pattern), "", text),
                              re.findall(r"[^\W_]+", text)))
    return out


def term_matches(fields, field, text):
    texts = [t for n in ([field] if field else list(fields)) for t in fields[n]]
    if CJK.search(text):
        return any(text in joined for joined, _ in texts)
    want = re.findall(r"[^\W_]+", text)
    if not want:
        return False
    for _, tokens in texts:
        for k in range(len(tokens) - len(want) + 1):
            if tokens[k:k + len(want)] == want:
                return True
    return False


def write_truth(path, queries, facts_list):
    parsed = [parse_query(q) for q in queries]
    matches = [[] for _ in queries]
    text_bytes = 0
    for i, facts in enumerate(facts_list):
        fields = fields_of(facts)
        text_bytes += sum(len(text.encode()) for texts in fields.values() for text, _ in texts)
        for q, terms in enumerate(parsed):
            if terms and all(term_matches(fields, f, t) for f, t in terms):
                matches[q].append(i)
    with open(path, "w") as f:
        json.dump({"messages": len(facts_list), "text_bytes": text_bytes,
                   "queries": [{"query": q, "matches": m} for q, m in zip(queries, matches)]}, f, ensure_ascii=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("count", type=int)
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--big-mb", type=int, default=0)
    ap.add_argument("--mbox")
    ap.add_argument("--search-words", action="store_true")
    ap.add_argument("--truth")
    ap.add_argument("--queries")
    args = ap.parse_args()
    if bool(args.truth) != bool(args.queries):
        ap.error("--truth and --queries go together")
    rng = random.Random(args.seed)
    # Its own generator, so the other messages are the same as without it.
    extra = random.Random(args.seed + 2) if args.search_words else None
    facts_list = [] if args.truth else None
    os.makedirs(args.dir, exist_ok=True)
    stats = dict.fromkeys(["ascii", "japanese", "alternative", "forwarded", "with_0", "with_1", "with_2",
                           "attachments", "attachment_bytes"], 0)
    names, total = [], 0
    for i in range(args.count):
        when = START + datetime.timedelta(seconds=SPAN * i / args.count + rng.randrange(3600))
        facts = new_facts() if facts_list is not None else None
        data = message(i, when, rng, stats, extra=extra, facts=facts)
        if facts is not None:
            facts_list.append(facts)
        names.append((f"{i:05d}_{rng.getrandbits(32):08x}.eml", when))
        with open(os.path.join(args.dir, names[-1][0]), "wb") as f:
            f.write(data)
        total += len(data)
    if args.big_mb:
        # Its own generator, so the other messages are the same as without it.
        big_rng = random.Random(args.seed + 1)
        names.append((f"{args.count:05d}_{big_rng.getrandbits(32):08x}.eml", START + datetime.timedelta(seconds=SPAN)))
        path = os.path.join(args.dir, names[-1][0])
        write_big(path, args.count, names[-1][1], args.big_mb, big_rng)
        total += os.path.getsize(path)
    if args.mbox:
        write_mbox(args.dir, names, args.mbox)
    if args.truth:
        with open(args.queries, encoding="utf-8") as f:
            queries = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        write_truth(args.truth, queries, facts_list)
    largest = max(os.path.getsize(os.path.join(args.dir, n)) for n, _ in names)
    print(f"{len(names)} messages, {total} bytes (largest {largest}); {stats['ascii']} ASCII, "
          f"{stats['japanese']} ISO-2022-JP, {stats['alternative']} multipart/alternative, "
          f"{stats['forwarded']} forwarding a message/rfc822; attachments: {stats['with_0']} messages none, "
          f"{stats['with_1']} one, {stats['with_2']} several; {stats['attachments']} attachments of "
          f"{stats['attachment_bytes']} bytes before encoding")


if __name__ == "__main__":
    main()
