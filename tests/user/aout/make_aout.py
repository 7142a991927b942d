#!/usr/bin/env python3
"""Writes a 32-bit a.out program around raw i386 code (objcopy -O binary).

usage: make_aout.py MAGIC CODE.bin OUT

MAGIC is omagic, nmagic, zmagic or qmagic. The code's last word is set to
the address of the data page; the data page starts with "DATA" and one
page of bss follows it.
"""
import struct
import sys

PAGE = 4096
MACHINE_I386 = 100
MAGICS = {"omagic": 0o407, "nmagic": 0o410, "zmagic": 0o413, "qmagic": 0o314}


def page_align(v):
    return (v + PAGE - 1) & ~(PAGE - 1)


def build(magic, code):
    data = b"DATA" + bytes(PAGE - 4)
    bss = PAGE
    if magic == "qmagic":
        # The header is the start of the text, mapped at 4096.
        text_len = page_align(32 + len(code))
        entry = PAGE + 32
        data_addr = page_align(PAGE + text_len)
    elif magic == "omagic":
        text_len = len(code)
        entry = 0
        data_addr = text_len
    else:
        # The text is read whole with the data behind it: it fills whole
        # pages, so the data lands on its own page.
        text_len = page_align(len(code))
        entry = 0
        data_addr = text_len
    code = code[:-4] + struct.pack("<I", data_addr)
    if magic != "qmagic":
        code = code.ljust(text_len, b"\0")
    header = struct.pack("<8I", MAGICS[magic] | (MACHINE_I386 << 16), text_len, len(data), bss, 0, entry, 0, 0)
    if magic == "qmagic":
        text = (header + code).ljust(text_len, b"\0")
        return text + data
    if magic == "zmagic":
        return header.ljust(1024, b"\0") + code + data
    return header + code + data


def main():
    magic, code_path, out = sys.argv[1:4]
    with open(code_path, "rb") as f:
        code = f.read()
    with open(out, "wb") as f:
        f.write(build(magic, code))


if __name__ == "__main__":
    main()
