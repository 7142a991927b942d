#!/usr/bin/env python3
"""Writes the compressed streams and cpio archives the decompressor and
initramfs host tests read, made with the host's command-line tools.

    make_archive_fixtures.py OUTDIR
"""
import os
import shutil
import subprocess
import sys
import tempfile


def payload_text():
    lines = []
    for i in range(1500):
        lines.append("record %u: block %u of the archive, checksum %08x\n"
                     % (i, i % 97, (i * 2654435761) & 0xffffffff))
    return "".join(lines).encode()


def payload_mixed():
    # Runs for the run-length stages, and bytes of every value.
    out = bytearray()
    for i in range(40000):
        out.append((i * 7 + (i >> 5)) & 0xff)
    out += b"A" * 3000 + b"\0" * 5000 + bytes(range(256)) * 4
    return bytes(out)


def run(cmd, data):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


COMPRESSORS = {
    "gz": ["gzip", "-n", "-9", "-c"],
    "bz2": ["bzip2", "-9", "-c"],
    "lzma": ["lzma", "-c"],
    "xz": ["xz", "--check=crc32", "-c"],
    "lzo": ["lzop", "-c"],
    "lz4": ["lz4", "-l", "-c"],
}


def newc_entry(name, mode, body=b"", ino=1, nlink=1, mtime=0, uid=0, gid=0,
               dev=(0, 0), rdev=(0, 0), namesize=None, magic=b"070701"):
    nm = name.encode() + b"\0"
    if namesize is None:
        namesize = len(nm)
    fields = [ino, mode, uid, gid, nlink, mtime, len(body), dev[0], dev[1],
              rdev[0], rdev[1], namesize, 0]
    hdr = magic + b"".join(b"%08x" % f for f in fields)
    out = hdr + nm
    out += b"\0" * ((4 - len(out) % 4) % 4)
    out += body
    out += b"\0" * ((4 - len(out) % 4) % 4)
    return out


def trailer():
    return newc_entry("TRAILER!!!", 0)


def write(outdir, name, data):
    with open(os.path.join(outdir, name), "wb") as f:
        f.write(data)


def cpio_tree(fmt):
    """An archive of a small tree made by the cpio tool."""
    d = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(d, "etc/conf"))
        with open(os.path.join(d, "etc/conf/hello.txt"), "w") as f:
            f.write("hello from the archive\n")
        with open(os.path.join(d, "big.bin"), "wb") as f:
            f.write(payload_mixed())
        os.symlink("etc/conf/hello.txt", os.path.join(d, "link"))
        for root, dirs, files in os.walk(d):
            for x in dirs + files:
                p = os.path.join(root, x)
                if not os.path.islink(p):
                    os.utime(p, (1000000000, 1000000000))
        os.utime(d, (1000000000, 1000000000))
        names = subprocess.run(["find", ".", "-mindepth", "1"], cwd=d, stdout=subprocess.PIPE,
                               check=True).stdout
        names = b"\n".join(sorted(names.split())) + b"\n"
        return subprocess.run(["cpio", "--quiet", "-o", "-H", fmt, "-R", "0:0"], cwd=d,
                              input=names, stdout=subprocess.PIPE, check=True).stdout
    finally:
        shutil.rmtree(d)


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for pname, data in (("text", payload_text()), ("mixed", payload_mixed())):
        write(outdir, pname + ".bin", data)
        for ext, cmd in COMPRESSORS.items():
            write(outdir, "%s.%s" % (pname, ext), run(cmd, data))
    # gzip with the original name in the header.
    d = tempfile.mkdtemp()
    try:
        p = os.path.join(d, "named.txt")
        with open(p, "wb") as f:
            f.write(payload_text())
        subprocess.run(["gzip", "-9", p], check=True)
        shutil.copy(p + ".gz", os.path.join(outdir, "text-named.gz"))
    finally:
        shutil.rmtree(d)
    # Bytes without any repeated pair: an LZMA stream of literals only,
    # whose header then claims a dictionary of 0 bytes.
    lit = run(COMPRESSORS["lzma"], bytes(range(256)))
    write(outdir, "literals.bin", bytes(range(256)))
    write(outdir, "literals-dict0.lzma", lit[:1] + b"\0\0\0\0" + lit[5:])
    # Incompressible data: lzop stores its block as it is.
    rnd = bytearray()
    x = 12345
    for _ in range(20000):
        x = (x * 1103515245 + 12345) & 0x7fffffff
        rnd.append((x >> 16) & 0xff)
    write(outdir, "random.bin", bytes(rnd))
    write(outdir, "random.lzo", run(COMPRESSORS["lzo"], bytes(rnd)))
    # Two legacy LZ4 streams back to back.
    write(outdir, "two.lz4", run(COMPRESSORS["lz4"], b"first stream\n" * 50)
          + run(COMPRESSORS["lz4"], b"second stream\n" * 50))

    # cpio archives.
    tree = cpio_tree("newc")
    write(outdir, "tree.cpio", tree)
    write(outdir, "tree-odc.cpio", cpio_tree("odc"))
    write(outdir, "tree-crc.cpio", cpio_tree("crc"))
    for ext, cmd in COMPRESSORS.items():
        write(outdir, "tree.cpio." + ext, run(cmd, tree))
    second = (newc_entry("second", 0o40755, ino=50, mtime=7) +
              newc_entry("second/file", 0o100644, b"second piece\n", ino=51) + trailer())
    write(outdir, "second.cpio", second)
    # Plain archive, NUL padding, then a gzip piece and an xz piece.
    cat = tree + b"\0" * 12 + run(COMPRESSORS["gz"], second)
    write(outdir, "concat.cpio", cat)
    # Junk after the trailer inside a compressed piece.
    junk = newc_entry("f", 0o100644, b"1") + trailer() + b"\0" * 4 + b"xyzw"
    write(outdir, "junk-tail.cpio.gz", run(COMPRESSORS["gz"], junk))
    # More than the start-up root of a 128 MiB machine holds: a small file,
    # 64 MiB of a non-zero pattern (a few KiB once compressed), and a small
    # file after it.
    page = bytes(((i * 7) & 0xff) | 1 for i in range(4096))
    full = (newc_entry("first.txt", 0o100644, b"before the big file\n", ino=60) +
            newc_entry("fill.bin", 0o100755, page * 16384, ino=61) +
            newc_entry("last.txt", 0o100644, b"after the big file\n", ino=62) + trailer())
    write(outdir, "full-root.cpio.gz", run(COMPRESSORS["gz"], full))


if __name__ == "__main__":
    main()
