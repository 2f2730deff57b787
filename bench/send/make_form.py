#!/usr/bin/env python3
"""Writes a send form: make_form.py FORM SERVER PORT TO SENDER SUBJECT BODYFILE ATTACHMENT USERDIR [MORE...]

MORE are further attachments, carried as the form's additions in its reserved text."""
import struct
import sys

form, server, port, to, sender, subject, body_file, attachment, user_dir = sys.argv[1:10]
more = sys.argv[10:]
with open(body_file, "rb") as f:
    body = f.read()
reserved = b"".join(b"Attach: " + path.encode() + b"\n" for path in more)
if reserved:
    reserved = b"KOVAX-FORM 1\n" + reserved
texts = [server.encode(), reserved, to.encode(), b"", b"", sender.encode(), subject.encode(), body,
         attachment.encode(), user_dir.encode()]
offsets = []
at = 92
for text in texts:
    offsets.append((at, len(text)))
    at += len(text)
o = offsets
header = struct.pack("<I", 0)
header += struct.pack("<II", *o[0]) + struct.pack("<HH", int(port), 0)
header += struct.pack("<II", *o[1]) + struct.pack("<HH", 0, 0)
for i in range(2, 10):
    header += struct.pack("<II", *o[i])
assert len(header) == 92
with open(form, "wb") as f:
    f.write(header + b"".join(texts))
