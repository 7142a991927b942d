#!/usr/bin/env python3
"""Where a guest path spends its instructions: boots the image under QEMU
with -icount and its GDB stub, and between two lines of the serial log
stops the guest at random short intervals, reads the instruction pointer
and counts the samples per kernel symbol (user-space samples are counted
as one). A sampling profile: the shares, not exact counts.

Usage: profile.py --kernel build/varno.elf [--symbols build/vmlinux] [--initrd ARCHIVE] [--append CMDLINE]
                  [--start REGEX] [--stop REGEX] [--samples N] [--smp N] [--top N]
"""
import argparse, bisect, os, random, re, socket, subprocess, sys, threading, time


def symbols(elf):
    out = subprocess.run(["nm", "-n", "--defined-only", "-C", elf], capture_output=True, text=True).stdout
    addrs, names = [], []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            addrs.append(int(parts[0], 16))
            names.append(parts[2])
    return addrs, names


class Stub:
    def __init__(self, port):
        for _ in range(200):
            try:
                self.s = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.05)
        self.buf = b""

    def send(self, data):
        pkt = b"$" + data + b"#%02x" % (sum(data) & 0xFF)
        self.s.sendall(pkt)

    def packet(self):
        while True:
            m = re.search(rb"\$([^#]*)#..", self.buf)
            if m:
                self.buf = self.buf[m.end():]
                self.s.sendall(b"+")
                return m.group(1)
            chunk = self.s.recv(4096)
            if not chunk:
                raise EOFError
            self.buf += chunk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--symbols", help="the kernel proper (default: vmlinux beside the image)")
    ap.add_argument("--initrd")
    ap.add_argument("--append", default="console=ttyS0 quiet")
    ap.add_argument("--start", help="sample once the log has a line matching this")
    ap.add_argument("--stop", help="stop sampling at a line matching this")
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--smp", default="1")
    ap.add_argument("--top", type=int, default=40)
    a = ap.parse_args()

    addrs, names = symbols(a.symbols or os.path.join(os.path.dirname(os.path.abspath(a.kernel)), "vmlinux"))
    port = random.randint(20000, 60000)
    cmd = ["qemu-system-x86_64", "-machine", "pc", "-m", "256M", "-cpu", "qemu64", "-smp", a.smp, "-nographic",
           "-nic", "none", "-no-reboot", "-icount", "shift=0,sleep=off", "-monitor", "none", "-serial", "stdio",
           "-device", "isa-debug-exit,iobase=0x501,iosize=1", "-gdb", "tcp:127.0.0.1:%d" % port, "-S",
           "-kernel", a.kernel, "-append", a.append]
    if a.initrd:
        cmd += ["-initrd", a.initrd]
    q = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    state = {"on": a.start is None, "off": False}

    def reader():
        for line in iter(q.stdout.readline, b""):
            text = line.decode(errors="replace")
            sys.stderr.write(text)
            if a.start and re.search(a.start, text):
                state["on"] = True
            if state["on"] and a.stop and re.search(a.stop, text):
                state["off"] = True
        state["off"] = True

    threading.Thread(target=reader, daemon=True).start()
    stub = Stub(port)
    stub.s.sendall(b"+")
    counts = {}
    taken = 0
    stub.send(b"c")
    try:
        while taken < a.samples and not state["off"]:
            time.sleep(random.uniform(0.0005, 0.003) if state["on"] else 0.05)
            if not state["on"] or state["off"]:
                continue
            stub.s.sendall(b"\x03")
            stub.packet()  # the stop reply
            stub.send(b"p10")
            reg = stub.packet()
            rip = int.from_bytes(bytes.fromhex(reg.decode()), "little")
            if rip < 0xffff800000000000:
                name = "(user space)"
            else:
                i = bisect.bisect_right(addrs, rip) - 1
                name = names[i] if i >= 0 else hex(rip)
            counts[name] = counts.get(name, 0) + 1
            taken += 1
            stub.send(b"c")
    except (EOFError, OSError):
        pass
    q.kill()
    q.wait()
    print("%d samples" % taken)
    for name, n in sorted(counts.items(), key=lambda kv: -kv[1])[: a.top]:
        print("%6.2f%%  %s" % (100.0 * n / max(taken, 1), name))


if __name__ == "__main__":
    main()
