// Disabling and enabling bottom halves (softirqs) on this processor.
#pragma once

#include <varno/compiler.h>
#include <varno/preempt.h>

extern "C" {
void local_bh_disable(void);
void local_bh_enable(void);
// Undoes a disable that added `cnt` to the preemption counter and runs
// pending softirqs once none remain disabled; `ip` is the caller's return
// address.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
}

// The lock variants add the disable amount inline, before touching the lock.
static __always_inline void __local_bh_disable_ip(unsigned long, unsigned int cnt)
{
	__preempt_count_add(static_cast<int>(cnt));
	barrier();
}

// Keeps bottom halves off on this processor for a scope.
class LocalBhDisableGuard {
public:
	[[nodiscard]] LocalBhDisableGuard() { local_bh_disable(); }
	~LocalBhDisableGuard() { local_bh_enable(); }
	LocalBhDisableGuard(const LocalBhDisableGuard &) = delete;
	LocalBhDisableGuard &operator=(const LocalBhDisableGuard &) = delete;
};
