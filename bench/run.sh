#!/bin/sh
# Benchmarks: printed figures, never asserted, so that the cost of building
# and testing can be watched as the kernel grows.
#   clean build time of the kernel image alone (what `make run` waits for),
#   clean build time of everything, the time of the full test run, the
#   image's size, the in-kernel benchmarks' guest instruction counts and the
#   guest instructions from image entry to init's first instruction; at the
#   end every figure again in one table.
# Usage: run.sh [build dir] [jobs]; the timings use a scratch build directory.
set -e
BUILD=${1:-build}
JOBS=${2:-$(nproc)}
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

figures="$scratch/figures"
: >"$figures"

now() { date +%s%N; }
seconds() { ms=$(( ($2 - $1) / 1000000 )); echo "$((ms / 1000)).$(printf %03d $((ms % 1000))) s"; }

run_benchmarks() {
cmake -S "$top" -B "$scratch/image" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
start=$(now)
cmake --build "$scratch/image" --target varno -j "$JOBS" >/dev/null
end=$(now)
echo "bench: clean image build: $(seconds "$start" "$end") with $JOBS jobs on $(nproc) cores"
echo "bench: vmlinux.bin: $(stat -c %s "$scratch/image/vmlinux.bin") bytes"
size "$scratch/image/vmlinux" | sed 's/^/bench: /'
rm -rf "$scratch/image"

# In-kernel benchmarks: each boots the image under -icount with one test
# selected and prints its figures, guest instructions per operation.
bench_ktest() {
	qemu-system-x86_64 -machine pc -m 256M -cpu qemu64 -nographic -nic none -no-reboot \
		-icount shift=0,sleep=off -monitor none -serial stdio \
		-device isa-debug-exit,iobase=0x501,iosize=1 -kernel "$BUILD/varno.elf" \
		-append "earlyprintk=serial,ttyS0,115200 console=ttyS0 ktest=$1" </dev/null 2>/dev/null |
		grep -o 'bench: .*' || true
}

bench_ktest alloc_bench.fast_paths	# page and kmalloc alloc/free pairs
bench_ktest timekeeping_bench.clock_reads	# clock reads
bench_ktest timer_bench.add_delete	# timer add/delete pairs
bench_ktest switch_bench.ping_pong	# thread ping-pong round trips
bench_ktest syscall_bench.getpid_round_trip	# getpid round trips from user mode
bench_ktest fork_bench.fork_exit_wait	# fork + exit + wait from user mode
bench_ktest fault_bench.first_touch_anonymous	# first-touch anonymous page faults from user mode
bench_ktest mmap_bench.fork_with_16_mib_mapped	# fork copy and release of 16 MiB touched

# Guest instructions from the image's entry to the first instruction of
# /init, under -icount (one counter tick per instruction): the benchmark
# /init reads the counter first thing; the firmware's share is what the
# smallest image booted the same way reads at its entry.
bench_boot_counter() {
	qemu-system-x86_64 -machine pc -m 256M -cpu qemu64 -nographic -nic none -no-reboot \
		-icount shift=0,sleep=off -monitor none -serial stdio \
		-device isa-debug-exit,iobase=0x501,iosize=1 "$@" </dev/null 2>/dev/null |
		sed -n 's/.*at tsc \(0x[0-9a-f]*\|[0-9]*\).*/\1/p' | head -n1
}
cmake --build "$BUILD" --target varno user_archives >/dev/null
entry=$(bench_boot_counter -kernel "$BUILD/bench/entry_probe.elf")
init=$(bench_boot_counter -kernel "$BUILD/varno.elf" -initrd "$BUILD/tests/user/bench.cpio" \
	-append "console=ttyS0 quiet")
if [ -n "$entry" ] && [ -n "$init" ]; then
	echo "bench: image entry to init: $((init - entry)) guest instructions ($((entry)) before entry)"
else
	echo "bench: image entry to init: not measured (entry '$entry', init '$init')"
fi

cmake -S "$top" -B "$scratch/all" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
start=$(now)
cmake --build "$scratch/all" -j "$JOBS" >/dev/null
end=$(now)
echo "bench: clean build of everything: $(seconds "$start" "$end") with $JOBS jobs"
echo "bench: build steps: $(ninja -C "$scratch/all" -t commands | wc -l)"

start=$(now)
status=0
(cd "$scratch/all" && ctest -j "$JOBS" >"$scratch/ctest.log" 2>&1) || status=$?
end=$(now)
echo "bench: full test run: $(seconds "$start" "$end") with $JOBS jobs ($(grep -E 'tests passed|tests failed' "$scratch/ctest.log"))"
echo $status >"$scratch/status"
}

run_benchmarks 2>&1 | tee "$figures"

# Every figure in one table.
echo
echo "bench: all figures"
sed -n 's/^bench: \([^:]*\): \(.*\)$/\1\t\2/p' "$figures" |
	awk -F '\t' '{ printf "  %-48s %s\n", $1, $2 }'
exit "$(cat "$scratch/status" 2>/dev/null || echo 1)"
