// Per-CPU counters.
//
// A processor changes only its own delta, with preemption off (the kernel
// does not preempt, so a task stays on its processor between reading and
// updating it); folding into `count` happens under the counter's lock with
// interrupts saved.
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/percpu_counter.h>
#include <varno/spinlock.h>

// Every initialised counter; guarded by percpu_counters_lock.
constinit LIST_HEAD(percpu_counters);
constinit DEFINE_SPINLOCK(percpu_counters_lock);

namespace {

// Adds to this processor's delta in one instruction, so that an interrupt
// on this processor sees it before or after, never half-done.
inline void this_cpu_delta_add(s32 *counters, s32 amount)
{
	s32 *p = this_cpu_ptr(counters);
#ifdef VARNO_HOST_TEST
	*p += amount;
#else
	percpu_add_one_insn(p, amount);
#endif
}

void compute_batch_value()
{
	int nr = static_cast<int>(num_online_cpus());
	percpu_counter_batch = max(32, nr * 2);
}

} // namespace

extern "C" {

int percpu_counter_batch = 32;
EXPORT_SYMBOL(percpu_counter_batch);

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, struct lock_class_key *key)
{
	(void)key; // locks carry no class
	raw_spin_lock_init(&fbc->lock);
	fbc->count = amount;
	fbc->counters = static_cast<s32 *>(__alloc_percpu(sizeof(s32), alignof(s32)));
	if (!fbc->counters)
		return -ENOMEM;

	SpinLockIrqSaveGuard guard(percpu_counters_lock);
	list_add(&fbc->list, &percpu_counters);
	return 0;
}
EXPORT_SYMBOL(__percpu_counter_init);

void percpu_counter_destroy(struct percpu_counter *fbc)
{
	if (!fbc->counters)
		return;
	{
		SpinLockIrqSaveGuard guard(percpu_counters_lock);
		list_del(&fbc->list);
	}
	free_percpu(fbc->counters);
	fbc->counters = nullptr;
}
EXPORT_SYMBOL(percpu_counter_destroy);

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	int cpu;
	RawSpinLockIrqSaveGuard guard(fbc->lock);

	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
}
EXPORT_SYMBOL(percpu_counter_set);

void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	s64 count = READ_ONCE(*this_cpu_ptr(fbc->counters)) + amount;

	if (count >= batch || count <= -batch) {
		RawSpinLockIrqSaveGuard guard(fbc->lock);
		fbc->count += count;
		// Take off what was folded, keeping any change an interrupt
		// made to the delta meanwhile.
		this_cpu_delta_add(fbc->counters, static_cast<s32>(-(count - amount)));
	} else {
		this_cpu_delta_add(fbc->counters, static_cast<s32>(amount));
	}
}
EXPORT_SYMBOL(__percpu_counter_add);

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	int cpu;
	RawSpinLockIrqSaveGuard guard(fbc->lock);

	s64 ret = fbc->count;
	for_each_online_cpu(cpu)
		ret += READ_ONCE(*per_cpu_ptr(fbc->counters, cpu));
	return ret;
}
EXPORT_SYMBOL(__percpu_counter_sum);

int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	s64 count = percpu_counter_read(fbc);
	s64 threshold = static_cast<s64>(percpu_counter_batch) * num_online_cpus();
	s64 distance;
	// The folded count is off by less than a batch per processor. A
	// distance that does not fit in 64 bits is far beyond that.
	bool far = __builtin_sub_overflow(count, rhs, &distance) || distance > threshold ||
		   distance < -threshold;
	if (far)
		return count > rhs ? 1 : -1;

	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}
EXPORT_SYMBOL(percpu_counter_compare);

// CPU hotplug notifier: the batch follows the online count, and a dead
// processor's deltas are folded into their counts. Registered by
// percpu_counter_startup once CPU hotplug exists.
int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	(void)nb;
	constexpr unsigned long cpu_ev_dead = 7, cpu_ev_frozen = 16;
	int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));

	compute_batch_value();
	if (action != cpu_ev_dead && action != (cpu_ev_dead | cpu_ev_frozen))
		return NOTIFY_OK;

	SpinLockIrqSaveGuard guard(percpu_counters_lock);
	struct percpu_counter *fbc;
	list_for_each_entry(fbc, &percpu_counters, list) {
		RawSpinLockIrqSaveGuard counter_guard(fbc->lock);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
	}
	return NOTIFY_OK;
}

int percpu_counter_startup(void)
{
	compute_batch_value();
	return 0;
}

} // extern "C"

device_initcall(percpu_counter_startup);
