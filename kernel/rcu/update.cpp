// Waiting for grace periods: the blocking waits of both flavours, the
// expedited wait that pushes every processor through a context switch with
// the CPU stopper, the cheap "has a grace period passed" test, and the
// stall-timeout parameters.
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/moduleparam.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/stop_machine.h>

#include "rcu_synchronize.h"
#include "tree.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

extern "C" {
extern struct rcu_state rcu_sched_state;

int rcu_expedited;
module_param(rcu_expedited, int, 0);
int rcu_cpu_stall_suppress;
module_param(rcu_cpu_stall_suppress, int, 0644);
int rcu_cpu_stall_timeout = 21;
module_param(rcu_cpu_stall_timeout, int, 0644);
}

extern "C" int rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
	// Out-of-range values are stored back clamped, so that the parameter
	// reads what is used.
	if (till_stall_check < 3) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 3);
		till_stall_check = 3;
	} else if (till_stall_check > 300) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 300);
		till_stall_check = 300;
	}
	return till_stall_check * HZ;
}

extern "C" void wakeme_after_rcu(struct callback_head *head)
{
	complete(&container_of(head, struct rcu_synchronize, head)->completion);
}

namespace {

// With at most one processor online, a caller that may block is itself in
// a quiescent state and no other reader can be in progress.
bool rcu_blocking_is_gp()
{
	cond_resched();
	return num_online_cpus() <= 1;
}

} // namespace

extern "C" void wait_rcu_gp(call_rcu_func_t crf)
{
	struct rcu_synchronize rcu;
	init_completion(&rcu.completion);
	crf(&rcu.head, wakeme_after_rcu);
	wait_for_completion(&rcu.completion);
}
EXPORT_SYMBOL_GPL(wait_rcu_gp);

extern "C" void synchronize_sched(void)
{
	if (rcu_blocking_is_gp())
		return;
	if (READ_ONCE(rcu_expedited))
		synchronize_sched_expedited();
	else
		wait_rcu_gp(call_rcu_sched);
}
EXPORT_SYMBOL_GPL(synchronize_sched);

extern "C" void synchronize_rcu_bh(void)
{
	if (rcu_blocking_is_gp())
		return;
	if (READ_ONCE(rcu_expedited))
		synchronize_sched_expedited();
	else
		wait_rcu_gp(call_rcu_bh);
}
EXPORT_SYMBOL_GPL(synchronize_rcu_bh);

namespace {

// Having run the stopper task on a processor means the processor passed a
// context switch; the barrier orders its earlier accesses.
int synchronize_sched_expedited_cpu_stop(void *)
{
	smp_mb();
	return 0;
}

} // namespace

// Tickets: expedited_start counts callers, expedited_done is the highest
// ticket known covered by a completed stop. A caller whose ticket another
// caller's stop covered returns without stopping anything.
extern "C" void synchronize_sched_expedited(void)
{
	struct rcu_state *rsp = &rcu_sched_state;
	auto at_or_after = [](long a, long b) {
		return ULONG_CMP_GE(static_cast<unsigned long>(a), static_cast<unsigned long>(b));
	};

	if (at_or_after(atomic_long_read(&rsp->expedited_start),
			atomic_long_read(&rsp->expedited_done) + static_cast<long>(ULONG_MAX / 8))) {
		synchronize_sched();
		atomic_long_inc(&rsp->expedited_wrap);
		return;
	}

	long firstsnap = atomic64_inc_return(&rsp->expedited_start);
	long snap = firstsnap;
	get_online_cpus();
	WARN_ON_ONCE(!cpu_online(static_cast<unsigned int>(raw_smp_processor_id())));

	int trycount = 0;
	while (try_stop_cpus(cpu_online_mask, synchronize_sched_expedited_cpu_stop, nullptr) == -EAGAIN) {
		put_online_cpus();
		atomic_long_inc(&rsp->expedited_tryfail);
		if (at_or_after(atomic_long_read(&rsp->expedited_done), firstsnap)) {
			atomic_long_inc(&rsp->expedited_workdone1);
			return;
		}
		if (trycount++ < 10) {
			udelay(static_cast<unsigned long>(trycount) * num_online_cpus());
		} else {
			wait_rcu_gp(call_rcu_sched);
			atomic_long_inc(&rsp->expedited_normal);
			return;
		}
		if (at_or_after(atomic_long_read(&rsp->expedited_done), firstsnap)) {
			atomic_long_inc(&rsp->expedited_workdone2);
			return;
		}
		// Callers that took tickets since the first try are covered by
		// this caller's stop too.
		get_online_cpus();
		snap = atomic_long_read(&rsp->expedited_start);
		smp_mb();
	}
	atomic_long_inc(&rsp->expedited_stoppedcpus);

	for (;;) {
		atomic_long_inc(&rsp->expedited_done_tries);
		long s = atomic_long_read(&rsp->expedited_done);
		if (at_or_after(s, snap)) {
			atomic_long_inc(&rsp->expedited_done_lost);
			break;
		}
		if (atomic64_cmpxchg(&rsp->expedited_done, s, snap) == s)
			break;
	}
	atomic_long_inc(&rsp->expedited_done_exit);
	put_online_cpus();
}
EXPORT_SYMBOL_GPL(synchronize_sched_expedited);

extern "C" void synchronize_rcu_expedited(void)
{
	synchronize_sched_expedited();
}
EXPORT_SYMBOL_GPL(synchronize_rcu_expedited);

extern "C" unsigned long get_state_synchronize_rcu(void)
{
	smp_mb();
	return __atomic_load_n(&rcu_sched_state.gpnum, __ATOMIC_ACQUIRE);
}
EXPORT_SYMBOL_GPL(get_state_synchronize_rcu);

extern "C" void cond_synchronize_rcu(unsigned long oldstate)
{
	unsigned long newstate = __atomic_load_n(&rcu_sched_state.completed, __ATOMIC_ACQUIRE);
	if (ULONG_CMP_GE(oldstate, newstate))
		synchronize_sched();
}
EXPORT_SYMBOL_GPL(cond_synchronize_rcu);

extern "C" void do_trace_rcu_torture_read(const char *, struct callback_head *, unsigned long,
					  unsigned long, unsigned long)
{
}
EXPORT_SYMBOL_GPL(do_trace_rcu_torture_read);
