#!/usr/bin/env python3
"""Where a guest path spends its instructions, counted exactly: boots the
image under QEMU with -icount and its GDB stub, lets the guest run until a
kernel symbol has been reached a given number of times, then turns on
QEMU's log of every executed translation block (with chaining off, so that
each block run is logged) until the log has grown by a given size. Each
block run counts the instructions QEMU translated it with; the counts are
summed per kernel symbol (user space counts as one).

Usage: profile.py --kernel build/varno.elf [--symbols build/varno_kernel]
                  [--initrd ARCHIVE] [--append CMDLINE] --at SYMBOL
                  [--skip N] [--megabytes M] [--smp N] [--top N]
Example, the fork+execve+exit+wait loop of the process benchmark:
  profile.py --kernel build/varno.elf --initrd build/tests/user/user-tests.cpio \
      --append 'console=ttyS0 quiet rdinit=/tests/helper-bench-process' \
      --at SyS_execve --skip 20
"""
import argparse, bisect, os, random, re, subprocess, sys, tempfile, time


def symbols(elf):
    out = subprocess.run(["nm", "-n", "--defined-only", elf], capture_output=True, text=True).stdout
    addrs, names = [], []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            addrs.append(int(parts[0], 16))
            names.append(parts[2])
    return addrs, names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--symbols", help="the kernel proper (default: varno_kernel beside the image)")
    ap.add_argument("--initrd")
    ap.add_argument("--append", default="console=ttyS0 quiet")
    ap.add_argument("--at", required=True, help="kernel symbol whose hits open the window")
    ap.add_argument("--skip", type=int, default=0, help="hits of the symbol let pass first")
    ap.add_argument("--megabytes", type=int, default=300, help="size of the execution log to take")
    ap.add_argument("--smp", default="1")
    ap.add_argument("--top", type=int, default=50)
    ap.add_argument("--detail", action="append", default=[],
                    help="also list this symbol's blocks with their instruction counts")
    a = ap.parse_args()

    symfile = a.symbols or os.path.join(os.path.dirname(os.path.abspath(a.kernel)), "varno_kernel")
    addrs, names = symbols(symfile)
    work = tempfile.mkdtemp()
    log = os.path.join(work, "qemu.log")
    port = random.randint(20000, 60000)
    cmd = ["qemu-system-x86_64", "-machine", "pc", "-m", "256M", "-cpu", "qemu64", "-smp", a.smp, "-nographic",
           "-nic", "none", "-no-reboot", "-icount", "shift=0,sleep=off", "-rtc", "base=2026-01-01T00:00:00,clock=vm", "-monitor", "none",
           "-serial", "file:" + os.path.join(work, "serial"),
           "-device", "isa-debug-exit,iobase=0x501,iosize=1", "-gdb", "tcp:127.0.0.1:%d" % port, "-S",
           "-d", "in_asm,nochain", "-D", log, "-kernel", a.kernel, "-append", a.append]
    if a.initrd:
        cmd += ["-initrd", a.initrd]
    q = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    gdb_cmds = ["set pagination off", "set architecture i386:x86-64", "target remote 127.0.0.1:%d" % port, "hbreak *0x%x" % addrs[names.index(a.at)]]
    if a.skip:
        gdb_cmds.append("ignore 1 %d" % a.skip)
    gdb_cmds += ["continue", "delete", "monitor log in_asm,exec,nochain", "continue"]
    time.sleep(0.5)
    g = subprocess.Popen(["gdb", "-nx", "-batch"] + [x for c in gdb_cmds for x in ("-ex", c)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    limit = a.megabytes << 20
    start_size = None
    while q.poll() is None:
        time.sleep(0.5)
        try:
            size = os.path.getsize(log)
            with open(log, "rb") as f:
                f.seek(max(0, size - (1 << 16)))
                if start_size is None and b"Trace " in f.read():
                    start_size = size
        except OSError:
            continue
        if start_size is not None and size - start_size > limit:
            break
    q.kill()
    q.wait()
    g.kill()
    g.wait()

    sizes = {}
    counts = {}
    blocks = 0
    entries = 0
    calls = {}
    detail = {}
    at_addr = addrs[names.index(a.at)]
    pc = None
    n = 0
    trace = re.compile(rb"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")
    with open(log, "rb") as f:
        for line in f:
            if line.startswith(b"0x"):
                if pc is None:
                    pc = int(line.split(b":", 1)[0], 16)
                n += 1
                continue
            if pc is not None:
                sizes[pc] = n
                pc, n = None, 0
            m = trace.match(line)
            if m:
                at = int(m.group(1), 16)
                k = sizes.get(at, 1)
                if at < 0xffff800000000000:
                    name = "(user space)"
                else:
                    i = bisect.bisect_right(addrs, at) - 1
                    name = names[i] if i >= 0 else hex(at)
                counts[name] = counts.get(name, 0) + k
                if name in a.detail:
                    detail[at] = detail.get(at, 0) + k
                if at >= 0xffff800000000000 and i >= 0 and addrs[i] == at:
                    calls[name] = calls.get(name, 0) + 1
                blocks += 1
                entries += at == at_addr
    total = sum(counts.values())
    print("%d instructions in %d blocks, %d entries of %s" % (total, blocks, entries, a.at))
    print("%12s %7s %10s %10s  %s" % ("instructions", "share", "per entry", "calls/ent", "symbol"))
    for name, k in sorted(counts.items(), key=lambda kv: -kv[1])[: a.top]:
        print("%12d %6.2f%% %10d %10.2f  %s" % (k, 100.0 * k / max(total, 1), k // max(entries, 1),
                                               calls.get(name, 0) / max(entries, 1), name))
    for at, k in sorted(detail.items()):
        print("%x %10d %8d" % (at, k, sizes.get(at, 1)))
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
