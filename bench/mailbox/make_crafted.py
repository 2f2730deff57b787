#!/usr/bin/env python3
"""Writes crafted messages of about SIZE bytes each (default 10 MB), one per
shape that once made parsing or rendering slower than linear:
    make_crafted.py DIR [--mb N]
Deterministic: the same bytes every time."""
import argparse
import os

HEAD = "From: a@example.jp\r\nTo: b@example.jp\r\nSubject: crafted\r\nMIME-Version: 1.0\r\n"


def repeat(unit, size):
    return unit * max(1, size // len(unit))


def html(body):
    return HEAD + "Content-Type: text/html; charset=us-ascii\r\n\r\n" + body


def shapes(size):
    s = {}
    # MIME structure
    s["delimiters"] = HEAD + "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + repeat("--b\r\nX: y\r\n", size)
    s["empty-boundary"] = HEAD + "Content-Type: multipart/mixed\r\n\r\n" + repeat("--\r\n", size)
    s["unclosed-multiparts"] = HEAD + "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + repeat(
        "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\nx\r\n", size)
    deep = "".join("--d%d\r\nContent-Type: multipart/mixed; boundary=d%d\r\n\r\n" % (i, i + 1) for i in range(70))
    s["deep-unclosed"] = HEAD + "Content-Type: multipart/mixed; boundary=d0\r\n\r\n" + deep + repeat(
        "--d69\r\n--d68 text\r\n", size)
    s["alternatives"] = HEAD + "Content-Type: multipart/alternative; boundary=a\r\n\r\n" + repeat(
        "--a\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: image/gif\r\n\r\n", size)
    s["messages"] = HEAD + "Content-Type: multipart/mixed; boundary=m\r\n\r\n" + repeat(
        "--m\r\nContent-Type: message/rfc822\r\nContent-Disposition: inline\r\nSubject: x\r\n", size)
    s["text-parts"] = HEAD + "Content-Type: multipart/mixed; boundary=t\r\n\r\n" + repeat(
        "--t\r\nContent-Type: text/plain\r\n\r\nline\r\n", size)
    # HTML
    s["html-one-tag-attributes"] = html("<p " + "".join("a%d=1 " % i for i in range(size // 9)) + ">x</p>")
    s["html-tags-100-attributes"] = html(repeat("<b " + "".join("a%d " % i for i in range(100)) + ">x</b>", size))
    s["html-body-attributes"] = html(repeat("<body " + "".join("b%d " % i for i in range(60)) + ">", size // 4)
                                     + "".join("<body c%d>" % i for i in range(size // 16)))
    s["html-end-tag-attributes"] = html("</p " + "".join("a%d " % i for i in range(size // 8)) + ">")
    s["html-unclosed-tag"] = html("<p " + "".join("a%d " % i for i in range(size // 8)))
    s["html-deep-end-tags"] = html("<div>" * 300 + repeat("</x>", size))
    s["html-misnested-end-tags"] = html("<b>" + "<div>" * 300 + repeat("</b>", size))
    s["html-formatting"] = html("".join("<b a%d=1><i b%d=1><u c%d=1>" % (i, i, i) for i in range(60))
                                + repeat("<p>t", size))
    s["html-styles"] = html(repeat('<span style="color: red; ' + "font-size: 1px; " * 40 + '">x</span>', size))
    s["html-text"] = html(repeat("Plain words in a paragraph. ", size))
    s["html-cid-images"] = HEAD + "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\n" + \
        "Content-Type: text/html\r\n\r\n" + repeat("<img src=cid:p1>", size // 2) + "\r\n" + "".join(
            "--r\r\nContent-Type: image/png\r\nContent-ID: <p%d>\r\n\r\nPNG\r\n" % i for i in range(2000)) + "--r--\r\n"
    # Text
    s["flowed"] = HEAD + "Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes\r\n\r\n" + repeat(
        "\xe6\x97\xa5\xe6\x9c\xac \r\n> q \r\n", size)
    s["plain-one-line"] = HEAD + "Content-Type: text/plain\r\n\r\n" + "x" * size + "\r\n"
    s["enriched"] = HEAD + "Content-Type: text/enriched\r\n\r\n" + repeat("<bold><param>x</param>y</bold>\r\n", size)
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--mb", type=float, default=10)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    for name, text in shapes(int(args.mb * 1024 * 1024)).items():
        with open(os.path.join(args.dir, name + ".eml"), "wb") as f:
            f.write(text.encode("latin-1"))


if __name__ == "__main__":
    main()
