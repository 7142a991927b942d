// Lifts the shared printk rate limit for an in-kernel test that counts
// lines in the kernel log: without it, lines past the burst are dropped
// and a count would depend on what printed just before.
#pragma once

#include <varno/ratelimit.h>

struct KtestPrintkUnlimitedGuard {
	int interval = __atomic_load_n(&printk_ratelimit_state.interval, __ATOMIC_RELAXED);

	// An interval of 0 disables the limit.
	KtestPrintkUnlimitedGuard() { __atomic_store_n(&printk_ratelimit_state.interval, 0, __ATOMIC_RELAXED); }
	KtestPrintkUnlimitedGuard(const KtestPrintkUnlimitedGuard &) = delete;
	KtestPrintkUnlimitedGuard &operator=(const KtestPrintkUnlimitedGuard &) = delete;
	~KtestPrintkUnlimitedGuard() { __atomic_store_n(&printk_ratelimit_state.interval, interval, __ATOMIC_RELAXED); }
};
