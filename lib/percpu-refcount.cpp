// Per-CPU reference counts: the switch to atomic mode.
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/percpu-refcount.h>
#include <varno/printk.h>

namespace {

constexpr int initial_count = static_cast<int>(1U + PCPU_COUNT_BIAS);

unsigned int *pcpu_count_ptr(const struct percpu_ref *ref)
{
	return reinterpret_cast<unsigned int *>(reinterpret_cast<unsigned long>(ref->pcpu_count) &
						~PCPU_STATUS_MASK);
}

// After the grace period every processor sees the dead flag, so no one
// still changes a per-CPU counter: their sum is final.
void percpu_ref_kill_rcu(struct callback_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
	unsigned int *pcpu_count = pcpu_count_ptr(ref);
	unsigned int count = 0;
	int cpu;

	// Gets on one processor and puts on another make single counters
	// meaningless; only the wrapping sum counts.
	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(pcpu_count, cpu);
	free_percpu(pcpu_count);

	pr_debug("%s: global %i pcpu %i\n", __func__, atomic_read(&ref->count), static_cast<int>(count));

	atomic_add(static_cast<int>(count - PCPU_COUNT_BIAS), &ref->count);

	WARN_ONCE(atomic_read(&ref->count) <= 0, "percpu ref <= 0 (%i)", atomic_read(&ref->count));

	if (ref->confirm_kill)
		ref->confirm_kill(ref);

	// The count is exact now: drop the initial reference.
	percpu_ref_put(ref);
}

} // namespace

extern "C" {

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release)
{
	atomic_set(&ref->count, initial_count);
	ref->pcpu_count = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), alignof(unsigned int)));
	if (!ref->pcpu_count)
		return -ENOMEM;
	ref->release = release;
	ref->confirm_kill = nullptr;
	return 0;
}
EXPORT_SYMBOL(percpu_ref_init);

void percpu_ref_cancel_init(struct percpu_ref *ref)
{
	unsigned int *pcpu_count = pcpu_count_ptr(ref);
	int cpu;

	WARN_ON_ONCE(atomic_read(&ref->count) != initial_count);
	if (pcpu_count) {
		for_each_possible_cpu(cpu)
			WARN_ON_ONCE(*per_cpu_ptr(pcpu_count, cpu));
		free_percpu(pcpu_count);
	}
	ref->pcpu_count = nullptr;
}
EXPORT_SYMBOL(percpu_ref_cancel_init);

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	// A second kill would queue the callback head twice and drop the
	// initial reference twice: it only warns.
	if (WARN_ONCE(__pcpu_ref_status(ref->pcpu_count) == PCPU_REF_DEAD,
		      "percpu_ref_kill() called more than once!\n"))
		return;

	WRITE_ONCE(ref->pcpu_count, reinterpret_cast<unsigned int *>(
					    reinterpret_cast<unsigned long>(ref->pcpu_count) | PCPU_REF_DEAD));
	ref->confirm_kill = confirm_kill;
	call_rcu_sched(&ref->rcu, percpu_ref_kill_rcu);
}
EXPORT_SYMBOL(percpu_ref_kill_and_confirm);

} // extern "C"
