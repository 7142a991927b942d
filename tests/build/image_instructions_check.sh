#!/bin/sh
# The kernel image uses no floating-point or vector registers (their state
# belongs to user programs) and reads nothing through %fs (the stack
# canary lives at %gs:40 in the per-CPU area).
set -u
image=$1
status=0
if objdump -d "$image" | grep -E '%([xyz]mm[0-9]|mm[0-7]|st\(|st\b)' | head -5 | grep .; then
	echo "FAIL: the image uses floating-point or vector registers"
	status=1
fi
if objdump -d "$image" | grep '%fs:' | head -5 | grep .; then
	echo "FAIL: the image reads through %fs"
	status=1
fi
if ! objdump -d "$image" | grep -q '%gs:0x28'; then
	echo "FAIL: no stack-protector check reads the per-CPU canary"
	status=1
fi
[ $status -eq 0 ] && echo "ok"
exit $status
