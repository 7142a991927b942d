// The processor's random-number instruction.
#pragma once

#include <asm/processor.h>
#include <varno/compiler.h>

// Tries before RDRAND counts as failed: the instruction reports no value
// available (carry clear) only transiently.
#define RDRAND_RETRY_LOOPS 10

static __always_inline bool rdrand_long(unsigned long *v)
{
	for (int retry = RDRAND_RETRY_LOOPS; retry; retry--) {
		bool ok;
		asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

// RDRAND when the processor has it (and it passed the boot check).
static inline bool arch_get_random_long(unsigned long *v)
{
	return boot_cpu_has(X86_FEATURE_RDRAND) && rdrand_long(v);
}

// One try of RDSEED, which draws on the entropy source directly and may
// run dry for a while: callers treat a failure as "no value now".
static __always_inline bool rdseed_long(unsigned long *v)
{
	bool ok;
	asm volatile("rdseed %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

static inline bool arch_has_random_seed(void)
{
	return boot_cpu_has(X86_FEATURE_RDSEED);
}

// RDSEED when the processor has it.
static inline bool arch_get_random_seed_long(unsigned long *v)
{
	return arch_has_random_seed() && rdseed_long(v);
}
