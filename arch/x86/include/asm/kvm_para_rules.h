// The pure rules of the KVM guest: which sleeper bucket a token hashes to,
// whether a waiter halts rather than sleeps, and the version protocol of a
// record the host updates while the guest reads it.
#pragma once

#include <varno/types.h>

namespace kvm_para_rules {

inline constexpr unsigned int KVM_TASK_SLEEP_HASHBITS = 8;
inline constexpr unsigned int KVM_TASK_SLEEP_HASHSIZE = 1u << KVM_TASK_SLEEP_HASHBITS;

// Multiplicative hash of the token: the top eight bits of its product
// with 0x9e370001 modulo 2^32.
constexpr unsigned int async_pf_bucket(u32 token)
{
	return static_cast<u32>(token * 0x9e370001u) >> (32 - KVM_TASK_SLEEP_HASHBITS);
}

// A waiter that cannot schedule halts instead: the idle task, or a task
// with any preemption nesting (its nesting bits alone; the bucket lock it
// holds while this is read adds nothing to the count).
constexpr bool async_pf_waiter_halts(bool idle_task, int preempt_nesting)
{
	return idle_task || (preempt_nesting & 0x7fffffff) > 0;
}

// Reads a value the host writes under an odd/even version: repeats while
// the version is odd (an update in progress) or changed across the read.
// Barrier orders the version reads around the value's.
template <typename Version, typename Value, typename Barrier>
auto read_versioned(Version version, Value value, Barrier barrier) -> decltype(value())
{
	for (;;) {
		const u32 before = version();
		barrier();
		auto v = value();
		barrier();
		if (!(before & 1) && version() == before)
			return v;
	}
}

} // namespace kvm_para_rules
