// Completions.
#include <varno/completion.h>
#include <varno/export.h>
#include <varno/sched.h>

extern "C" void complete(struct completion *x)
{
	SpinLockIrqSaveGuard guard(x->wait.lock);
	x->done++;
	__wake_up_locked(&x->wait, TASK_NORMAL, 1);
}
EXPORT_SYMBOL(complete);

extern "C" void complete_all(struct completion *x)
{
	SpinLockIrqSaveGuard guard(x->wait.lock);
	x->done += 0x7fffffffU;
	__wake_up_locked(&x->wait, TASK_NORMAL, 0);
}
EXPORT_SYMBOL(complete_all);

// The uninterruptible wait without a time limit. (The interruptible,
// killable and timed forms come with signals and timers.)
extern "C" void wait_for_completion(struct completion *x)
{
	_cond_resched();
	spin_lock_irq(&x->wait.lock);
	if (!x->done) {
		wait_queue_t wait = {WQ_FLAG_EXCLUSIVE, current, default_wake_function, {}};
		__add_wait_queue_tail(&x->wait, &wait);
		do {
			__set_current_state(TASK_UNINTERRUPTIBLE);
			spin_unlock_irq(&x->wait.lock);
			schedule();
			spin_lock_irq(&x->wait.lock);
		} while (!x->done);
		__remove_wait_queue(&x->wait, &wait);
	}
	x->done--;
	spin_unlock_irq(&x->wait.lock);
}
EXPORT_SYMBOL(wait_for_completion);

// Present form: no signal can be queued and no timer can wake a sleeper
// yet, so these waits end only by completion.
extern "C" int wait_for_completion_interruptible(struct completion *x)
{
	wait_for_completion(x);
	return 0;
}
EXPORT_SYMBOL(wait_for_completion_interruptible);

extern "C" long wait_for_completion_interruptible_timeout(struct completion *x,
							  unsigned long timeout)
{
	wait_for_completion(x);
	return timeout ? static_cast<long>(timeout) : 1;
}
EXPORT_SYMBOL(wait_for_completion_interruptible_timeout);

extern "C" bool try_wait_for_completion(struct completion *x)
{
	SpinLockIrqSaveGuard guard(x->wait.lock);
	if (!x->done)
		return false;
	x->done--;
	return true;
}
EXPORT_SYMBOL(try_wait_for_completion);

extern "C" bool completion_done(struct completion *x)
{
	SpinLockIrqSaveGuard guard(x->wait.lock);
	return x->done != 0;
}
EXPORT_SYMBOL(completion_done);
