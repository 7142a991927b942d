// Helpers shared by the in-kernel tests of the sleeping primitives.
#pragma once

#include <varno/completion.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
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

} // namespace sync_ktest
