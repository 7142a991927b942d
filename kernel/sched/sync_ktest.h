// Helpers shared by the in-kernel tests of the sleeping primitives.
#pragma once

#include <varno/completion.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>

namespace sync_ktest {

// The tasks queued on a sleeping lock's wait list, counted under the lock
// that guards the list.
inline int count_waiters(raw_spinlock_t &lock, struct list_head &wait_list)
{
	RawSpinLockIrqSaveGuard guard(lock);
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, &wait_list)
		n++;
	return n;
}

// Makes a signal pending for the current task for the guard's scope, as
// a sender would: the number in the pending set, TIF_SIGPENDING set.
class PendingSignal {
public:
	[[nodiscard]] explicit PendingSignal(int sig) : sig_(sig)
	{
		sigaddset(&current->pending.signal, sig_);
		set_ti_thread_flag(task_thread_info(current), TIF_SIGPENDING);
	}
	~PendingSignal()
	{
		sigdelset(&current->pending.signal, sig_);
		clear_ti_thread_flag(task_thread_info(current), TIF_SIGPENDING);
	}
	PendingSignal(const PendingSignal &) = delete;
	PendingSignal &operator=(const PendingSignal &) = delete;

private:
	int sig_;
};

struct SpawnedThread {
	int (*fn)(void *);
	void *arg;
};

// A kernel thread ends by exiting; it has no user program to return to.
inline int spawned_thread(void *p)
{
	SpawnedThread t = *static_cast<SpawnedThread *>(p);
	kfree(p);
	do_exit(t.fn(t.arg));
}

// Starts a kernel thread running fn(arg); true when it was created.
inline bool spawn(int (*fn)(void *), void *arg)
{
	auto *t = static_cast<SpawnedThread *>(kmalloc(sizeof(SpawnedThread), GFP_KERNEL));
	if (!t)
		return false;
	*t = {fn, arg};
	if (kernel_thread(spawned_thread, t, 0) > 0)
		return true;
	kfree(t);
	return false;
}

// Gives the processor to the other runnable tasks until done() holds, for
// at most `ticks` clock ticks (generous: emulation is slow and uneven);
// returns done()'s last value. Counted in ticks, not in yields: the fair
// class may hand the processor straight back until a tick has charged
// this task its time.
template <typename Done>
bool yield_until(Done &&done, unsigned long ticks = 10 * HZ)
{
	const unsigned long end = jiffies + ticks;
	while (!done()) {
		if (time_after(jiffies, end))
			return done();
		yield();
	}
	return true;
}

// Lets the other runnable tasks run for a few ticks.
inline void let_others_run(unsigned long ticks = 5)
{
	const unsigned long end = jiffies + ticks;
	while (!time_after(jiffies, end))
		yield();
}

// A thread that sleeps until told to wake, then notes the processor it
// woke on and waits to be stopped.
struct sleeper {
	int cpu_after_wake;
	int asleep;
	int wake;
};

inline int sleep_then_report(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&s->wake, __ATOMIC_ACQUIRE))
			break;
		__atomic_store_n(&s->asleep, 1, __ATOMIC_RELEASE);
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	__atomic_store_n(&s->cpu_after_wake, raw_smp_processor_id(), __ATOMIC_RELEASE);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}


// The highest processor of mask other than 0, or -1: the one a hotplug
// test takes down.
inline int pick_victim(const struct cpumask *mask)
{
	int victim = -1;
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		if (cpu != 0)
			victim = static_cast<int>(cpu);
	}
	return victim;
}

// The attributes that make a task a deadline task of runtime in each
// period, its deadline the period's end (ns).
inline struct sched_attr deadline_attr(u64 runtime, u64 period)
{
	struct sched_attr attr = {};
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_runtime = runtime;
	attr.sched_deadline = period;
	attr.sched_period = period;
	return attr;
}

} // namespace sync_ktest
