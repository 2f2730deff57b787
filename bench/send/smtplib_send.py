#!/usr/bin/env python3
"""Sends a composed message file with Python's smtplib: smtplib_send.py HOST PORT FROM TO FILE"""
import smtplib
import sys

host, port, sender, recipient, path = sys.argv[1:6]
with open(path, "rb") as f:
    data = f.read()
with smtplib.SMTP(host, int(port), timeout=120) as server:
    server.sendmail(sender, [recipient], data)
