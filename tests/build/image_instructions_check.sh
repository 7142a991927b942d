#!/bin/sh
# The kernel image uses no floating-point or vector registers (their state
# belongs to user programs) and reads nothing through %fs (the stack
# canary lives in the per-CPU area, at %gs:OFFSET).
set -u
image=$1
offset=$(printf '0x%x' "$2")
status=0
# Only the in-kernel FPU tests (functions named ktest_fpu_*, run between
# kernel_fpu_begin and kernel_fpu_end or as a task's own FPU state) and
# the firmware call routine (efi_call, which keeps the vector registers
# the firmware may change, inside the runtime wrappers' kernel FPU
# section) may name them.
if objdump -d "$image" | awk '/^[0-9a-f]+ <.*>:$/ { fn = $2 } fn !~ /ktest_fpu_/ && fn != "<efi_call>:"' |
	grep -E '%([xyz]mm[0-9]|mm[0-7]|st\(|st\b)' | head -5 | grep .; then
	echo "FAIL: the image uses floating-point or vector registers"
	status=1
fi
if objdump -d "$image" | grep '%fs:' | head -5 | grep .; then
	echo "FAIL: the image reads through %fs"
	status=1
fi
if ! objdump -d "$image" | grep -q "%gs:$offset\b"; then
	echo "FAIL: no stack-protector check reads the per-CPU canary"
	status=1
fi
[ $status -eq 0 ] && echo "ok"
exit $status
