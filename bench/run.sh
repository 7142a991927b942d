#!/bin/sh
# Benchmarks: printed figures, never asserted.
#   clean build time of the kernel image, and the image's size.
set -e
BUILD=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake -S "$top" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
start=$(date +%s%N)
cmake --build "$scratch" --target varno -j "$(nproc)" >/dev/null
end=$(date +%s%N)

ms=$(( (end - start) / 1000000 ))
echo "bench: clean kernel build: $((ms / 1000)).$(printf %03d $((ms % 1000))) s on $(nproc) cores"
echo "bench: vmlinux.bin: $(stat -c %s "$scratch/vmlinux.bin") bytes"
size "$scratch/vmlinux" | sed 's/^/bench: /'

# Allocator fast paths: guest instructions per pair, counted under -icount.
qemu-system-x86_64 -machine pc -m 256M -cpu qemu64 -nographic -nic none -no-reboot \
	-icount shift=0,sleep=off -monitor none -serial stdio \
	-device isa-debug-exit,iobase=0x501,iosize=1 -kernel "$BUILD/varno.elf" \
	-append 'earlyprintk=serial,ttyS0,115200 console=ttyS0 ktest=alloc_bench.fast_paths' </dev/null 2>/dev/null |
	grep -o 'bench: .*' || true
