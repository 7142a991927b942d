// POSIX clocks and timers: the clock table, the clock system calls
// (clock_gettime, clock_settime, clock_getres, clock_adjtime,
// clock_nanosleep) and the per-process timers (timer_create,
// timer_settime, timer_gettime, timer_getoverrun, timer_delete).
//
// Each clock id 0-15 is served by a k_clock table of operations; negative
// ids are CPU-time clocks (or file-descriptor clocks, which this system
// does not serve yet). The table is filled at the device initcall level and
// only read afterwards.
//
// A timer belongs to its thread group and is found by (group, id) in a
// global hash read under RCU; it reports expiry by queueing a signal-queue
// entry allocated at creation. A periodic timer whose signal is queued
// waits: signal delivery re-arms it (do_schedule_next_timer), and expiries
// missed meanwhile are counted as overruns.
#include <asm/thread_info.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/posix-clock.h>
#include <varno/posix-timers.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/restart_block.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>
#include <varno/uaccess.h>

#include "posix-timers_internal.h"

namespace {

// Written by posix_timers_register_clock at start-up, read-only after.
constinit struct k_clock posix_clocks[MAX_CLOCKS];

int posix_clock_realtime_get(clockid_t, struct timespec *tp)
{
	getnstimeofday(tp);
	return 0;
}

int posix_clock_realtime_set(const clockid_t, const struct timespec *tp)
{
	return do_sys_settimeofday(tp, nullptr);
}

int posix_clock_realtime_adj(const clockid_t, struct timex *t)
{
	return do_adjtimex(t);
}

int posix_ktime_get_ts(clockid_t, struct timespec *tp)
{
	ktime_get_ts(tp);
	return 0;
}

int posix_get_monotonic_raw(clockid_t, struct timespec *tp)
{
	getrawmonotonic(tp);
	return 0;
}

int posix_get_realtime_coarse(clockid_t, struct timespec *tp)
{
	*tp = current_kernel_time();
	return 0;
}

int posix_get_monotonic_coarse(clockid_t, struct timespec *tp)
{
	get_monotonic_coarse(tp);
	return 0;
}

// The coarse clocks advance by whole ticks.
int posix_get_coarse_res(const clockid_t, struct timespec *tp)
{
	*tp = ktime_to_timespec(TICK_NSEC);
	return 0;
}

int posix_get_boottime(const clockid_t, struct timespec *tp)
{
	get_monotonic_boottime(tp);
	return 0;
}

int posix_get_tai(clockid_t, struct timespec *tp)
{
	timekeeping_clocktai(tp);
	return 0;
}

int common_nsleep(const clockid_t which_clock, int flags, struct timespec *tsave, struct timespec __user *rmtp)
{
	return static_cast<int>(hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
						  which_clock));
}

int common_timer_create(struct k_itimer *new_timer);
int common_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting);
int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
		     struct itimerspec *old_setting);
int common_timer_del(struct k_itimer *timer);

// The hrtimer-clock entries differ only in how they read and what they
// allow; build them from one template.
constexpr struct k_clock hrtimer_clock(int (*get)(clockid_t, struct timespec *), bool sleeps)
{
	struct k_clock k = {};
	k.clock_getres = hrtimer_get_res;
	k.clock_get = get;
	if (sleeps) {
		k.timer_create = common_timer_create;
		k.nsleep = common_nsleep;
		k.nsleep_restart = hrtimer_nanosleep_restart;
		k.timer_set = common_timer_set;
		k.timer_del = common_timer_del;
		k.timer_get = common_timer_get;
	}
	return k;
}

// --------------------------------------------------------------- timers

constexpr int TIMER_RETRY = 1;
constexpr int IT_ID_SET = 1;
constexpr int IT_ID_NOT_SET = 0;

constinit struct kmem_cache *posix_timers_cache;
constexpr unsigned int POSIX_TIMERS_HASH_BITS = 9;
// Writers under hash_lock; readers under RCU.
constinit struct hlist_head posix_timers_hashtable[1U << POSIX_TIMERS_HASH_BITS];
constinit DEFINE_SPINLOCK(hash_lock);

unsigned int timer_hash(struct signal_struct *sig, unsigned int nr)
{
	u64 v = reinterpret_cast<unsigned long>(sig);
	u32 key = (static_cast<u32>(v) ^ static_cast<u32>(v >> 32)) ^ nr;
	return (key * 0x9e370001U) >> (32 - POSIX_TIMERS_HASH_BITS);
}

inline int notify_kind(const struct k_itimer *timr)
{
	return timr->it_sigev_notify & ~SIGEV_THREAD_ID;
}

struct k_itimer *__posix_timers_find(struct hlist_head *head, struct signal_struct *sig, __kernel_timer_t id)
{
	struct k_itimer *timer;
	hlist_for_each_entry_rcu(timer, head, t_hash) {
		if (timer->it_signal == sig && timer->it_id == id)
			return timer;
	}
	return nullptr;
}

struct k_itimer *posix_timer_by_id(__kernel_timer_t id)
{
	struct signal_struct *sig = current->signal;
	return __posix_timers_find(&posix_timers_hashtable[timer_hash(sig, static_cast<unsigned int>(id))], sig, id);
}

// Hands out the group's next free id and hashes the timer under it.
int posix_timer_add(struct k_itimer *timer)
{
	struct signal_struct *sig = current->signal;
	SpinLockGuard guard(hash_lock);
	int first_free_id = sig->posix_timer_id;
	do {
		int id = sig->posix_timer_id;
		struct hlist_head *head = &posix_timers_hashtable[timer_hash(sig, static_cast<unsigned int>(id))];
		sig->posix_timer_id = id == INT_MAX ? 0 : id + 1;
		if (!__posix_timers_find(head, sig, id)) {
			hlist_add_head_rcu(&timer->t_hash, head);
			return id;
		}
	} while (sig->posix_timer_id != first_free_id);
	return -EAGAIN;
}

struct k_itimer *alloc_posix_timer(void)
{
	auto *tmr = static_cast<struct k_itimer *>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
	if (!tmr)
		return nullptr;
	tmr->sigq = sigqueue_alloc();
	if (!tmr->sigq) {
		kmem_cache_free(posix_timers_cache, tmr);
		return nullptr;
	}
	memset(&tmr->sigq->info, 0, sizeof(tmr->sigq->info));
	return tmr;
}

void k_itimer_rcu_free(struct callback_head *head)
{
	struct k_itimer *tmr = container_of(head, struct k_itimer, it.rcu);
	kmem_cache_free(posix_timers_cache, tmr);
}

void release_posix_timer(struct k_itimer *tmr, int it_id_set)
{
	if (it_id_set) {
		SpinLockIrqSaveGuard guard(hash_lock);
		hlist_del_rcu(&tmr->t_hash);
	}
	put_pid(tmr->it_pid);
	// A still queued signal keeps its entry until it is taken.
	if (tmr->sigq)
		sigqueue_free(tmr->sigq);
	// Lookups run under RCU.
	call_rcu(&tmr->it.rcu, k_itimer_rcu_free);
}

// A timer being created: released at scope exit unless release() says it
// was published; whether its id is in the hash decides what undoing takes.
class NewTimerGuard {
public:
	explicit NewTimerGuard(struct k_itimer *tmr) : tmr_(tmr) {}
	~NewTimerGuard()
	{
		if (tmr_)
			release_posix_timer(tmr_, it_id_set_);
	}
	NewTimerGuard(const NewTimerGuard &) = delete;
	NewTimerGuard &operator=(const NewTimerGuard &) = delete;

	void id_set() { it_id_set_ = IT_ID_SET; }
	void release() { tmr_ = nullptr; }

private:
	struct k_itimer *tmr_;
	int it_id_set_ = IT_ID_NOT_SET;
};

// The signal target named by a sigevent, or null when the sigevent is
// not acceptable. Under RCU.
struct pid *good_sigevent(const sigevent_t *event)
{
	struct task_struct *rtn = current->group_leader;
	int kind = event->sigev_notify & ~SIGEV_THREAD_ID;
	if (event->sigev_notify & SIGEV_THREAD_ID) {
		rtn = find_task_by_vpid(event->_sigev_un._tid);
		if (!rtn || !same_thread_group(rtn, current) || kind != SIGEV_SIGNAL)
			return nullptr;
	}
	if (kind != SIGEV_NONE && (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX))
		return nullptr;
	return task_pid(rtn);
}

// Finds the caller's timer by id and locks it; null when there is none.
struct k_itimer *lock_timer(__kernel_timer_t timer_id, unsigned long *flags)
{
	if (timer_id < 0)
		return nullptr;
	RcuReadGuard rcu;
	struct k_itimer *timr = posix_timer_by_id(timer_id);
	if (timr) {
		spin_lock_irqsave(&timr->it_lock, *flags);
		if (timr->it_signal == current->signal)
			return timr;
		spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	return nullptr;
}

inline void unlock_timer(struct k_itimer *timr, unsigned long flags)
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

// The hrtimer-based timers of the clocks 0, 1, 7 and 11.

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	SpinLockIrqSaveGuard guard(timr->it_lock);
	int si_private = 0;
	if (timr->it.real.interval != 0)
		si_private = ++timr->it_requeue_pending;
	if (posix_timer_event(timr, si_private) && timr->it.real.interval != 0) {
		// Ignored, so no delivery re-arms it: do it here, at most
		// once a tick, so that a fast ignored timer cannot hog the
		// processor.
		ktime_t now = timer->base->get_time();
		if (timr->it.real.interval < TICK_NSEC)
			now = ktime_add_safe(now, TICK_NSEC);
		timr->it_overrun = overrun_add(timr->it_overrun, hrtimer_forward(timer, now, timr->it.real.interval));
		ret = HRTIMER_RESTART;
		++timr->it_requeue_pending;
	}
	return ret;
}

int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

int common_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
	struct hrtimer *timer = &timr->it.real.timer;
	memset(cur_setting, 0, sizeof(*cur_setting));
	ktime_t iv = timr->it.real.interval;
	if (iv) {
		cur_setting->it_interval = ktime_to_timespec(iv);
	} else if (!hrtimer_active(timer) && notify_kind(timr) != SIGEV_NONE) {
		// A one-shot timer that fired.
		return 0;
	}
	ktime_t now = timer->base->get_time();
	// A periodic timer waiting for its signal to be taken (or one that
	// signals nothing) is moved forward first.
	if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || notify_kind(timr) == SIGEV_NONE))
		timr->it_overrun = overrun_add(timr->it_overrun, hrtimer_forward(timer, now, iv));
	ktime_t remaining = hrtimer_get_expires(timer) - now;
	if (remaining <= 0) {
		// Due but not yet fired: never report it as disarmed.
		if (notify_kind(timr) != SIGEV_NONE)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ktime_to_timespec(remaining);
	}
	return 0;
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
		     struct itimerspec *old_setting)
{
	struct hrtimer *timer = &timr->it.real.timer;
	if (old_setting)
		common_timer_get(timr, old_setting);
	timr->it.real.interval = 0;
	if (hrtimer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;
	// A new generation: a queued signal of the old setting re-arms
	// nothing.
	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timr->it_overrun_last = 0;
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) {
		// A timer that signals nothing is read from its stored expiry
		// alone: the old one must not keep counting down once disarmed.
		hrtimer_set_expires(timer, 0);
		return 0;
	}

	enum hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	hrtimer_init(timer, timr->it_clock, mode);
	timer->function = posix_timer_fn;
	hrtimer_set_expires(timer, timespec_to_ktime(new_setting->it_value));
	timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);
	if (notify_kind(timr) == SIGEV_NONE) {
		// Never started: timer_gettime works from the stored expiry.
		if (mode == HRTIMER_MODE_REL)
			hrtimer_set_expires(timer, ktime_add_safe(hrtimer_get_expires(timer), timer->base->get_time()));
		return 0;
	}
	hrtimer_start_expires(timer, mode);
	return 0;
}

int common_timer_del(struct k_itimer *timer)
{
	timer->it.real.interval = 0;
	if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
		return TIMER_RETRY;
	return 0;
}

void schedule_next_timer(struct k_itimer *timr)
{
	struct hrtimer *timer = &timr->it.real.timer;
	if (timr->it.real.interval == 0)
		return;
	timr->it_overrun =
		overrun_add(timr->it_overrun, hrtimer_forward(timer, timer->base->get_time(), timr->it.real.interval));
	timr->it_overrun_last = timr->it_overrun;
	timr->it_overrun = -1;
	++timr->it_requeue_pending;
	hrtimer_restart(timer);
}

int timer_delete_hook(struct k_itimer *timer)
{
	struct k_clock *kc = clockid_to_kclock(timer->it_clock);
	if (WARN_ON_ONCE(!kc || !kc->timer_del))
		return -EINVAL;
	return kc->timer_del(timer);
}

// Deletes a timer of a dying group.
void itimer_delete(struct k_itimer *timer)
{
	for (;;) {
		SpinLockIrqSaveGuard guard(timer->it_lock);
		if (timer_delete_hook(timer) != TIMER_RETRY) {
			list_del(&timer->list);
			timer->it_signal = nullptr;
			break;
		}
		guard.unlock();
		cpu_relax();
	}
	release_posix_timer(timer, IT_ID_SET);
}

} // namespace

extern "C" {

int posix_timer_event(struct k_itimer *timr, int si_private)
{
	timr->sigq->info.si_sys_private = si_private;
	int shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
	int ret = -1;
	{
		RcuReadGuard rcu;
		if (struct task_struct *task = pid_task(timr->it_pid, PIDTYPE_PID))
			ret = send_sigqueue(timr->sigq, task, shared);
	}
	// 1: ignored, the caller re-arms a periodic timer itself.
	return ret > 0;
}

void do_schedule_next_timer(struct siginfo *info)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(info->si_tid, &flags);
	if (!timr)
		return;
	if (timr->it_requeue_pending == info->si_sys_private) {
		if (timr->it_clock < 0)
			posix_cpu_timer_schedule(timr);
		else
			schedule_next_timer(timr);
		info->si_overrun = overrun_add(info->si_overrun, static_cast<u64>(timr->it_overrun_last < 0 ? 0 : timr->it_overrun_last));
	}
	unlock_timer(timr, flags);
}

void exit_itimers(struct signal_struct *sig)
{
	while (!list_empty(&sig->posix_timers)) {
		struct k_itimer *tmr = list_first_entry(&sig->posix_timers, struct k_itimer, list);
		itimer_delete(tmr);
	}
}

long sys_timer_create(const clockid_t which_clock, sigevent_t __user *timer_event_spec,
		      __kernel_timer_t __user *created_timer_id)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	struct k_itimer *new_timer = alloc_posix_timer();
	if (!new_timer)
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);
	NewTimerGuard guard(new_timer);
	int new_timer_id = posix_timer_add(new_timer);
	if (new_timer_id < 0)
		return new_timer_id;
	guard.id_set();
	new_timer->it_id = new_timer_id;
	new_timer->it_clock = which_clock;
	new_timer->it_overrun = -1;

	sigevent_t event;
	if (timer_event_spec) {
		if (copy_from_user(&event, timer_event_spec, sizeof(event)))
			return -EFAULT;
		{
			RcuReadGuard rcu;
			new_timer->it_pid = get_pid(good_sigevent(&event));
		}
		if (!new_timer->it_pid)
			return -EINVAL;
	} else {
		memset(&event, 0, sizeof(event));
		event.sigev_notify = SIGEV_SIGNAL;
		event.sigev_signo = SIGALRM;
		event.sigev_value.sival_int = new_timer->it_id;
		new_timer->it_pid = get_pid(task_tgid(current));
	}

	new_timer->it_sigev_notify = event.sigev_notify;
	new_timer->sigq->info.si_signo = event.sigev_signo;
	new_timer->sigq->info.si_value = event.sigev_value;
	new_timer->sigq->info.si_tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER_KERNEL;

	if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id)))
		return -EFAULT;
	int error = kc->timer_create(new_timer);
	if (error)
		return error;

	guard.release();
	SpinLockIrqGuard siglock(current->sighand->siglock);
	new_timer->it_signal = current->signal;
	list_add(&new_timer->list, &current->signal->posix_timers);
	return 0;
}

long sys_timer_gettime(__kernel_timer_t timer_id, struct itimerspec __user *setting)
{
	struct itimerspec cur_setting;
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	struct k_clock *kc = clockid_to_kclock(timr->it_clock);
	int ret = 0;
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timr, &cur_setting);
	unlock_timer(timr, flags);
	if (!ret && copy_to_user(setting, &cur_setting, sizeof(cur_setting)))
		return -EFAULT;
	return ret;
}

long sys_timer_getoverrun(__kernel_timer_t timer_id)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	int overrun = timr->it_overrun_last;
	unlock_timer(timr, flags);
	return overrun;
}

long sys_timer_settime(__kernel_timer_t timer_id, int flags, const struct itimerspec __user *new_setting,
		       struct itimerspec __user *old_setting)
{
	if (!new_setting)
		return -EINVAL;
	struct itimerspec new_spec, old_spec;
	if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
		return -EFAULT;
	if (!timespec_valid(&new_spec.it_interval) || !timespec_valid(&new_spec.it_value))
		return -EINVAL;

	struct itimerspec *rtn = old_setting ? &old_spec : nullptr;
	int error;
	for (;;) {
		unsigned long flag;
		struct k_itimer *timr = lock_timer(timer_id, &flag);
		if (!timr)
			return -EINVAL;
		struct k_clock *kc = clockid_to_kclock(timr->it_clock);
		if (WARN_ON_ONCE(!kc || !kc->timer_set))
			error = -EINVAL;
		else
			error = kc->timer_set(timr, flags, &new_spec, rtn);
		unlock_timer(timr, flag);
		if (error != TIMER_RETRY)
			break;
		// The old value was taken already.
		rtn = nullptr;
		cpu_relax();
	}
	if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
		error = -EFAULT;
	return error;
}

long sys_timer_delete(__kernel_timer_t timer_id)
{
	unsigned long flags;
	struct k_itimer *timer;
	for (;;) {
		timer = lock_timer(timer_id, &flags);
		if (!timer)
			return -EINVAL;
		if (timer_delete_hook(timer) != TIMER_RETRY)
			break;
		unlock_timer(timer, flags);
		cpu_relax();
	}
	{
		SpinLockGuard guard(current->sighand->siglock);
		list_del(&timer->list);
	}
	// Later lookups fail from here on, before the memory goes.
	timer->it_signal = nullptr;
	unlock_timer(timer, flags);
	release_posix_timer(timer, IT_ID_SET);
	return 0;
}

void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock)
{
	if (static_cast<unsigned>(clock_id) >= MAX_CLOCKS) {
		printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
		return;
	}
	if (!new_clock->clock_get) {
		printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
		return;
	}
	if (!new_clock->clock_getres) {
		printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
		return;
	}
	posix_clocks[clock_id] = *new_clock;
}
EXPORT_SYMBOL_GPL(posix_timers_register_clock);

struct k_clock *clockid_to_kclock(const clockid_t id)
{
	if (id < 0)
		return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
	if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres)
		return nullptr;
	return &posix_clocks[id];
}

long SyS_clock_settime(const clockid_t which_clock, const struct timespec __user *tp)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc || !kc->clock_set)
		return -EINVAL;
	struct timespec new_tp;
	if (copy_from_user(&new_tp, tp, sizeof(new_tp)))
		return -EFAULT;
	return kc->clock_set(which_clock, &new_tp);
}

long SyS_clock_gettime(const clockid_t which_clock, struct timespec __user *tp)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	struct timespec kernel_tp;
	int error = kc->clock_get(which_clock, &kernel_tp);
	if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
		error = -EFAULT;
	return error;
}

long SyS_clock_adjtime(const clockid_t which_clock, struct timex __user *utx)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->clock_adj)
		return -EOPNOTSUPP;
	struct timex ktx;
	if (copy_from_user(&ktx, utx, sizeof(ktx)))
		return -EFAULT;
	int err = kc->clock_adj(which_clock, &ktx);
	if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

long SyS_clock_getres(const clockid_t which_clock, struct timespec __user *tp)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	struct timespec rtn_tp;
	int error = kc->clock_getres(which_clock, &rtn_tp);
	if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
		error = -EFAULT;
	return error;
}

long SyS_clock_nanosleep(const clockid_t which_clock, int flags, const struct timespec __user *rqtp,
			 struct timespec __user *rmtp)
{
	struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->nsleep)
		return -EOPNOTSUPP;
	struct timespec t;
	if (copy_from_user(&t, rqtp, sizeof(t)))
		return -EFAULT;
	if (!timespec_valid(&t))
		return -EINVAL;
	return kc->nsleep(which_clock, flags, &t, rmtp);
}

// Restarts an interrupted clock_nanosleep on its clock.
long clock_nanosleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = restart_block->nanosleep.clockid;
	struct k_clock *kc = clockid_to_kclock(which_clock);
	if (WARN_ON_ONCE(!kc || !kc->nsleep_restart))
		return -EINVAL;
	return kc->nsleep_restart(restart_block);
}

} // extern "C"

static int __init init_posix_timers(void)
{
	struct k_clock clock_realtime = hrtimer_clock(posix_clock_realtime_get, true);
	clock_realtime.clock_set = posix_clock_realtime_set;
	clock_realtime.clock_adj = posix_clock_realtime_adj;
	struct k_clock clock_monotonic = hrtimer_clock(posix_ktime_get_ts, true);
	struct k_clock clock_monotonic_raw = hrtimer_clock(posix_get_monotonic_raw, false);
	struct k_clock clock_realtime_coarse = {};
	clock_realtime_coarse.clock_getres = posix_get_coarse_res;
	clock_realtime_coarse.clock_get = posix_get_realtime_coarse;
	struct k_clock clock_monotonic_coarse = {};
	clock_monotonic_coarse.clock_getres = posix_get_coarse_res;
	clock_monotonic_coarse.clock_get = posix_get_monotonic_coarse;
	struct k_clock clock_tai = hrtimer_clock(posix_get_tai, true);
	struct k_clock clock_boottime = hrtimer_clock(posix_get_boottime, true);

	posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
	posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
	posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
	posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
	posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
	posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
	posix_timers_register_clock(CLOCK_TAI, &clock_tai);

	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0, SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(init_posix_timers);
