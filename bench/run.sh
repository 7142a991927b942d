#!/bin/sh
# Benchmarks: printed figures, never asserted, so that the cost of booting,
# building and testing can be watched as the kernel grows.
#   the in-kernel benchmarks' guest instruction counts; the guest
#   instructions from image entry to init's first instruction, split into
#   the boot's phases; how long `make run` takes on a built tree to the
#   first line of /init, and its own share of that; the clean build time of
#   the kernel image alone (what `make run` waits for) and of everything,
#   the full test run, the image's size (in memory, zeroed data included),
#   the least memory `make run` boots in; at the end every figure again in
#   one table. Times are wall time and the CPU time (user + system) of the
#   processes measured, since the machine may be shared.
# Usage: run.sh [build dir] [jobs]; the clean builds use scratch directories.
# BENCH_PATHS_ONLY=1 measures only the guest figures (no make run, least
# memory, clean builds or test run); BENCH_NO_BUILD=1 measures the image and
# archives as they are in the build directory, without bringing them up to
# date first.
# Exits non-zero when a figure could not be measured or the test run failed.
set -e
BUILD=$(cd "${1:-build}" && pwd)
JOBS=${2:-$(nproc)}
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

figures="$scratch/figures"
: >"$figures"
: >"$scratch/failed"

# Runs a command, discarding its output, and prints "W s wall, C s CPU"; a
# failure of the command is a failure of the benchmark.
timed() {
	if ! /usr/bin/time -o "$scratch/time" -f '%e %U %S' "$@" >"$scratch/timed.log" 2>&1; then
		echo "bench: '$*' failed:" >&2
		tail -n 20 "$scratch/timed.log" >&2
		echo failed >>"$scratch/failed"
	fi
	awk '{ printf "%.2f s wall, %.2f s CPU", $1, $2 + $3 }' "$scratch/time"
}

not_measured() {
	echo "bench: $1: not measured ($2)"
	echo "$1" >>"$scratch/failed"
}

run_benchmarks() {
# What the benchmarks boot: the image, the archives and the entry probe.
[ -n "$BENCH_NO_BUILD" ] || cmake --build "$BUILD" --target varno user_archives kexec_crash_init_cpio >/dev/null

# Each boot gets at most this many seconds: a benchmark that hangs is not
# measured instead of holding up the rest. The clock starts at one fixed
# date and runs on guest time: the date read at boot seeds the random pool,
# and with it where the stack and mappings land, so a host clock would move
# the page-table figures from one boot of the same image to the next.
BENCH_BOOT_LIMIT=${BENCH_BOOT_LIMIT:-600}
qemu_bench() {
	timeout "$BENCH_BOOT_LIMIT" qemu-system-x86_64 -machine pc -m 256M -cpu qemu64 -nographic -nic none -no-reboot \
		-icount shift=0,sleep=off -rtc base=2026-01-01T00:00:00,clock=vm -monitor none -serial stdio \
		-device isa-debug-exit,iobase=0x501,iosize=1 "$@" </dev/null 2>/dev/null || true
}

# In-kernel benchmarks: each boots the image under -icount with one test
# selected and prints its figures, guest instructions per operation; QEMU
# arguments after the name shape the machine.
bench_append=
bench_ktest() {
	name=$1
	shift
	out=$(qemu_bench -kernel "$BUILD/varno.elf" "$@" \
		-append "earlyprintk=serial,ttyS0,115200 console=ttyS0 ktest=$name $bench_append" | grep -o 'bench: .*' || true)
	if [ -n "$out" ]; then
		echo "$out"
	else
		not_measured "$name" "no figure in its boot log"
	fi
}

bench_ktest alloc_bench.fast_paths	# page and kmalloc alloc/free pairs
bench_ktest timekeeping_bench.clock_reads	# clock reads
bench_ktest timer_bench.add_delete	# timer add/delete pairs
bench_ktest switch_bench.ping_pong	# thread ping-pong round trips
bench_ktest syscall_bench.getpid_round_trip	# getpid round trips from user mode
bench_ktest fork_bench.fork_exit_wait	# fork + exit + wait from user mode
bench_ktest fault_bench.first_touch_anonymous	# first-touch anonymous page faults from user mode
bench_ktest uprobe_bench.hit_costs	# user-probe hits: stepped out of line and emulated
bench_ktest mmap_bench.fork_with_16_mib_mapped	# fork copy and release of 16 MiB touched
bench_ktest epoll_bench.wait_one_ready_of_1000	# epoll_wait finding 1 ready item among 1000
bench_ktest poll_bench.one_ready_of_64_pipes	# poll over 64 pipes with 1 ready
bench_ktest kmod_bench.helper_run_of_a_static_program	# user-mode helper runs of a small static program
bench_ktest reclaim_bench.clean_page_cache_page	# one clean page-cache page freed by the inactive scan
bench_ktest reclaim_bench.anonymous_page_swapped_out	# one dirty anonymous page given a slot, unmapped and written to a tblk swap area by the inactive scan
bench_ktest compaction_bench.page_migrated	# one isolated page-cache page moved to a new frame by migrate_pages
bench_ktest compaction_bench.block_compacted	# one 2 MiB block half full of page-cache pages emptied by the migrate scanner and compaction's free pages
bench_ktest ksm_bench.page_scanned	# one page scanned by ksmd in batches of 100 over two address spaces, half of whose pages merge
bench_ktest swap_bench.page_swapped_in	# one anonymous page faulted back in from a tblk swap area, readahead included
bench_ktest dirty_bench.buffered_write_at_the_set_point	# one 4 KiB buffered write with dirty memory at the set point, the throttle's checks included, on a device fast enough that no pause falls due
bench_ktest block_bench.bio_paths	# one 4 KiB bio through the bio-based, noop, deadline, cfq and multi-queue paths of tblk
bench_append=pmu_sim=haswell
bench_ktest perf_bench.counter_read_and_overflow_nmi -cpu Haswell	# a counting event's read, and one overflow NMI on the simulated PMU
bench_append=
bench_ktest perf_core_bench.sample_and_switch	# one software-event sample written to the ring, and one context switch with none, one and four task events
bench_ktest throttle_bench.held_and_released_reads	# one 4 KiB read held by a blkio throttling rule, and released and issued
bench_ktest partition_bench.gpt_scan	# one re-read of a disk holding a 128-entry GPT
bench_ktest netdev_bench.lo_frame_to_handler	# one frame from dev_queue_xmit on lo to its packet-type handler
bench_ktest tc_bench.classify_and_act	# one packet enqueued and dequeued by a discipline whose filter runs an action
bench_ktest napi_bench.frames_received_with_and_without_aggregation	# one TCP segment received through a poll context, merged by aggregation or passed up alone
bench_ktest rps_bench.frame_steered_to_another_processor -smp 2	# one frame queued by netif_rx and received on another processor by its queue's map
bench_ktest xps_bench.queue_pick_with_steering_map	# one transmit queue pick from the sending processor's steering map of two queues
bench_ktest bpf_jit_bench.filter_run	# one socket-filter run on a frame, compiled and interpreted
bench_ktest ftrace_bench.traced_call	# one call of a traced function: untraced, one callback set, the function tracer, the function-graph tracer
bench_ktest ftrace_bench.kprobe_hit	# one call of a probed function: unprobed, breakpoint probe, optimised probe
bench_ktest trace_bench.recorded_and_disabled_events	# one sched_switch tracepoint with no probe (the patched jump) and with its event recording
bench_ktest trace_events_filter_bench.three_predicate_filter	# one record of a run-time event through a 3-term event filter, and the filter's evaluation alone
bench_ktest tcp_sack_bench.block_over_1000_segments	# one SACK block processed over a 1,000-segment write queue, every other segment SACKed
bench_ktest nf_bench.hook_point_and_queue	# one packet through a packet-filter hook point with no hook, with three hooks, and queued and given back
bench_ktest xfrm_bench.replay_check_and_advance	# one inbound sequence number checked and advanced through the legacy, bitmap and extended replay windows
bench_ktest xfrm_bench.outbound_lookup_1000_policies	# one outbound IPsec flow lookup among 1,000 inexact policies, from the flow cache and for a new flow
bench_ktest xfrm_bench.test_tunnel_per_kib	# one KiB taken out through the test IPsec tunnel (ESP layout, keyed SHA-1) and back in, over 1 MiB
bench_ktest route_bench.output_lookup_1000_routes	# one IPv4 output route lookup on a 1,000-route table
bench_ktest ipv6_route_bench.output_lookup_1000_prefixes	# one IPv6 output route lookup in a tree of 1,000 prefixes, cloning and cloned
bench_ktest icmp_bench.echo_answered_over_test_pair	# one ICMP echo request received and answered
bench_ktest ndisc_bench.neighbour_resolution	# one IPv6 neighbour resolution: the multicast solicitation sent and the solicited advertisement received
bench_ktest udp6_bench.datagram_over_loopback	# one 64-byte UDP datagram sent on a socket over ::1 and received on another
bench_ktest udp6_bench.ipv6_rcv_to_socket	# one UDP datagram from ipv6_rcv on a test pair end to its socket's queue
bench_ktest syncookie_bench.cookie_made_and_checked	# what a SYN answered with a cookie adds: the cookie made, and checked for its ACK
bench_ktest tcp_md5_bench.signed_segment	# one MD5 digest of a signed 1,448-byte segment (paid on output and on input) and of a header-only reply
bench_ktest smp_bench.cross_processor_costs -smp 4	# a waiting cross-CPU call, a remote wake-up round trip, a TLB shootdown to three processors
bench_ktest 'zswap_bench.store_and_load zswap.enabled=1'	# one page stored into and loaded from zswap (compressed by lzo into zbud)
bench_ktest 'memcg_bench.charge_and_uncharge cgroup_enable=memory'	# one page charged to a memory control group (from the per-CPU stock) and uncharged
bench_ktest copy_user_bench.page_copies	# one 4 KiB copy with each user-copy body (unrolled, string, enhanced string, non-temporal) and copy_to_user
bench_ktest copy_user_bench.page_copies -cpu max	# the same where the processor has enhanced string moves
bench_ktest ioremap_bench.map_and_unmap_a_page	# one HPET page mapped uncached-minus (type reserved, area mapped) and unmapped
bench_ktest taskstats_bench.query_of_a_task	# one taskstats query of a task over generic netlink, request sent and reply received

# Guest instructions from the image's entry to the first instruction of
# /init, under -icount (one counter tick per instruction): the benchmark
# /init reads the counter first thing, then prints the kernel's boot-phase
# stamps; the firmware's share is what the smallest image booted the same
# way reads at its entry.
tsc_of() { sed -n "s/.*$1 at tsc \(0x[0-9a-f]*\|[0-9]*\).*/\1/p" | head -n1; }
entry=$(qemu_bench -kernel "$BUILD/bench/entry_probe.elf" | tsc_of 'image entry')
qemu_bench -kernel "$BUILD/varno.elf" -initrd "$BUILD/tests/user/bench.cpio" \
	-append "console=ttyS0 quiet" >"$scratch/boot.log"
init=$(tsc_of 'init first instruction' <"$scratch/boot.log")
phases=$(sed -n 's/.*boot phases: entry at \([0-9]*\), memory set up at \([0-9]*\), start-up waits \([0-9]*\) (\([0-9]*\) before memory set-up) cycles.*/\1 \2 \3 \4/p' "$scratch/boot.log")
if [ -n "$entry" ] && [ -n "$init" ]; then
	echo "bench: image entry to init: $((init - entry)) guest instructions ($((entry)) before entry)"
	if [ -n "$phases" ]; then
		set -- $phases
		echo "bench: boot phase, shim and image entry: $(($1 - entry)) guest instructions"
		echo "bench: boot phase, memory set-up: $(($2 - $1 - $4)) guest instructions"
		echo "bench: boot phase, start-up waits (calibrations, probes): $3 guest instructions"
		echo "bench: boot phase, the rest: $((init - $2 - ($3 - $4))) guest instructions"
	else
		not_measured "boot phases" "no boot-phase line from the benchmark /init"
	fi
else
	not_measured "image entry to init" "entry '$entry', init '$init'"
fi

# Reading the dead kernel's core: the crash-dump boot's crash kernel reads
# /proc/vmcore (512 MiB of RAM less the 64 MiB crash region) in 1 MiB reads.
out=$(qemu_bench -m 512M -kernel "$BUILD/varno.elf" -initrd "$BUILD/tests/boot/kexec-crash-init.cpio" \
	-append "console=ttyS0 quiet crashkernel=64M kexec_loader=crash-kernel" | grep -o 'bench: /proc/vmcore.*' || true)
if [ -n "$out" ]; then
	echo "$out"
else
	not_measured "/proc/vmcore reads" "no figure from the crash kernel"
fi

# Benchmarks that run as /init from the test archive and print their own
# figures: bench_helper HELPER PATTERN FIGURES WHAT prints the lines the
# pattern picks, or says WHAT was not measured when fewer than FIGURES came.
# bench_helper_on N HELPER ... does the same on N processors, and each
# figure's name says so.
smp=1
bench_helper_on() {
	smp=$1
	shift
	bench_helper "$@"
	smp=1
}
# bench_helper_cpu CPU HELPER ... does the same on that QEMU processor model.
cpu=
bench_helper_cpu() {
	cpu=$1
	shift
	bench_helper "$@"
	cpu=
}
bench_helper() {
	out=$(qemu_bench -smp "$smp" ${cpu:+-cpu "$cpu"} -kernel "$BUILD/varno.elf" -initrd "$BUILD/tests/user/user-tests.cpio" \
		-append "console=ttyS0 quiet rdinit=/tests/$1" | grep -o "$2" || true)
	[ "$smp" = 1 ] || out=$(printf '%s\n' "$out" | sed "s/^bench: /bench: $smp processors, /")
	got=$(printf '%s\n' "$out" | grep -c instructions || true)
	if [ "$got" -ge "$3" ]; then
		echo "$out"
	else
		not_measured "$4" "no figures from the helper"
	fi
}

# 2 MiB of anonymous memory faulted with transparent huge pages always and
# never, and one huge-page fault on a hugetlbfs mapping.
bench_helper helper-bench-huge 'bench: \(2 MiB of anonymous\|one huge-page fault\).*' 3 "THP and hugetlbfs faults"
# One trace_marker write, one recorded sys_enter/sys_exit pair and one
# 4 KiB page read from trace_pipe_raw.
bench_helper helper-bench-trace 'bench: one \(trace_marker\|sys_enter\|4 KiB page read\).*' 3 "tracing from user space"
# One page moved by move_pages between two nodes, and one 128 MiB block
# onlined, on two nodes with a module plugged at 4 GiB on node 1.
out=$(qemu_bench -m 512M,slots=2,maxmem=1G -smp 2,sockets=2,cores=1,threads=1 \
	-object memory-backend-ram,id=numa-m0,size=256M -numa node,nodeid=0,cpus=0,memdev=numa-m0 \
	-object memory-backend-ram,id=numa-m1,size=256M -numa node,nodeid=1,cpus=1,memdev=numa-m1 \
	-numa dist,src=0,dst=1,val=21 \
	-object memory-backend-ram,id=dimm-m,size=128M -device pc-dimm,id=dimm1,memdev=dimm-m,node=1 \
	-kernel "$BUILD/varno.elf" -initrd "$BUILD/tests/user/user-tests.cpio" \
	-append "console=ttyS0 quiet rdinit=/tests/helper-bench-numa" | grep -o 'bench: .*' || true)
if [ "$(printf '%s\n' "$out" | grep -c instructions)" -ge 2 ]; then
	echo "$out"
else
	not_measured "page moves between nodes and block onlining" "no figures from the helper"
fi

# One busybox ps over 100 sleeping processes.
bench_helper helper-bench-ps 'bench: ps over.*' 1 "ps over 100 sleeping processes"
# A 1-byte pipe round trip between two processes and 64 KiB through a pipe
# to another process.
bench_helper helper-bench-pipe 'bench: .*pipe.*' 2 "pipe transfers"
# One context switch between two processes taking turns by sched_yield on
# one processor, and one fork+execve+exit+wait of a small static program.
bench_helper helper-bench-process 'bench: \(context switch\|fork+execve\).*' 2 "context switch and exec"
# The paths every program walks, again on two processors.
bench_helper_on 2 helper-bench-process 'bench: \(context switch\|fork+execve\).*' 2 \
	"context switch and exec on two processors"
bench_helper_on 2 helper-bench-pipe 'bench: .*pipe.*' 2 "pipe transfers on two processors"
bench_helper_on 2 helper-bench-net 'bench: \(local stream socket 1-byte\|UDP 1-byte\|TCP\).*' 6 \
	"local socket, UDP and TCP figures on two processors"
# One System V semaphore up/down pair (two semop calls that never block).
bench_helper helper-bench-sem 'bench: System V semaphore.*' 1 "System V semaphore up/down pair"
# A 4 KiB write and read of a cached tmpfs file (the write also with one
# inotify watch on the file), a create and unlink pair,
# a stat and an open and close pair (the security hooks' cost), and a
# 1-byte round trip through a pty pair.
bench_helper helper-bench-tmpfs 'bench: \(tmpfs\|stat\|open\|pty\).*' 7 "tmpfs and pty figures"
# One asynchronous 4 KiB read of a cached tmpfs file, submitted and reaped
# (io_submit and io_getevents), in batches of 1 and of 64 requests.
bench_helper helper-bench-aio 'bench: AIO.*' 2 "AIO 4 KiB reads"
# A 4 KiB buffered write and read of /dev/tblk0 with its pages cached, a
# 4 KiB O_DSYNC write, and 4 KiB O_DIRECT writes and reads and 64 KiB
# O_DIRECT reads.
bench_helper helper-bench-blk 'bench: tblk0.*' 6 "tblk0 figures"
# One 4 KiB block allocation on qtestfs (the quota test file system) by an
# appending write, without quota and charged to user quota.
bench_helper helper-bench-quota 'bench: qtestfs.*' 2 "qtestfs block allocation with and without quota"
# One SCSI INQUIRY sent to /dev/tblk0 through SG_IO.
bench_helper helper-bench-sgio 'bench: SG_IO.*' 1 "SG_IO INQUIRY"
# A 1-byte round trip over a local stream socket, 64 KiB through it, a
# local datagram round trip, one RTM_GETLINK request, one SIOCETHTOOL
# statistics read from a test pair end, a 1-byte UDP round
# trip over lo, 64 KiB sent over lo as UDP datagrams, a 1-byte TCP round
# trip over lo, each KiB of 1 MiB sent over TCP on lo to another process
# (as lo is, and with its MTU at 1500 so that TCP sends segmentation-offload
# buffers), a TCP connect, accept and close, an ICMPv6 echo round trip
# over ::1 through a raw socket, one SIOCETHTOOL statistics read, and a
# 1-byte TCP round trip and each KiB of 1 MiB sent over TCP on ::1.
bench_helper helper-bench-net 'bench: \(local\|64 KiB through a local\|RTM_GETLINK\|SIOCETHTOOL\|UDP\|64 KiB sent over lo\|TCP\|ICMPv6\).*' 14 \
	"local socket, routing-netlink, device-tool, UDP, TCP and ICMPv6 figures"
# Packet sockets over a test pair: one frame sent by sendto, also read by
# recvmsg or received into a version 3 ring, and sent from a transmit ring;
# one UDP datagram forwarded between namespaces by a multicast route and
# by a unicast one.
bench_helper helper-bench-packet 'bench: \(packet socket\|multicast UDP\|unicast UDP\).*' 6 \
	"packet-socket and forwarding figures"
# One 3,000-byte IPv6 datagram cut into three fragments across a test pair
# and reassembled at its other end, and one IPv6 datagram forwarded by a
# router namespace between two pairs.
bench_helper helper-bench-ipv6-forward 'bench: IPv6 .*' 2 "IPv6 fragmentation and forwarding figures"
# One load and one unload of a small module, and one symbol lookup of a
# module address.
bench_helper helper-bench-module 'bench: \(insmod\|rmmod\|kallsyms\).*' 3 "module load, unload and lookup"
# The memory access that runs out of memory with 100 other processes
# alive: the out-of-memory killer's scan, report and kill.
bench_helper helper-bench-oom 'bench: out-of-memory kill.*' 1 "out-of-memory kill over 101 processes"
# One getppid through the 64-bit syscall, and one clock_gettime through the
# vDSO and through the system call.
bench_helper helper-bench-vdso 'bench: \(getppid\|clock_gettime\).*' 3 "getppid and clock_gettime figures"
# A 32-bit program: one getppid through int 0x80 and through the vDSO's
# __kernel_vsyscall (32-bit syscall on qemu64, a processor of AMD's kind),
# one 32-bit signal delivered and returned; then __kernel_vsyscall on a
# processor of Intel's kind, which enters by sysenter.
bench_helper helper-bench-syscall32 'bench: \(getppid\|32-bit signal\).*' 3 "32-bit entry and signal figures"
bench_helper_cpu qemu64,vendor=GenuineIntel helper-bench-syscall32 'bench: getppid through __kernel_vsyscall.*' 1 \
	"getppid through sysenter"
# One fork+exit+wait with the freezer hierarchy mounted.
bench_helper helper-bench-cgroup 'bench: fork+exit+wait.*' 1 "fork+exit+wait with one cgroup hierarchy"
[ -z "$BENCH_PATHS_ONLY" ] || return 0

# make run on the built tree, to the first line of /init (the second of two
# runs: the first may build), and its own work before QEMU (the same
# command with a QEMU that does nothing). The run archive's /init waits for
# input, so each run is ended once its first line is out.
python3 - "$top" "$BUILD" <<'PY' || not_measured "make run" "no line from /init"
import os, select, signal, subprocess, sys, time
top, build = sys.argv[1], sys.argv[2]

def run_to_first_line():
    start = time.monotonic()
    proc = subprocess.Popen(["make", "-s", "-C", top, "BUILD=" + build, "run"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    seen = b""
    ok = False
    while time.monotonic() < start + 300:
        if not select.select([proc.stdout], [], [], 5)[0]:
            continue
        chunk = proc.stdout.read1(4096)
        if not chunk:
            break
        seen = (seen + chunk)[-8192:]
        if b"Hello from user space" in seen:
            ok = True
            break
    took = time.monotonic() - start
    os.killpg(proc.pid, signal.SIGTERM)
    proc.wait()
    return took if ok else None

run_to_first_line()
took = run_to_first_line()
if took is None:
    sys.exit(1)
print("bench: make run to the first line of /init: %.2f s wall" % took)
PY
mkdir -p "$scratch/noqemu"
printf '#!/bin/sh\nexit 0\n' >"$scratch/noqemu/qemu-system-x86_64"
chmod +x "$scratch/noqemu/qemu-system-x86_64"
echo "bench: make run, its own work before QEMU: $(PATH="$scratch/noqemu:$PATH" timed make -s -C "$top" BUILD="$BUILD" run)"

# The least memory `make run` boots in, to the MiB:
# the run archive's shell prompt must come; below the least, the boot shim
# or the kernel refuses.
boots_in() {
	python3 "$top/scripts/qemu-test.py" --kernel "$BUILD/varno.elf" --name "least_memory_$1" \
		--logdir "$scratch" --initrd "$BUILD/tests/user/run.cpio" --memory "$1M" \
		--append "console=ttyS0" --expect "varno:[^ ]*# " \
		--stop-on "varno:[^ ]*# |Kernel panic|varno boot shim:" --timeout 120 >/dev/null 2>&1
}
low=16 high=64
if boots_in $high; then
	while [ $((high - low)) -gt 1 ]; do
		mid=$(((low + high) / 2))
		if boots_in $mid; then high=$mid; else low=$mid; fi
	done
	echo "bench: least memory make run boots in: $high MiB"
else
	not_measured "least memory make run boots in" "no boot in $high MiB"
fi

cmake -S "$top" -B "$scratch/image" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
echo "bench: clean image build: $(timed cmake --build "$scratch/image" --target varno -j "$JOBS") with $JOBS jobs on $(nproc) cores"
echo "bench: varno_kernel.bin: $(stat -c %s "$scratch/image/varno_kernel.bin") bytes"
size "$scratch/image/varno_kernel" | sed 's/^/bench: /'
# What the boot shim places: the image from _text to _end, zeroed data
# included.
footprint=$(($(sed -n 's/^#define KERNEL_IMAGE_FOOTPRINT //p' "$scratch/image/varno_kernel_footprint.h") / 1024))
echo "bench: image in memory, zeroed data included: $footprint KiB"
rm -rf "$scratch/image"

cmake -S "$top" -B "$scratch/all" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
echo "bench: clean build of everything: $(timed cmake --build "$scratch/all" -j "$JOBS") with $JOBS jobs"
echo "bench: build steps: $(ninja -C "$scratch/all" -t commands | wc -l)"

status=0
# As make test runs it: two slots for each job (tests/test_weights.cmake).
(cd "$scratch/all" && /usr/bin/time -o "$scratch/time" -f '%e %U %S' ctest -j "$((2 * JOBS))" >"$scratch/ctest.log" 2>&1) || status=$?
[ "$status" -eq 0 ] || echo "test run" >>"$scratch/failed"
echo "bench: full test run: $(awk '{ printf "%.2f s wall, %.2f s CPU", $1, $2 + $3 }' "$scratch/time") with $JOBS jobs ($(grep -E 'tests passed|tests failed' "$scratch/ctest.log"))"
}

run_benchmarks 2>&1 | tee "$figures"

# Every figure in one table.
echo
echo "bench: all figures"
sed -n 's/^bench: \([^:]*\): \(.*\)$/\1\t\2/p' "$figures" |
	awk -F '\t' '{ printf "  %-56s %s\n", $1, $2 }'
if [ -s "$scratch/failed" ]; then
	echo "bench: not everything was measured, or the test run failed: $(tr '\n' ' ' <"$scratch/failed")"
	exit 1
fi
