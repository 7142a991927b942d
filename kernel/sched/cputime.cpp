// CPU-time accounting: every tick charges one whole tick to what the
// processor was doing (user, system, interrupt, softirq, idle), to the
// current task and, while its group's CPU-time totals are kept, to its
// group. Reports rescale the sampled user/system split to the precise run
// time the scheduler measures.
#include <asm/paravirt.h>
#include <varno/jump_label.h>
#include <varno/time.h>
#include <varno/tsacct_kern.h>
#include <varno/kernel_stat.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>

#include "cputime_scale.h"
#include "sched.h"

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

// The task's flag for running a virtual CPU: its ticks are guest time.
constexpr unsigned int PF_VCPU_FLAG = 0x10;

namespace {

// The group's running totals, while something samples them. An exiting
// task that has lost its signal handlers charges nothing more.
struct thread_group_cputimer *group_cputimer(struct task_struct *p)
{
	return group_cputimer_running(p) ? &p->signal->cputimer : nullptr;
}

void account_group_user_time(struct task_struct *p, u64 cputime)
{
	if (struct thread_group_cputimer *cputimer = group_cputimer(p)) {
		RawSpinLockGuard guard(cputimer->lock);
		cputimer->cputime.utime += cputime;
	}
}

void account_group_system_time(struct task_struct *p, u64 cputime)
{
	if (struct thread_group_cputimer *cputimer = group_cputimer(p)) {
		RawSpinLockGuard guard(cputimer->lock);
		cputimer->cputime.stime += cputime;
	}
}

// This processor's figures and those of p's CPU-accounting groups.
void task_group_account_field(struct task_struct *p, enum cpu_usage_stat index, u64 tmp)
{
	kcpustat_this_cpu->cpustat[index] += tmp;
	cpuacct_account_field(p, index, tmp);
}

void account_guest_time(struct task_struct *p, u64 cputime, u64 cputime_scaled)
{
	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	p->gtime += cputime;
	u64 *cpustat = kcpustat_this_cpu->cpustat;
	if (task_nice(p) > 0) {
		cpustat[CPUTIME_NICE] += cputime;
		cpustat[CPUTIME_GUEST_NICE] += cputime;
	} else {
		cpustat[CPUTIME_USER] += cputime;
		cpustat[CPUTIME_GUEST] += cputime;
	}
}

// Charges the whole jiffies the steal clock has gained on this processor
// since they were last charged; the remainder waits for later ticks. The
// count of jiffies charged.
unsigned long steal_account_process_tick()
{
	if (!static_key_false(&paravirt_steal_enabled))
		return 0;
	struct rq *rq = this_rq();
	u64 steal = paravirt_steal_clock(smp_processor_id()) - rq->prev_steal_time;
	// A clock read behind what was charged is taken as nothing stolen:
	// as an unsigned count it would charge centuries.
	if (static_cast<s64>(steal) <= 0)
		return 0;
	u64 ticks = steal / static_cast<u64>(TICK_NSEC);
	rq->prev_steal_time += ticks * static_cast<u64>(TICK_NSEC);
	account_steal_time(ticks);
	return static_cast<unsigned long>(ticks);
}

void cputime_adjust(struct task_cputime *curr, struct cputime *prev, u64 *ut, u64 *st)
{
	cputime_adjust_values(curr->utime, curr->stime, curr->sum_exec_runtime, &prev->utime, &prev->stime);
	*ut = prev->utime;
	*st = prev->stime;
}

} // namespace

extern "C" {

void account_group_exec_runtime(struct task_struct *tsk, u64 ns)
{
	if (struct thread_group_cputimer *cputimer = group_cputimer(tsk)) {
		RawSpinLockGuard guard(cputimer->lock);
		cputimer->cputime.sum_exec_runtime += ns;
	}
}

void account_user_time(struct task_struct *p, u64 cputime, u64 cputime_scaled)
{
	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	task_group_account_field(p, task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, cputime);
	acct_account_cputime(p);
}

void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime, u64 cputime_scaled)
{
	if ((p->flags & PF_VCPU_FLAG) && (irq_count() - hardirq_offset == 0)) {
		account_guest_time(p, cputime, cputime_scaled);
		return;
	}
	enum cpu_usage_stat index;
	if (hardirq_count() - hardirq_offset)
		index = CPUTIME_IRQ;
	else if (preempt_count() & SOFTIRQ_OFFSET)
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	p->stime += cputime;
	p->stimescaled += cputime_scaled;
	account_group_system_time(p, cputime);
	task_group_account_field(p, index, cputime);
	acct_account_cputime(p);
}

void account_steal_time(u64 cputime)
{
	kcpustat_this_cpu->cpustat[CPUTIME_STEAL] += cputime;
}

void account_idle_time(u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;
	if (nr_iowait_cpu(smp_processor_id()) > 0)
		cpustat[CPUTIME_IOWAIT] += cputime;
	else
		cpustat[CPUTIME_IDLE] += cputime;
}

void account_steal_ticks(unsigned long ticks)
{
	account_steal_time(ticks);
}

void account_idle_ticks(unsigned long ticks)
{
	account_idle_time(ticks);
}

// One tick for the current task p. A tick after which the hypervisor has
// stolen a jiffy or more is charged as stolen and as nothing else.
void account_process_tick(struct task_struct *p, int user_tick)
{
	if (steal_account_process_tick())
		return;
	if (user_tick)
		account_user_time(p, 1, 1);
	else if (is_idle_task(p) && irq_count() == HARDIRQ_OFFSET)
		account_idle_time(1);
	else
		account_system_time(p, HARDIRQ_OFFSET, 1, 1);
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	times->utime = sig->utime;
	times->stime = sig->stime;
	times->sum_exec_runtime = sig->sum_sched_runtime;
	rcu_read_lock();
	if (pid_alive(tsk)) {
		struct task_struct *t;
		for_each_thread(tsk, t) {
			times->utime += t->utime;
			times->stime += t->stime;
			times->sum_exec_runtime += task_sched_runtime(t);
		}
	}
	rcu_read_unlock();
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime = {p->utime, p->stime, p->se.sum_exec_runtime};
	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime;
	thread_group_cputime(p, &cputime);
	cputime_adjust(&cputime, &p->signal->prev_cputime, ut, st);
}

} // extern "C"
