// Helpers of the in-kernel tests' threads: a body run in a process of its
// own, another processor to run on, a thread watched until it is dead,
// the last wait of a thread the test stops, and a guard that keeps the
// test on one processor.
#pragma once

#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/timer.h>

struct ktest;

extern "C" {
// Runs fn(kt, arg) in a new kernel thread that is a process of its own (its
// own signal actions and limits), with the kernel's address limit when
// kernel_addresses is set, waits for it to finish and reaps it.
void ktest_run_in_process(struct ktest *kt, void (*fn)(struct ktest *, void *), void *arg = nullptr,
			  bool kernel_addresses = false);
}

// The first online processor other than `self`, or -1 when it is alone.
inline int ktest_other_online_cpu(int self = raw_smp_processor_id())
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (static_cast<int>(cpu) != self)
			return static_cast<int>(cpu);
	}
	return -1;
}

// The highest-numbered online processor: the one a hot-plug test takes
// down when it needs another one than the boot processor.
inline unsigned int ktest_last_online_cpu()
{
	unsigned int last = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

// A kernel thread on fn(arg), bound to cpu and started, with a reference
// the caller drops (put_task_struct) after stopping it; an error pointer
// when it could not be made.
inline struct task_struct *ktest_start_bound_thread(int (*fn)(void *), void *arg, const char *name,
						    unsigned int cpu)
{
	struct task_struct *t = kthread_create(fn, arg, "%s", name);
	if (IS_ERR(t))
		return t;
	get_task_struct(t);
	kthread_bind(t, cpu);
	wake_up_process(t);
	return t;
}

// The task of `pid` with a reference held, so that it can be watched
// after it has died and been reaped; put_task_struct when done.
inline struct task_struct *ktest_get_task(long pid)
{
	RcuReadGuard guard;
	struct task_struct *t = find_task_by_pid_ns(static_cast<int>(pid), &init_pid_ns);
	if (t)
		get_task_struct(t);
	return t;
}

// Lets other tasks run until t (held by ktest_get_task) is dead.
inline void ktest_wait_dead(struct task_struct *t)
{
	while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_DEAD)
		schedule();
}

// Polls a state another task, a timer or a work item brings about; the
// check is the wait, the tick between two looks only lets the others run.
template <typename Cond>
void ktest_wait_until(Cond cond)
{
	while (!cond())
		schedule_timeout_uninterruptible(1);
}

inline void ktest_sleep_until_stopped()
{
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
}

// Holds the running task to one processor (by default the one it runs on)
// for the guard's scope, and gives back its own mask at the end: for tests
// that read per-processor state, or a processor's own counters, across
// sleeps and moves.
class KtestStayOnProcessor {
public:
	[[nodiscard]] KtestStayOnProcessor() : KtestStayOnProcessor(static_cast<unsigned int>(raw_smp_processor_id())) {}
	[[nodiscard]] explicit KtestStayOnProcessor(unsigned int cpu) : cpu_(cpu)
	{
		cpumask_copy(&saved_, &current->cpus_allowed);
		pinned_ = set_cpus_allowed_ptr(current, cpumask_of(cpu_)) == 0;
	}
	~KtestStayOnProcessor() { set_cpus_allowed_ptr(current, &saved_); }
	KtestStayOnProcessor(const KtestStayOnProcessor &) = delete;
	KtestStayOnProcessor &operator=(const KtestStayOnProcessor &) = delete;
	unsigned int cpu() const { return cpu_; }
	bool pinned() const { return pinned_; }

private:
	unsigned int cpu_;
	struct cpumask saved_;
	bool pinned_;
};
