#!/usr/bin/env python3
"""Boots the kernel under QEMU for one test and judges the serial log.

A test may print "ktest-expect: <text>" to require <text> later in the
log. The log is saved next to the build; on a failure, a hang or an unexpected
panic the tail of the log is printed. In-kernel test results ("ktest: PASS
suite.name" / "ktest: FAIL ...") are echoed one per line so that ctest's
output shows them.

User-space test runs (the test archive's /init) print "user-test: PASS name",
"user-test: FAIL name (why)" followed by the program's output as
"user-test: | ..." lines, and "user-test: N passed, N failed". With
--user-tests the boot is judged by that summary; --judge-log LOG
--user-test NAME judges one program from a boot's saved log without booting,
so that each program is a ctest result of its own.

With --table FILE --name NAME the boot's options come from the row NAME of a
table of boots (tests/boot/boots.py, whose head describes the format) and
--build-dir DIR stands for "${build}" in them; --list-table FILE prints the
table's names, one a line with the seconds the runner may take on it, for
CMake to make one test of each.

With --run-harness the boot goes through scripts/run-qemu.py (what `make
run` runs) on a pseudo-terminal of its own instead: the test judges that
script's exit status and that it gave the terminal back as it found it.
"""
import argparse
import fcntl
import math
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

import qemu_efi
import qemu_numa

# QEMU's exit status after the guest writes 0 or 1 to the debug-exit port.
DEBUG_EXIT_PASSED = 1
DEBUG_EXIT_FAILED = 3

# A boot's time limit counts the processor time QEMU was given (per guest
# processor), not the time on the wall: on a host whose cores are all busy
# a guest may get a sixth of a core, and a boot that needs 20 s alone needs
# two minutes there. A guest that hangs halted uses no processor time, so
# the wall clock still ends a run at this many times the limit.
WALL_SLACK = 3


def cpu_seconds(pid):
    """User and system time of process PID and all its threads, or None
    once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def past_time_limit(args, start, pid):
    """Whether the run of process PID, started at START, is over its limit.
    A run expected to hang is judged by the wall clock alone, since that is
    the length it is asked to last."""
    wall = time.monotonic() - start
    if wall <= args.timeout:
        return False
    if args.expect_hang or wall > args.timeout * WALL_SLACK:
        return True
    cpu = cpu_seconds(pid)
    return cpu is None or cpu / max(1, args.smp or 1) > args.timeout


def debug_exit_port():
    """The port of QEMU's debug-exit device, from its one definition."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "arch", "x86",
                          "include", "asm", "qemu_debug_exit.h")
    with open(header) as f:
        return int(re.search(r"QEMU_DEBUG_EXIT_PORT = (0x[0-9a-fA-F]+);", f.read()).group(1), 16)


def read_table(path):
    """The rows of a table of boots: (name, options) in the table's order."""
    table = {"__file__": path}
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), table)
    rows = table["BOOTS"]
    seen = set()
    for name, _ in rows:
        if name in seen:
            sys.exit(f"{path}: boot {name} is listed twice")
        seen.add(name)
    return rows


def table_options(path, name, build_dir):
    """The command-line options row NAME of the table stands for."""
    rows = dict(read_table(path))
    if name not in rows:
        sys.exit(f"{path}: no boot named {name}")
    argv = []
    for key, value in rows[name].items():
        option = "--" + key.replace("_", "-")
        values = value if isinstance(value, list) else [value]
        for v in values:
            if v is True:
                argv.append(option)
            elif v is False:
                continue
            elif isinstance(v, tuple):
                argv += [option] + [str(x).replace("${build}", build_dir) for x in v]
            else:
                argv.append(f"{option}={str(v).replace('${build}', build_dir)}")
    return argv


def make_parser():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel")
    ap.add_argument("--name")
    ap.add_argument("--append", default="")
    ap.add_argument("--initrd")
    ap.add_argument("--machine", default="pc")
    ap.add_argument("--memory", default="128M")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--smp", type=int, help="number of processors the machine has")
    ap.add_argument("--numa", type=int, default=0,
                    help="memory nodes: the memory and processors split evenly, 21 apart")
    ap.add_argument("--load-addr", help="physical load address for the boot shim")
    ap.add_argument("--efi", action="store_true",
                    help="boot under OVMF the boot shim's EFI form, varno.efi beside --kernel")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--expect", action="append", default=[],
                    help="regular expression that must appear in the log")
    ap.add_argument("--expect-not", action="append", default=[],
                    help="regular expression that must not appear in the log")
    ap.add_argument("--stop-on", help="end QEMU once this expression appears")
    ap.add_argument("--expect-hang", action="store_true",
                    help="the guest is expected to run until the time limit")
    ap.add_argument("--ktest", action="store_true",
                    help="judge by the in-kernel test summary and exit status")
    ap.add_argument("--expect-exit", type=int,
                    help="QEMU's exit status the run must end with (the debug-exit "
                    "device makes a written v into (v << 1) | 1)")
    ap.add_argument("--qemu-arg", action="append", default=[],
                    help="one more QEMU argument (repeatable), e.g. --qemu-arg=-rtc "
                    "--qemu-arg=base=2030-01-02T03:04:05")
    ap.add_argument("--firmware-expect", action="append", default=[],
                    help="regular expression that must appear in the firmware's debug "
                    "output (SeaBIOS writes it to I/O port 0x402), saved beside the log")
    ap.add_argument("--firmware-expect-not", action="append", default=[],
                    help="regular expression that must not appear in the firmware's debug "
                    "output (the log is recorded with --firmware-expect)")
    ap.add_argument("--firmware-port", type=lambda s: int(s, 0), default=0x402,
                    help="with --firmware-expect: the I/O port the firmware log records "
                    "instead of 0x402 (0xe9: the port a Xen hypervisor logs)")
    ap.add_argument("--serial2-echo", action="store_true",
                    help="give the guest a second serial port (ttyS1) whose far end "
                    "sends back every byte it receives")
    ap.add_argument("--serial2-echo-device",
                    help="with --serial2-echo: the QEMU device that carries the echoing line "
                    "instead of the second ISA serial port, its chardev property's value "
                    "written as {} (e.g. pci-serial-2x,chardev1={})")
    ap.add_argument("--logdir", default=".")
    ap.add_argument("--user-tests", action="store_true",
                    help="judge by the user-space test runner's summary line")
    ap.add_argument("--user-tests-all-pass", action="store_true",
                    help="with --user-tests: every program must pass")
    ap.add_argument("--run-harness", action="store_true",
                    help="boot through scripts/run-qemu.py on a pseudo-terminal; with "
                    "--expect-exit, judge its exit status")
    ap.add_argument("--stop-with", choices=("term", "ctrl-a-x"), default="term",
                    help="with --run-harness: how --stop-on ends the run, by SIGTERM to "
                    "its process group (as `timeout` does) or by typing Ctrl-A X")
    ap.add_argument("--type-after", nargs=2, action="append", default=[],
                    metavar=("REGEX", "TEXT"),
                    help="with --run-harness: once REGEX appears (after the point where "
                    "the previous step's did), type TEXT; Python escapes such as \\n and "
                    "\\x1a are decoded. Repeatable, in order")
    ap.add_argument("--monitor-after", nargs=2, action="append", default=[],
                    metavar=("REGEX", "COMMAND"),
                    help="once REGEX appears in the serial log (after the point where the "
                    "previous step's did), give COMMAND to QEMU's monitor; its answer goes to "
                    "NAME.monitor.log and, with --serial2-echo, to the guest's second serial "
                    "port. Repeatable, in order")
    ap.add_argument("--monitor-after-status", nargs=3, action="append", default=[],
                    metavar=("REGEX", "STATUS", "COMMAND"),
                    help="once REGEX appears in the serial log (after the point where the "
                    "previous step's did) and then QEMU's monitor reports the status STATUS "
                    "(`info status`, asked again until it does, e.g. \"paused (suspended)\"), "
                    "give COMMAND to the monitor. Its steps run after those of --monitor-after. "
                    "Repeatable, in order")
    ap.add_argument("--monitor-expect", action="append", default=[],
                    help="a regular expression that must appear in the monitor's answers")
    ap.add_argument("--stdin-text", metavar="TEXT",
                    help="with --run-harness: the script's standard input is a pipe that "
                    "carries TEXT (Python escapes decoded), written before the boot starts, "
                    "as `printf TEXT | make run` gives it")
    ap.add_argument("--stdout-pipe", action="store_true",
                    help="with --run-harness: the script's output goes to a pipe whose "
                    "reader passes it on to the terminal, as `make run | tee log` does")
    ap.add_argument("--judge-log", help="judge this saved log instead of booting")
    ap.add_argument("--user-test", help="with --judge-log: the program to judge")
    ap.add_argument("--table", help="take the options of boot NAME from this table of boots")
    ap.add_argument("--build-dir", default=".", help='what "${build}" stands for in the table')
    ap.add_argument("--list-table", help="print the names of this table's boots and exit")
    return ap


def main():
    ap = make_parser()
    args = ap.parse_args()
    if args.list_table:
        # Each name with the longest the runner may take on it, so that the
        # caller's own limit stays above the runner's and a hung boot still
        # ends with its log judged and printed.
        default = ap.get_default("timeout")
        for name, options in read_table(args.list_table):
            print(name, math.ceil(options.get("timeout", default) * WALL_SLACK) + 60)
        return 0
    if args.table:
        if not args.name:
            ap.error("--table needs --name")
        args = ap.parse_args(table_options(args.table, args.name, args.build_dir) + sys.argv[1:])

    if args.judge_log:
        return judge_user_test(args.judge_log, args.user_test)
    if not args.kernel or not args.name:
        ap.error("--kernel and --name are needed to boot")

    os.makedirs(args.logdir, exist_ok=True)
    log_path = os.path.join(args.logdir, args.name + ".log")
    fw_log_path = firmware_log_path(args)
    # A log left by an earlier run must not be judged as this run's.
    for path in (log_path, fw_log_path):
        if os.path.exists(path):
            os.remove(path)
    start = time.monotonic()
    failures = []
    if args.efi and qemu_efi.missing():
        print("FAIL:", qemu_efi.missing())
        return 1
    if args.run_harness:
        returncode, timed_out, stopped = boot_through_run_harness(args, log_path, failures)
    else:
        returncode, timed_out, stopped = boot(args, log_path)

    with open(log_path, errors="replace") as f:
        log = f.read()
    if args.monitor_expect:
        monitor_log_path = os.path.join(args.logdir, args.name + ".monitor.log")
        monitor_log = ""
        if os.path.exists(monitor_log_path):
            with open(monitor_log_path, errors="replace") as f:
                monitor_log = f.read()
        for pattern in args.monitor_expect:
            if not re.search(pattern, monitor_log, re.M):
                failures.append("missing from the monitor's answers: %r" % pattern)

    if args.ktest:
        for line in log.splitlines():
            if (re.search(r"ktest: (PASS|FAIL|SKIP) ", line) or "ktest: " in line
                    and ("expected" in line or "skipped:" in line or "names no test" in line)):
                print(line)
        m = re.search(r"ktest: (\d+) passed, (\d+) failed(?:, (\d+) skipped)?", log)
        if not m:
            failures.append("no in-kernel test summary")
        elif int(m.group(2)) != 0:
            failures.append("%s in-kernel tests failed" % m.group(2))
        elif int(m.group(1)) == 0 and not int(m.group(3) or 0):
            failures.append("no in-kernel test ran")
        # The debug-exit status is the kernel's own verdict and must agree:
        # 0 written (status 1) when every test passed.
        if not timed_out and args.expect_exit is None and returncode != DEBUG_EXIT_PASSED:
            failures.append("QEMU exited with status %d, not the passing %d"
                            % (returncode, DEBUG_EXIT_PASSED))
    if args.user_tests:
        joined = user_lines(log)
        for line in joined:
            if USER_RESULT.match(line):
                print(line)
        m = USER_SUMMARY.search("\n".join(joined))
        if not m:
            failures.append("no user-space test summary")
        elif int(m.group(1)) + int(m.group(2)) == 0:
            failures.append("no user-space test ran")
        elif args.user_tests_all_pass and int(m.group(2)) != 0:
            failures.append("%s user-space tests failed" % m.group(2))
    # A failure written to the debug-exit port fails the test even when the
    # log reads well, unless that is the exit the test asks for.
    if args.expect_exit is not None:
        # The run harness is judged by its status also when --stop-on ended it.
        ended_by_us = timed_out or (stopped and not args.run_harness)
        if ended_by_us or returncode != args.expect_exit:
            failures.append("%s %s, expected exit status %d"
                            % ("run-qemu.py" if args.run_harness else "QEMU",
                               "was stopped" if ended_by_us
                               else "exited with status %d" % returncode,
                               args.expect_exit))
    elif not timed_out and not stopped and returncode == DEBUG_EXIT_FAILED:
        failures.append("the guest reported a failure through the debug-exit port")
    if timed_out and not args.expect_hang:
        failures.append("timed out after %.0f s of processor time or %.0f s in all"
                        % (args.timeout, args.timeout * WALL_SLACK))
    if args.expect_hang and not timed_out and not stopped:
        failures.append("the guest stopped (status %d) instead of hanging" % returncode)
    # A test may announce text that must follow it, e.g. a report naming
    # the test's own source line: "ktest-expect: <text>".
    for m in re.finditer(r"ktest-expect: (.*)", log):
        if m.group(1) not in log[m.end():]:
            failures.append("announced text did not follow: %r" % m.group(1))
    for pattern in args.expect:
        if not re.search(pattern, log, re.M):
            failures.append("missing from the log: %r" % pattern)
    for pattern in args.expect_not:
        if re.search(pattern, log, re.M):
            failures.append("unexpected in the log: %r" % pattern)
    if args.firmware_expect:
        fw_log = ""
        if os.path.exists(fw_log_path):
            with open(fw_log_path, errors="replace") as f:
                fw_log = f.read()
        for pattern in args.firmware_expect:
            if not re.search(pattern, fw_log, re.M):
                failures.append("missing from the firmware log %s: %r" % (fw_log_path, pattern))
        for pattern in args.firmware_expect_not:
            if re.search(pattern, fw_log, re.M):
                failures.append("unexpected in the firmware log %s: %r" % (fw_log_path, pattern))

    if failures:
        for f in failures:
            print("FAIL:", f)
        print("---- last lines of %s ----" % log_path)
        print("\n".join(log.splitlines()[-40:]))
        return 1
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print("ok (%.1f s, %.1f s of processor time)" % (time.monotonic() - start, used.ru_utime + used.ru_stime))
    return 0


def firmware_log_path(args):
    return os.path.join(args.logdir, args.name + ".firmware.log")


def efi_scratch_dir(args):
    return os.path.join(args.logdir, args.name + ".efi")


def qemu_command(args, log_path):
    cmd = ["qemu-system-x86_64", "-machine", args.machine, "-m", args.memory,
           "-cpu", args.cpu, "-display", "none", "-nic", "none", "-no-reboot", "-monitor", "none",
           "-serial", "file:" + log_path,
           "-device", "isa-debug-exit,iobase=%#x,iosize=1" % debug_exit_port(),
           "-kernel", qemu_efi.efi_image(args.kernel) if args.efi else args.kernel,
           "-append", args.append]
    if args.smp:
        cmd += ["-smp", str(args.smp)]
    cmd += qemu_numa.numa_args(args.numa, args.memory, args.smp or 1)
    if args.efi:
        cmd += qemu_efi.efi_args(efi_scratch_dir(args), args.initrd)
    elif args.initrd:
        cmd += ["-initrd", args.initrd]
    if args.load_addr:
        cmd += ["-fw_cfg", "name=opt/varno/load_addr,string=" + args.load_addr]
    if args.firmware_expect:
        cmd += ["-chardev", "file,id=fwlog,path=" + firmware_log_path(args),
                "-device", "isa-debugcon,iobase=%#x,chardev=fwlog" % args.firmware_port]
    return cmd + args.qemu_arg


def boot(args, log_path):
    """Runs QEMU with the first serial line written to the log; returns its
    status and whether the time limit or --stop-on ended it."""
    cmd = qemu_command(args, log_path)
    echo = None
    if args.serial2_echo:
        echo = SerialEcho()
        cmd += ["-chardev", "socket,id=s1,path=" + echo.path]
        if args.serial2_echo_device:
            cmd += ["-device", args.serial2_echo_device.format("s1")]
        else:
            cmd += ["-serial", "chardev:s1"]
    monitor = None
    if args.monitor_after or args.monitor_after_status:
        monitor = Monitor(os.path.join(args.logdir, args.name + ".monitor.log"))
        cmd[cmd.index("-monitor") + 1] = "unix:%s,server=on,wait=off" % monitor.path
        steps = [(re.compile(regex, re.M), None, command) for regex, command in args.monitor_after]
        steps += [(re.compile(regex, re.M), "VM status: " + status, command)
                  for regex, status, command in args.monitor_after_status]
        seen_up_to = 0
        # The serial log has shown the first step's line; its status is
        # still awaited.
        line_seen = False

    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    timed_out = False
    stopped = False
    while True:
        try:
            proc.wait(timeout=0.2)
            break
        except subprocess.TimeoutExpired:
            pass
        if monitor and steps and os.path.exists(log_path):
            if not line_seen:
                with open(log_path, errors="replace") as f:
                    m = steps[0][0].search(f.read(), seen_up_to)
                if m:
                    # Several commands may wait for the same line.
                    seen_up_to = m.start()
                    line_seen = True
            if line_seen and (steps[0][1] is None or steps[0][1] in monitor.command("info status", log=False)):
                answer = monitor.command(steps.pop(0)[2])
                line_seen = False
                if echo:
                    echo.send(answer.encode())
        if args.stop_on and os.path.exists(log_path):
            with open(log_path, errors="replace") as f:
                if re.search(args.stop_on, f.read(), re.M):
                    stopped = True
                    proc.send_signal(signal.SIGTERM)
                    proc.wait()
                    break
        if past_time_limit(args, start, proc.pid):
            timed_out = True
            proc.kill()
            proc.wait()
            break
    if echo:
        echo.close()
    if monitor:
        monitor.close()
    return proc.returncode, timed_out, stopped


RUN_QEMU = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-qemu.py")
CTRL_A_X = b"\x01x"
# The firmware's sequences that switch line wrapping off and on (DECAWM).
WRAP_OFF = b"\x1b[?7l"
WRAP_ON = b"\x1b[?7h"


def boot_through_run_harness(args, log_path, failures):
    """Runs scripts/run-qemu.py as `make run` does, on a pseudo-terminal that
    is its controlling terminal, and saves what it printed as the log. Adds
    a failure when the terminal's settings after the run differ from those
    before it, or when line wrapping was left off."""
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)
    cmd = [sys.executable, RUN_QEMU, "--kernel", args.kernel, "--memory", args.memory,
           "--machine", args.machine, "--cpu", args.cpu, "--append=" + args.append]
    if args.initrd:
        cmd += ["--initrd=" + args.initrd]
    if args.efi:
        cmd += ["--efi"]

    def controlling_terminal():
        # Standard error is the terminal whatever the other two are.
        fcntl.ioctl(2, termios.TIOCSCTTY, 0)

    stdin = stdout = slave
    if args.stdin_text is not None:
        in_read, in_write = os.pipe()
        stdin = in_read
    out_read = None
    if args.stdout_pipe:
        out_read, stdout = os.pipe()
    proc = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=slave,
                            start_new_session=True, preexec_fn=controlling_terminal)
    if args.stdin_text is not None:
        os.close(in_read)
        os.write(in_write, args.stdin_text.encode().decode("unicode_escape").encode())
        os.close(in_write)
    if out_read is not None:
        os.close(stdout)
        os.set_blocking(out_read, False)
    start = time.monotonic()
    output = bytearray()
    timed_out = False
    stopped = False
    os.set_blocking(master, False)
    steps = [(re.compile(regex, re.M), text.encode().decode("unicode_escape").encode())
             for regex, text in args.type_after]
    seen_up_to = 0
    while True:
        try:
            chunk = os.read(master, 65536)
        except BlockingIOError:
            chunk = None
        except OSError:
            chunk = b""
        if chunk:
            output += chunk
            continue
        # What a tee would pass on to the terminal.
        if out_read is not None:
            try:
                chunk = os.read(out_read, 65536)
            except BlockingIOError:
                chunk = None
            if chunk:
                output += chunk
                continue
            if chunk == b"":
                os.close(out_read)
                out_read = None
                continue
        if proc.poll() is not None and out_read is None:
            # What the run wrote just before it ended may have come after
            # the read above: take the rest before stopping.
            while True:
                try:
                    chunk = os.read(master, 65536)
                except (BlockingIOError, OSError):
                    break
                if not chunk:
                    break
                output += chunk
            break
        if steps:
            m = steps[0][0].search(output.decode(errors="replace"), seen_up_to)
            if m:
                seen_up_to = m.end()
                os.write(master, steps.pop(0)[1])
                continue
        if args.stop_on and not stopped and re.search(
                args.stop_on, output.decode(errors="replace"), re.M):
            stopped = True
            if args.stop_with == "ctrl-a-x":
                os.write(master, CTRL_A_X)
            else:
                os.killpg(proc.pid, signal.SIGTERM)
        if time.monotonic() - start > args.timeout:
            timed_out = True
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            if out_read is not None:
                os.close(out_read)
            break
        time.sleep(0.1)
    after = termios.tcgetattr(slave)
    os.close(slave)
    os.close(master)
    with open(log_path, "wb") as f:
        f.write(bytes(output).replace(b"\r\n", b"\n"))
    if not timed_out:
        if after != before:
            fields = ("input modes", "output modes", "control modes", "local modes",
                      "input speed", "output speed", "control characters")
            changed = [name for name, b, a in zip(fields, before, after) if a != b]
            failures.append("the terminal's settings were not given back (%s changed; echo %s, "
                            "line mode %s)" % (", ".join(changed),
                                               "on" if after[3] & termios.ECHO else "off",
                                               "on" if after[3] & termios.ICANON else "off"))
        if output.rfind(WRAP_OFF) > output.rfind(WRAP_ON):
            failures.append("line wrapping was left off")
    return proc.returncode, timed_out, stopped


class SerialEcho:
    """The far end of the guest's second serial port: a Unix socket QEMU
    connects to, which sends back every byte it receives."""

    def __init__(self):
        import socket
        import threading
        # In a short private directory: a socket's path must fit the 108
        # bytes of an AF_UNIX address, which a build directory in a deep
        # clone does not.
        base = tempfile.gettempdir()
        if len(base) > 64:
            base = "/tmp"
        self.dir = tempfile.mkdtemp(prefix="varno-", dir=base)
        self.path = os.path.join(self.dir, "ttyS1")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(1)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            conn, _ = self.server.accept()
            self.conn = conn
            with conn:
                while True:
                    data = conn.recv(4096)
                    if not data:
                        break
                    conn.sendall(data)
        except OSError:
            pass

    conn = None

    def send(self, data):
        """Writes DATA to the guest's second serial port, once QEMU is on it."""
        if self.conn:
            try:
                self.conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Monitor:
    """QEMU's human monitor on a Unix socket: commands go in one at a time,
    each answer (up to the next prompt) is returned and logged."""

    PROMPT = b"(qemu) "

    def __init__(self, log_path):
        base = tempfile.gettempdir()
        if len(base) > 64:
            base = "/tmp"
        self.dir = tempfile.mkdtemp(prefix="varno-", dir=base)
        self.path = os.path.join(self.dir, "monitor")
        self.sock = None
        self.log = open(log_path, "w")

    def connect(self):
        import socket
        deadline = time.monotonic() + 10
        while self.sock is None:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                self.sock = s
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.read_answer()

    def read_answer(self):
        data = b""
        self.sock.settimeout(30)
        while not data.endswith(self.PROMPT):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        # The monitor repaints its input line with terminal escapes.
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", data.decode(errors="replace")).replace("\r", "")
        return text[:-len(self.PROMPT)] if text.endswith(self.PROMPT.decode()) else text

    def command(self, command, log=True):
        """The answer to COMMAND; logged unless LOG is false (a question
        asked again and again while a step waits)."""
        if self.sock is None:
            self.connect()
        self.sock.sendall(command.encode() + b"\n")
        # The monitor echoes the command as it is typed; the answer follows
        # its end of line.
        answer = self.read_answer().partition("\n")[2]
        if log:
            self.log.write("(qemu) %s\n%s" % (command, answer))
            self.log.flush()
        return answer

    def close(self):
        if self.sock:
            self.sock.close()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


USER_RESULT = re.compile(r"^user-test: (PASS|FAIL) (\S+)")
USER_SUMMARY = re.compile(r"^user-test: (\d+) passed, (\d+) failed", re.M)
# A kernel message's time stamp. The kernel writes its messages straight to
# the serial port, so one can land inside a line the runner is writing.
KERNEL_STAMP = re.compile(r"\[\s*\d+\.\d{6}\] ")


RUNNER = "user-test: "


def runner_cut(line):
    """Where a kernel message cuts a runner line, or None. The message can
    land anywhere in it, inside the "user-test: " prefix too; the runner's
    output lines ("user-test: | ...") are taken as they stand, since what a
    program prints may hold time stamps of its own."""
    m = KERNEL_STAMP.search(line, 1)
    if not m:
        return None
    head = line[:m.start()]
    if head.startswith(RUNNER + "| "):
        return None
    if head.startswith(RUNNER) or RUNNER.startswith(head):
        return m.start()
    return None


def user_lines(text):
    """The log's lines with each runner line that a kernel message cut
    joined again: "user-test: PASS na[   6.7] msg" then "me" reads as
    "user-test: PASS name", and "user-te[   6.7] msg" then "st: PASS name"
    the same (the message itself is dropped). A kernel message that ends
    without a newline leaves the runner's next line behind it:
    "[   6.7] msguser-test: PASS name" is split in two."""
    lines = []
    for line in text.splitlines():
        if KERNEL_STAMP.match(line):
            at = line.find(RUNNER)
            if at > 0:
                lines.append(line[:at])
                line = line[at:]
        lines.append(line)
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        while i < len(lines):
            at = runner_cut(line)
            if at is None:
                break
            line = line[:at] + lines[i]
            i += 1
        out.append(line)
    return out


def judge_user_test(log_path, name):
    """One program's verdict from a user-space test boot's log."""
    try:
        with open(log_path, errors="replace") as f:
            lines = user_lines(f.read())
    except OSError as e:
        print("FAIL: no log of the test boot (%s): it did not run or failed to start" % e)
        return 1
    verdict = None
    output = []
    for i, line in enumerate(lines):
        m = USER_RESULT.match(line)
        if m and m.group(2) == name:
            verdict = m.group(1)
            print(line)
            for follow in lines[i + 1:]:
                if not follow.startswith("user-test: | "):
                    break
                output.append(follow)
            break
    if verdict == "PASS":
        print("ok")
        return 0
    if verdict == "FAIL":
        print("---- output of %s ----" % name)
        print("\n".join(output))
        return 1
    print("FAIL: %s has no result in %s" % (name, log_path))
    print("---- last lines of %s ----" % log_path)
    print("\n".join(lines[-40:]))
    return 1


if __name__ == "__main__":
    sys.exit(main())
