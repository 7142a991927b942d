#!/usr/bin/env python3
"""`make run`: boots the kernel in QEMU with the serial console on this
terminal. Ctrl-C goes to the guest; QEMU leaves when the guest resets,
powers off or finishes a panic (the end-of-panic line is watched for, since
a panicked machine otherwise just sits halted), and on Ctrl-A X.

Exit status: 0 when the guest powered off or reset, or the user left with
Ctrl-A X; 1 when the guest reported a failure through the debug-exit port
(the boot shim refusing to start the kernel, failed in-kernel tests); 2
when the kernel panicked; 128 + N when signal N ended the run; QEMU's own
status when QEMU itself failed before the guest ran.

Whatever way the run ends, the terminal is left as it was found: its
settings (echo, line mode) and line wrapping, which the firmware turns off
(when the output goes to a pipe or a file, wrapping is turned on again at
the end of that output, so that `make run | tee log` gives it back too).

Input that is not a terminal (`make run < commands.txt`, `printf ... | make
run`) is held back until the kernel has opened its console for user space
(its "Freeing unused kernel memory" line, or the guest's first output when
the command line hides the kernel's informational messages): the serial
driver drops what arrives before, as a serial port does.

The extra command line and the archive come from VARNO_APPEND and
VARNO_INITRD with --append-from-env (what the Makefile uses, so that no
shell reads them), or from --append=TEXT and --initrd=FILE; the "=" form
takes values that start with "-"."""
import argparse
import atexit
import ctypes
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading

import qemu_efi
import qemu_numa

PANIC_START = b"Kernel panic - not syncing: "
# The kernel prints this after opening the console for process 1 and just
# before starting it.
CONSOLE_OPEN = b"Freeing unused kernel memory: "
PANIC_END = b"---[ end Kernel panic - not syncing: "

# The kernel keeps 2,048 bytes of command line, its terminator included.
COMMAND_LINE_MAX = 2047

EXIT_GUEST_FAILED = 1
EXIT_PANIC = 2

# The firmware's start-up output switches the terminal's line wrapping off
# (DECAWM reset); this sets it again.
WRAP_ON = b"\x1b[?7h"
WRAP_OFF = b"\x1b[?7l"

PR_SET_PDEATHSIG = 1


def write_all(fd, data):
    """Writes all of data to fd. QEMU makes its standard input non-blocking,
    and where that is the terminal we print on, our output shares the flag:
    a write to a full terminal then takes part of the data or none, and the
    rest waits until the terminal has room instead of being lost."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            select.select([], [fd], [])


def debug_exit_port():
    """The port of QEMU's debug-exit device, from its one definition."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "arch", "x86",
                          "include", "asm", "qemu_debug_exit.h")
    with open(header) as f:
        return int(re.search(r"QEMU_DEBUG_EXIT_PORT = (0x[0-9a-fA-F]+);", f.read()).group(1), 16)


class WrapTracker:
    """Follows whether the output so far leaves the terminal's line wrapping
    off. It looks at the end of everything fed, not at each piece alone: a
    switch sequence may arrive split between two reads."""

    def __init__(self):
        self.window = b""
        self.off = False

    def feed(self, chunk):
        self.window = (self.window + chunk)[-(len(WRAP_OFF) - 1) - len(chunk):]
        if WRAP_OFF in self.window or WRAP_ON in self.window:
            self.off = self.window.rfind(WRAP_OFF) > self.window.rfind(WRAP_ON)
        self.window = self.window[-(len(WRAP_OFF) - 1):]


class Terminal:
    """The settings of the terminal on standard input, kept so that they can
    be put back however the run ends."""

    def __init__(self):
        self.fd = sys.stdin.fileno()
        self.saved = None
        if os.isatty(self.fd):
            try:
                self.saved = termios.tcgetattr(self.fd)
            except termios.error:
                pass

    def in_background(self):
        """Whether the terminal belongs to another process group: a job
        sent to the background, or `timeout` moving itself into a group of
        its own under a shell without job control. Touching the terminal's
        settings from there stops the process (SIGTTOU)."""
        if self.saved is None:
            return False
        try:
            return os.tcgetpgrp(self.fd) != os.getpgrp()
        except OSError:
            return False

    def restore(self):
        if self.saved is not None:
            # Restoring from a background group must not stop us.
            old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            try:
                termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)
            except termios.error:
                pass
            signal.signal(signal.SIGTTOU, old)
        if os.isatty(sys.stdout.fileno()):
            try:
                write_all(sys.stdout.fileno(), WRAP_ON)
            except OSError:
                pass


def shows_info_messages(cmdline):
    """Whether the kernel prints its informational messages on the console
    with this command line (a console level above 6)."""
    level = 7
    for word in cmdline.split():
        if word == "ignore_loglevel":
            return True
        if word == "quiet":
            level = 4
        elif word == "debug":
            level = 10
        elif word.startswith("loglevel=") and word[9:].isdigit():
            level = int(word[9:])
    return level > 6


def relay_input(ready, pipe):
    """Copies our standard input to QEMU's once ready is set."""
    ready.wait()
    try:
        while True:
            data = os.read(0, 65536)
            if not data:
                break
            while data:
                data = data[os.write(pipe.fileno(), data):]
        pipe.close()
    except OSError:
        pass


def end_with_parent():
    """Asks for SIGTERM when the process that started us (make) ends, so
    that `timeout --foreground`, which ends make alone, ends the run too."""
    parent = os.getppid()
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGTERM)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--memory", default="256M")
    ap.add_argument("--machine", default="pc")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--smp", type=int, default=2, help="number of processors")
    ap.add_argument("--numa", type=int, default=0,
                    help="memory nodes: the memory and processors split evenly, 21 apart")
    ap.add_argument("--initrd", default="")
    ap.add_argument("--efi", action="store_true",
                    help="boot under OVMF, with a private copy of its variable store, the "
                         "boot shim's EFI form, varno.efi beside --kernel")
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
           "-cpu", args.cpu, "-smp", str(args.smp), "-nographic", "-nic", "none", "-no-reboot",
           "-chardev", "stdio,id=s0,signal=off,mux=on", "-serial", "chardev:s0",
           "-monitor", "none",
           "-device", "isa-debug-exit,iobase=%#x,iosize=1" % debug_exit_port(),
           "-kernel", qemu_efi.efi_image(args.kernel) if args.efi else args.kernel,
           "-append", cmdline]
    cmd += qemu_numa.numa_args(args.numa, args.memory, args.smp)
    if args.initrd and not os.path.exists(args.initrd):
        sys.exit("run: no such archive: %s" % args.initrd)
    scratch = None
    if args.efi:
        if qemu_efi.missing():
            sys.exit("run: " + qemu_efi.missing())
        scratch = tempfile.mkdtemp(prefix="varno-efi-")
        atexit.register(shutil.rmtree, scratch, True)
        cmd += qemu_efi.efi_args(scratch, args.initrd)
    elif args.initrd:
        cmd += ["-initrd", args.initrd]
    print("run:", " ".join(shlex.quote(c) for c in cmd), file=sys.stderr)

    terminal = Terminal()
    stdin = None
    if terminal.in_background():
        # QEMU would be stopped the moment it set the terminal raw; it
        # boots without our input instead, and the output still shows.
        print("run: this terminal is another process group's (a job in the background, or "
              "`timeout` under a shell without job control): the guest reads no input from it",
              file=sys.stderr)
        stdin = subprocess.DEVNULL

    # Input from a pipe or a file goes through us, held back until the
    # guest's console takes it.
    console_open = threading.Event()
    relay = stdin is None and not os.isatty(sys.stdin.fileno())
    if relay:
        stdin = subprocess.PIPE
    ready_marker = CONSOLE_OPEN if shows_info_messages(cmdline) else b""

    ended_by = []

    def on_signal(signum, frame):
        ended_by.append(signum)
        if proc.poll() is None:
            proc.terminate()
            # A QEMU stopped by job control only acts on SIGTERM once it
            # runs again.
            proc.send_signal(signal.SIGCONT)

    proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, bufsize=0)
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, on_signal)
    end_with_parent()
    if relay:
        threading.Thread(target=relay_input, args=(console_open, proc.stdin), daemon=True).start()

    tail = b""
    wrap = WrapTracker()
    seen_output = False
    panicked = False
    out_fd = sys.stdout.fileno()
    try:
        while True:
            chunk = proc.stdout.read(4096)  # one read: what is there
            if not chunk:
                break
            seen_output = True
            try:
                write_all(out_fd, chunk)
            except OSError:
                # Nobody reads our output any more; the run goes on to its end.
                pass
            tail = (tail + chunk)[-4096:]
            if not console_open.is_set() and ready_marker in tail:
                console_open.set()
            wrap.feed(chunk)
            if PANIC_START in tail:
                panicked = True
            if PANIC_END in tail and b"\n" in tail.split(PANIC_END)[-1]:
                proc.terminate()
                break
        try:
            status = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
    finally:
        terminal.restore()
        if wrap.off and not os.isatty(sys.stdout.fileno()):
            # A pipe or a file: its reader (a terminal through tee) got the
            # firmware's switch; the end of the output switches back.
            try:
                write_all(out_fd, WRAP_ON)
            except OSError:
                pass

    if ended_by:
        return 128 + ended_by[0]
    if panicked:
        return EXIT_PANIC
    if not seen_output and status != 0:
        # QEMU failed before the guest printed anything (a bad option, no
        # such machine): its own status.
        return status if status > 0 else 128 - status
    if status > 1 and status & 1:
        # The debug-exit device: the guest wrote (status >> 1).
        return EXIT_GUEST_FAILED
    # Powered off, reset (-no-reboot makes a reset leave QEMU), Ctrl-A X, or
    # a success written to the debug-exit port.
    return 0


if __name__ == "__main__":
    sys.exit(main())
