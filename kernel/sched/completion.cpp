// Completions: a count of done events on top of a wait queue, whose lock
// also guards the count.
//
// Every waiter queues one exclusive entry at the tail, so complete() wakes
// the waiters first come, first served, one per completion.
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/sched.h>

namespace {

// complete_all's addition: so large that every later wait returns at once.
constexpr unsigned int COMPLETE_ALL_DONE = 0x7fffffffU;

using SleepFn = long (*)(long);

// The common wait. Returns the timeout left (at least 1 when a completion
// was consumed), 0 after a time-out, -ERESTARTSYS after a signal.
long do_wait_for_common(struct completion *x, SleepFn sleep, long timeout, int state)
{
	might_sleep();
	_cond_resched();
	// Interrupts are enabled whenever a task may sleep: the irq (not
	// irqsave) forms are right here, and the lock is dropped around the
	// sleep.
	SpinLockIrqGuard guard(x->wait.lock);
	if (!x->done) {
		wait_queue_t wait;
		init_waitqueue_entry(&wait, current);
		__add_wait_queue_exclusive(&x->wait, &wait);
		do {
			if (signal_pending_state(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			// A wait that starts with no time left does not sleep.
			if (!timeout)
				break;
			// A plain store: complete() takes the same lock
			// before it looks at the state.
			__set_current_state(state);
			timeout = guard.call_unlocked([&] { return sleep(timeout); });
		} while (!x->done && timeout);
		__remove_wait_queue(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	x->done--;
	// The completion came as the time ran out: it still counts.
	return timeout ?: 1;
}

long schedule_timeout_fn(long timeout)
{
	return schedule_timeout(timeout);
}

long io_schedule_timeout_fn(long timeout)
{
	return io_schedule_timeout(timeout);
}

// The waits without a time limit turn every result but a signal into 0.
int untimed_result(long ret)
{
	return ret == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

} // namespace

extern "C" {

void complete(struct completion *x)
{
	SpinLockIrqSaveGuard guard(x->wait.lock);
	x->done++;
	__wake_up_locked(&x->wait, TASK_NORMAL, 1);
}
EXPORT_SYMBOL(complete);

void complete_all(struct completion *x)
{
	SpinLockIrqSaveGuard guard(x->wait.lock);
	x->done += COMPLETE_ALL_DONE;
	__wake_up_locked(&x->wait, TASK_NORMAL, 0);
}
EXPORT_SYMBOL(complete_all);

void wait_for_completion(struct completion *x)
{
	do_wait_for_common(x, schedule_timeout_fn, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion);

void wait_for_completion_io(struct completion *x)
{
	do_wait_for_common(x, io_schedule_timeout_fn, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_io);

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return static_cast<unsigned long>(
		do_wait_for_common(x, schedule_timeout_fn, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}
EXPORT_SYMBOL(wait_for_completion_timeout);

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return static_cast<unsigned long>(
		do_wait_for_common(x, io_schedule_timeout_fn, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}
EXPORT_SYMBOL(wait_for_completion_io_timeout);

int wait_for_completion_interruptible(struct completion *x)
{
	return untimed_result(
		do_wait_for_common(x, schedule_timeout_fn, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE));
}
EXPORT_SYMBOL(wait_for_completion_interruptible);

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return do_wait_for_common(x, schedule_timeout_fn, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_interruptible_timeout);

int wait_for_completion_killable(struct completion *x)
{
	return untimed_result(do_wait_for_common(x, schedule_timeout_fn, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE));
}
EXPORT_SYMBOL(wait_for_completion_killable);

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return do_wait_for_common(x, schedule_timeout_fn, static_cast<long>(timeout), TASK_KILLABLE);
}
EXPORT_SYMBOL(wait_for_completion_killable_timeout);

bool try_wait_for_completion(struct completion *x)
{
	SpinLockIrqSaveGuard guard(x->wait.lock);
	if (!x->done)
		return false;
	x->done--;
	return true;
}
EXPORT_SYMBOL(try_wait_for_completion);

bool completion_done(struct completion *x)
{
	SpinLockIrqSaveGuard guard(x->wait.lock);
	return x->done != 0;
}
EXPORT_SYMBOL(completion_done);

} // extern "C"
