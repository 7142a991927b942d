#!/usr/bin/env python3
"""`make run`: boots the kernel in QEMU with the serial console on this
terminal. Ctrl-C goes to the guest; QEMU leaves when the guest resets,
powers off or finishes a panic (the end-of-panic line is watched for, since
a panicked machine otherwise just sits halted).

The extra command line and the archive come from VARNO_APPEND and
VARNO_INITRD with --append-from-env (what the Makefile uses, so that no
shell reads them), or from --append=TEXT and --initrd=FILE; the "=" form
takes values that start with "-"."""
import argparse
import os
import shlex
import subprocess
import sys

PANIC_END = b"---[ end Kernel panic - not syncing: "

# The kernel keeps 2,048 bytes of command line, its terminator included.
COMMAND_LINE_MAX = 2047


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--memory", default="256M")
    ap.add_argument("--machine", default="pc")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--initrd", default="")
    ap.add_argument("--append", default="")
    ap.add_argument("--append-from-env", action="store_true",
                    help="take the extra command line and archive from "
                    "VARNO_APPEND and VARNO_INITRD")
    args = ap.parse_args()
    if args.append_from_env:
        args.append = os.environ.get("VARNO_APPEND", "")
        args.initrd = os.environ.get("VARNO_INITRD", "")

    # The 8250 console prints the whole boot log, the records kept from
    # before it registered first; "earlyprintk=serial" or "earlycon=" in
    # APPEND add an early console for the first moments of boot.
    cmdline = "console=ttyS0"
    if args.append:
        cmdline += " " + args.append
    # Longer lines would be cut by the kernel anyway; QEMU's start-of-day
    # block does not survive much longer ones. Say so rather than boot a
    # line other than the one asked for without a word.
    if len(cmdline.encode()) > COMMAND_LINE_MAX:
        cmdline = cmdline.encode()[:COMMAND_LINE_MAX].decode(errors="ignore")
        print("run: command line cut to %d bytes, all the kernel takes" % COMMAND_LINE_MAX,
              file=sys.stderr)
    cmd = ["qemu-system-x86_64", "-machine", args.machine, "-m", args.memory,
           "-cpu", args.cpu, "-nographic", "-nic", "none", "-no-reboot",
           "-chardev", "stdio,id=s0,signal=off,mux=on", "-serial", "chardev:s0",
           "-monitor", "none",
           "-device", "isa-debug-exit,iobase=0x501,iosize=1",
           "-kernel", args.kernel, "-append", cmdline]
    if args.initrd:
        if not os.path.exists(args.initrd):
            sys.exit("run: no such archive: %s" % args.initrd)
        cmd += ["-initrd", args.initrd]
    print("run:", " ".join(shlex.quote(c) for c in cmd), file=sys.stderr)

    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, bufsize=0)
    tail = b""
    out = sys.stdout.buffer
    while True:
        chunk = proc.stdout.read1(4096) if hasattr(proc.stdout, "read1") else proc.stdout.read(1)
        if not chunk:
            break
        out.write(chunk)
        out.flush()
        tail = (tail + chunk)[-4096:]
        if PANIC_END in tail and b"\n" in tail.split(PANIC_END)[-1]:
            proc.terminate()
            break
    status = proc.wait()
    # The terminal was in raw mode under QEMU; give it back sane.
    if sys.stdin.isatty():
        subprocess.call(["stty", "sane"])
    # QEMU's own failures (status 1 with nothing run) are reported; a guest
    # that reset, powered off or panicked ends the run normally.
    if status not in (0, -15) and not tail:
        return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
