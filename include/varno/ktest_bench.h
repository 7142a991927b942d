// Figures of the in-kernel benchmarks, printed and never judged: under
// QEMU's -icount the time-stamp counter advances one tick per guest
// instruction, so a delta counts instructions.
#pragma once

#include <asm/timex.h>
#include <varno/types.h>

// The instructions one call of op takes, averaged over `rounds` calls after
// an untimed one (which warms the caches and the per-CPU lists).
template <typename Op>
unsigned long long ktest_bench_cost(Op op, unsigned long rounds = 10000)
{
	op();
	const u64 start = get_cycles();
	for (unsigned long i = 0; i < rounds; i++)
		op();
	return static_cast<unsigned long long>((get_cycles() - start) / rounds);
}
