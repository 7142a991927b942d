// Call chains of samples: per-processor scratch entries, one per nesting
// level (task, software interrupt, hardware interrupt, NMI), into which a
// chain is gathered from its kernel part and its user part with a marker
// before each. The architecture walks the stacks.
//
// The table of entries exists while some event samples call chains. It is
// published under RCU and freed after a sched-RCU grace period, so that a
// sample taken in NMI context never reads a freed block.
#include <asm/syscall.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/topology.h>
#include "internal.h"

namespace {

constexpr int PERF_NR_CONTEXTS = 4;
static_assert(sizeof(struct perf_callchain_entry) * PERF_NR_CONTEXTS == 4096);

struct callchain_cpus_entries {
	struct rcu_head rcu_head;
	struct perf_callchain_entry *cpu_entries[0]; // nr_cpu_ids
};

// callchain_mutex serialises allocation and release of the table.
DEFINE_MUTEX(callchain_mutex);
atomic_t nr_callchain_events;
struct callchain_cpus_entries *callchain_cpus_entries; // published under RCU

// One writer per level: the flag of the level a chain is being built at.
DEFINE_PER_CPU(int[PERF_NR_CONTEXTS], callchain_recursion);

void release_callchain_buffers_rcu(struct rcu_head *head)
{
	auto *entries = container_of(head, struct callchain_cpus_entries, rcu_head);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		kfree(entries->cpu_entries[cpu]);
	kfree(entries);
}

// Called with callchain_mutex held.
void release_callchain_buffers_locked()
{
	lockdep_assert_held(&callchain_mutex);
	struct callchain_cpus_entries *entries = callchain_cpus_entries;
	rcu_assign_pointer(callchain_cpus_entries, static_cast<struct callchain_cpus_entries *>(nullptr));
	if (entries)
		call_rcu_sched(&entries->rcu_head, release_callchain_buffers_rcu);
}

int alloc_callchain_buffers_locked()
{
	lockdep_assert_held(&callchain_mutex);
	const size_t size = sizeof(struct callchain_cpus_entries) +
			    sizeof(struct perf_callchain_entry *) * nr_cpu_ids;
	auto *entries = static_cast<struct callchain_cpus_entries *>(kzalloc(size, GFP_KERNEL));
	if (!entries)
		return -ENOMEM;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		entries->cpu_entries[cpu] = static_cast<struct perf_callchain_entry *>(kzalloc_node(
			sizeof(struct perf_callchain_entry) * PERF_NR_CONTEXTS, GFP_KERNEL,
			cpu_to_node(static_cast<int>(cpu))));
		if (!entries->cpu_entries[cpu]) {
			unsigned int done;
			for_each_possible_cpu(done)
				kfree(entries->cpu_entries[done]);
			kfree(entries);
			return -ENOMEM;
		}
	}
	rcu_assign_pointer(callchain_cpus_entries, entries);
	return 0;
}

// The nesting level's flag of this processor, or -1 when a chain is
// already being built at this level.
int get_recursion_context(int *recursion)
{
	const int rctx = perf_recursion_level();
	if (recursion[rctx])
		return -1;
	recursion[rctx]++;
	barrier();
	return rctx;
}

void put_recursion_context(int *recursion, int rctx)
{
	barrier();
	recursion[rctx]--;
}

} // namespace

extern "C" int get_callchain_buffers(void)
{
	MutexGuard guard(callchain_mutex);
	const int count = atomic_inc_return(&nr_callchain_events);
	if (WARN_ON_ONCE(count < 1)) {
		atomic_dec(&nr_callchain_events);
		return -EINVAL;
	}
	if (count > 1) {
		// An earlier first user may have failed to allocate.
		if (callchain_cpus_entries)
			return 0;
		atomic_dec(&nr_callchain_events);
		return -ENOMEM;
	}
	const int err = alloc_callchain_buffers_locked();
	if (err)
		atomic_dec(&nr_callchain_events);
	return err;
}

extern "C" void put_callchain_buffers(void)
{
	if (atomic_dec_and_mutex_lock(&nr_callchain_events, &callchain_mutex)) {
		MutexGuard guard(callchain_mutex, AdoptLock{});
		release_callchain_buffers_locked();
	}
}

extern "C" struct perf_callchain_entry *perf_callchain(struct perf_event *event, struct pt_regs *regs)
{
	const bool kernel = !event->attr.exclude_callchain_kernel;
	const bool user = !event->attr.exclude_callchain_user;
	if (!kernel && !user)
		return nullptr;

	int *recursion = *this_cpu_ptr(&callchain_recursion);
	const int rctx = get_recursion_context(recursion);
	if (rctx < 0)
		return nullptr;
	RcuReadGuard rcu;
	struct callchain_cpus_entries *entries = rcu_dereference(callchain_cpus_entries);
	if (!entries) {
		put_recursion_context(recursion, rctx);
		return nullptr;
	}
	struct perf_callchain_entry *entry = &entries->cpu_entries[smp_processor_id()][rctx];
	entry->nr = 0;

	if (kernel && !user_mode(regs)) {
		perf_callchain_store(entry, PERF_CONTEXT_KERNEL);
		perf_callchain_kernel(entry, regs);
	}
	if (user) {
		struct pt_regs *uregs = nullptr;
		if (user_mode(regs))
			uregs = regs;
		else if (current->mm)
			uregs = task_pt_regs(current);
		// No user chain of another task (an event whose context is
		// not the current task's, as a trace event aimed at a target).
		if (uregs && !(event->ctx->task && event->ctx->task != current)) {
			perf_callchain_store(entry, PERF_CONTEXT_USER);
			perf_callchain_user(entry, uregs);
		}
	}
	put_recursion_context(recursion, rctx);
	return entry;
}
