// timerfd: a timer behind an open file. It counts expirations; a read
// returns the count since the last read, and a periodic timer is re-armed
// by that read (or a gettime), not by its expiry.
//
// The alarm clocks (realtime and boot time that wake the system from
// suspend) run on alarm timers, the others on high-resolution timers.
//
// An absolute realtime timer armed with TIMERFD_CANCEL_ON_SET is on
// cancel_list; when the realtime clock is set, it is marked (moffs set to
// the cancel mark) and its readers get -ECANCELED once.
#include <asm/processor.h>
#include <varno/alarmtimer.h>
#include <varno/anon_inodes.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/hrtimer.h>
#include <varno/ktime.h>
#include <varno/lockdep.h>
#include <varno/poll.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/time.h>
#include <uapi/varno/timerfd.h>

#include "eventpoll_rules.h"

namespace {
constexpr int TIMERFD_SHARED_FCNTL_FLAGS = TIMERFD_CLOEXEC | TIMERFD_NONBLOCK;
constexpr int TIMERFD_CREATE_FLAGS = TIMERFD_SHARED_FCNTL_FLAGS;
constexpr int TIMERFD_SETTIME_FLAGS = TIMERFD_ABSTIME | TIMERFD_CANCEL_ON_SET;
static_assert(TIMERFD_CLOEXEC == O_CLOEXEC && TIMERFD_NONBLOCK == O_NONBLOCK);
constexpr ktime_t cancel_mark = timerfd_rules::ktime_max;
} // namespace

struct timerfd_ctx {
	// An alarm timer for the alarm clocks, a high-resolution timer for the
	// others.
	union {
		struct hrtimer tmr;
		struct alarm alarm;
	} t;
	// The interval; 0 for a one-shot timer.
	ktime_t tintv;
	// The monotonic-to-realtime offset when armed, or cancel_mark after a
	// clock set.
	ktime_t moffs;
	// Its lock (interrupts disabled) guards ticks, expired, moffs and the
	// timer.
	wait_queue_head_t wqh;
	u64 ticks;
	int expired;
	int clockid;
	struct callback_head rcu;
	// In cancel_list while might_cancel.
	struct list_head clist;
	bool might_cancel;
};

// Walked under RCU; changed under cancel_lock.
static LIST_HEAD(cancel_list);
static DEFINE_SPINLOCK(cancel_lock);

extern const struct file_operations timerfd_fops;

static bool isalarm(const struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

static void timerfd_triggered(struct timerfd_ctx *ctx)
{
	SpinLockIrqSaveGuard guard(ctx->wqh.lock);
	ctx->expired = 1;
	ctx->ticks++;
	wake_up_locked(&ctx->wqh);
}

static enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
	return HRTIMER_NORESTART;
}

static enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t)
{
	timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
	return ALARMTIMER_NORESTART;
}

// Sets the timer up for the context's clock, unarmed.
static void timerfd_init_timer(struct timerfd_ctx *ctx, enum hrtimer_mode htmode)
{
	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	} else {
		hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
		ctx->t.tmr.function = timerfd_tmrproc;
	}
}

// After the realtime clock was set: every cancel-on-set timer whose offset
// changed is marked and its readers woken.
extern "C" void timerfd_clock_was_set(void)
{
	const ktime_t moffs = ktime_get_monotonic_offset();
	rcu_read_lock();
	struct timerfd_ctx *ctx;
	list_for_each_entry_rcu(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		SpinLockIrqSaveGuard guard(ctx->wqh.lock);
		if (ctx->moffs != moffs) {
			ctx->moffs = cancel_mark;
			ctx->ticks++;
			wake_up_locked(&ctx->wqh);
		}
	}
	rcu_read_unlock();
}

static void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	if (!ctx->might_cancel)
		return;
	ctx->might_cancel = false;
	SpinLockGuard guard(cancel_lock);
	list_del_rcu(&ctx->clist);
}

// Consumes a cancel mark; wqh.lock held.
static bool timerfd_canceled_locked(struct timerfd_ctx *ctx)
{
	lockdep_assert_held(&ctx->wqh.lock);
	if (!ctx->might_cancel || ctx->moffs != cancel_mark)
		return false;
	ctx->moffs = ktime_get_monotonic_offset();
	return true;
}

static void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
	const bool realtime = ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM;
	if (realtime && (flags & TIMERFD_ABSTIME) && (flags & TIMERFD_CANCEL_ON_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			SpinLockGuard guard(cancel_lock);
			list_add_rcu(&ctx->clist, &cancel_list);
		}
	} else {
		timerfd_remove_cancel(ctx);
	}
}

static ktime_t timerfd_get_remaining_locked(struct timerfd_ctx *ctx)
{
	lockdep_assert_held(&ctx->wqh.lock);
	const ktime_t remaining =
		isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm) : hrtimer_expires_remaining(&ctx->t.tmr);
	return remaining < 0 ? 0 : remaining;
}

// Forwards an expired periodic timer past now and restarts it: the
// intervals skipped beyond the one already counted. wqh.lock held.
static u64 timerfd_rearm_locked(struct timerfd_ctx *ctx)
{
	lockdep_assert_held(&ctx->wqh.lock);
	if (isalarm(ctx)) {
		const u64 overruns = alarm_forward_now(&ctx->t.alarm, ctx->tintv) - 1;
		alarm_restart(&ctx->t.alarm);
		return overruns;
	}
	const u64 overruns = hrtimer_forward_now(&ctx->t.tmr, ctx->tintv) - 1;
	hrtimer_restart(&ctx->t.tmr);
	return overruns;
}

// Arms the timer with a new value (disarmed for 0); wqh.lock held and the
// timer stopped.
static int timerfd_setup_locked(struct timerfd_ctx *ctx, int flags, const struct itimerspec *ktmr)
{
	lockdep_assert_held(&ctx->wqh.lock);
	const enum hrtimer_mode htmode = (flags & TIMERFD_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	const ktime_t texp = timerfd_rules::timespec_to_ns(ktmr->it_value.tv_sec, ktmr->it_value.tv_nsec);
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timerfd_rules::timespec_to_ns(ktmr->it_interval.tv_sec, ktmr->it_interval.tv_nsec);
	timerfd_init_timer(ctx, htmode);
	if (!isalarm(ctx))
		hrtimer_set_expires(&ctx->t.tmr, texp);
	if (texp != 0) {
		if (!isalarm(ctx))
			hrtimer_start(&ctx->t.tmr, texp, htmode);
		else if (flags & TIMERFD_ABSTIME)
			alarm_start(&ctx->t.alarm, texp);
		else
			alarm_start_relative(&ctx->t.alarm, texp);
		// The clock was set since the last read: report it, the timer
		// stays armed.
		if (timerfd_canceled_locked(ctx))
			return -ECANCELED;
	}
	return 0;
}

static void timerfd_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct timerfd_ctx, rcu));
}

static int timerfd_release(struct inode *, struct file *file)
{
	auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	timerfd_remove_cancel(ctx);
	if (isalarm(ctx))
		alarm_cancel(&ctx->t.alarm);
	else
		hrtimer_cancel(&ctx->t.tmr);
	// timerfd_clock_was_set may still be looking at it.
	call_rcu(&ctx->rcu, timerfd_free_rcu);
	return 0;
}

static unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	poll_wait(file, &ctx->wqh, wait);
	SpinLockIrqSaveGuard guard(ctx->wqh.lock);
	return ctx->ticks ? POLLIN : 0;
}

static ssize_t timerfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	if (count < sizeof(u64))
		return -EINVAL;
	auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	ssize_t res;
	u64 ticks = 0;
	{
		// The locked wait drops the lock across each sleep and retakes
		// it the same way.
		SpinLockIrqGuard guard(ctx->wqh.lock);
		if (file->f_flags & O_NONBLOCK)
			res = -EAGAIN;
		else
			res = wait_event_interruptible_locked_irq(ctx->wqh, ctx->ticks != 0);
		if (timerfd_canceled_locked(ctx)) {
			ctx->ticks = 0;
			ctx->expired = 0;
			res = -ECANCELED;
		}
		if (ctx->ticks) {
			ticks = ctx->ticks;
			if (ctx->expired && ctx->tintv)
				ticks += timerfd_rearm_locked(ctx);
			ctx->expired = 0;
			ctx->ticks = 0;
		}
	}
	if (ticks)
		res = put_user(ticks, reinterpret_cast<u64 __user *>(buf)) ? -EFAULT : static_cast<ssize_t>(sizeof(ticks));
	return res;
}

const struct file_operations timerfd_fops = {
	.llseek = noop_llseek,
	.read = timerfd_read,
	.poll = timerfd_poll,
	.release = timerfd_release,
};

extern "C" long sys_timerfd_create(int clockid, int flags)
{
	if ((flags & ~TIMERFD_CREATE_FLAGS) || !timerfd_rules::clockid_valid(clockid))
		return -EINVAL;
	auto *ctx = static_cast<struct timerfd_ctx *>(kzalloc(sizeof(struct timerfd_ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	INIT_LIST_HEAD(&ctx->clist);
	ctx->clockid = clockid;
	timerfd_init_timer(ctx, HRTIMER_MODE_ABS);
	ctx->moffs = ktime_get_monotonic_offset();
	const int ufd =
		anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TIMERFD_SHARED_FCNTL_FLAGS));
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

// The timerfd of a descriptor, with the reference held in *f: 0, -EBADF,
// or -EINVAL for another kind of file.
static int timerfd_fget(int fd, struct fd *p)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &timerfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	*p = f;
	return 0;
}

static int do_timerfd_settime(int ufd, int flags, const struct itimerspec *new_value, struct itimerspec *old)
{
	if ((flags & ~TIMERFD_SETTIME_FLAGS) ||
	    !timerfd_rules::timespec_valid(new_value->it_value.tv_sec, new_value->it_value.tv_nsec) ||
	    !timerfd_rules::timespec_valid(new_value->it_interval.tv_sec, new_value->it_interval.tv_nsec))
		return -EINVAL;
	struct fd f;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	auto *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);
	timerfd_setup_cancel(ctx, flags);

	for (;;) {
		{
			SpinLockIrqGuard guard(ctx->wqh.lock);
			// A running callback takes this lock: wait for it outside.
			const int stopped = isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm)
							 : hrtimer_try_to_cancel(&ctx->t.tmr);
			if (stopped >= 0) {
				// The old value reports the next expiry of a
				// periodic timer that already fired.
				if (ctx->expired && ctx->tintv) {
					if (isalarm(ctx))
						alarm_forward_now(&ctx->t.alarm, ctx->tintv);
					else
						hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
				}
				old->it_value = ktime_to_timespec(timerfd_get_remaining_locked(ctx));
				old->it_interval = ktime_to_timespec(ctx->tintv);
				ret = timerfd_setup_locked(ctx, flags, new_value);
				break;
			}
		}
		cpu_relax();
	}
	fdput(f);
	return ret;
}

static int do_timerfd_gettime(int ufd, struct itimerspec *t)
{
	struct fd f;
	const int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	auto *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);
	{
		SpinLockIrqGuard guard(ctx->wqh.lock);
		if (ctx->expired && ctx->tintv) {
			ctx->expired = 0;
			ctx->ticks += timerfd_rearm_locked(ctx);
		}
		t->it_value = ktime_to_timespec(timerfd_get_remaining_locked(ctx));
		t->it_interval = ktime_to_timespec(ctx->tintv);
	}
	fdput(f);
	return 0;
}

extern "C" long sys_timerfd_settime(int ufd, int flags, const struct itimerspec __user *utmr,
				    struct itimerspec __user *otmr)
{
	struct itimerspec new_value, old;
	if (copy_from_user(&new_value, utmr, sizeof(new_value)))
		return -EFAULT;
	const int ret = do_timerfd_settime(ufd, flags, &new_value, &old);
	if (ret)
		return ret;
	if (otmr && copy_to_user(otmr, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

extern "C" long sys_timerfd_gettime(int ufd, struct itimerspec __user *otmr)
{
	struct itimerspec kotmr;
	const int ret = do_timerfd_gettime(ufd, &kotmr);
	if (ret)
		return ret;
	return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}
