#!/bin/sh
# Checks static libraries meant for the kernel: no SSE/AVX/MMX/x87
# registers, nothing read through %fs (the user-space stack canary), no
# start-up constructors, and no undefined symbols beyond what the kernel
# supplies.
# Usage: check-kernel-safe.sh OBJDUMP NM LIB.a...
set -eu
objdump=$1
nm=$2
shift 2
allowed=" memcpy memmove memset memcmp strlen __stack_chk_fail __kmalloc kfree panic "
status=0
for lib in "$@"; do
	name=$(basename "$lib")
	if "$objdump" -d "$lib" | grep -qE '%([xyz]mm[0-9]|mm[0-7]|st\(|st\b)'; then
		echo "$name: uses floating-point or vector registers" >&2
		status=1
	fi
	if "$objdump" -d "$lib" | grep -q '%fs'; then
		echo "$name: reads through %fs" >&2
		status=1
	fi
	if "$objdump" -h "$lib" | grep -qE '\.(init_array|ctors)'; then
		echo "$name: has start-up constructors" >&2
		status=1
	fi
	defined=$("$nm" --defined-only "$lib" | awk 'NF == 3 { print $3 }' | sort -u)
	for sym in $("$nm" -u "$lib" | awk '$1 == "U" { print $2 }' | sort -u); do
		if printf '%s\n' "$defined" | grep -qxF "$sym"; then
			continue
		fi
		case "$allowed" in
		*" $sym "*) ;;
		*)
			echo "$name: undefined symbol $sym is not supplied by the kernel" >&2
			status=1
			;;
		esac
	done
done
exit $status
