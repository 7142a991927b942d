#!/bin/sh
# The image must not link when any object has a global constructor: the
# start-up order is the initcall order, and nothing runs constructors.
# Links a small object that has one against the image's linker script and
# expects the link to fail with the script's message.
set -u
CXX=$1
LDS=$2
shift 2
# The rest: the kernel's own compile flags.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat > "$dir/ctor.cpp" <<'EOT'
extern "C" {
__attribute__((section(".head.text"))) void startup_64() {}
void x86_64_start_kernel() {}
__attribute__((section(".data..percpu..first"))) char irq_stack_union[64];
__attribute__((section(".data..percpu"))) char gdt_page[64];
}
int compute();
int with_constructor = compute();
int compute() { return 42; }
EOT

if "$CXX" "$@" -c "$dir/ctor.cpp" -o "$dir/ctor.o" 2>"$dir/cc.err"; then :; else
	cat "$dir/cc.err"
	echo "FAIL: the test object did not compile"
	exit 1
fi
if "$CXX" -nostdlib -static -no-pie -Wl,-T,"$LDS" -Wl,--no-warn-rwx-segments \
	"$dir/ctor.o" -o "$dir/image" 2>"$dir/ld.err"; then
	echo "FAIL: an image with a global constructor linked"
	exit 1
fi
if grep -q "global constructors" "$dir/ld.err"; then
	echo "ok: the link was refused"
	exit 0
fi
cat "$dir/ld.err"
echo "FAIL: the link failed for another reason"
exit 1
