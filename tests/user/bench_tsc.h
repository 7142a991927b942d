/* The benchmarks' clock: the time-stamp counter, which counts guest
 * instructions when the machine runs under -icount. */
#ifndef BENCH_TSC_H
#define BENCH_TSC_H

static inline unsigned long long rdtsc(void)
{
	return __builtin_ia32_rdtsc();
}

#endif
