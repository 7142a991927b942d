// POSIX clocks: the clock table and the clock system calls
// (clock_gettime, clock_settime, clock_getres, clock_adjtime,
// clock_nanosleep).
//
// Each clock id 0-15 is served by a k_clock table of operations; negative
// ids are CPU-time clocks (or file-descriptor clocks, which this system
// does not serve yet). The table is filled at the device initcall level and
// only read afterwards.
#include <asm/thread_info.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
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

// The hrtimer-clock entries differ only in how they read and what they
// allow; build them from one template.
constexpr struct k_clock hrtimer_clock(int (*get)(clockid_t, struct timespec *), bool sleeps)
{
	struct k_clock k = {};
	k.clock_getres = hrtimer_get_res;
	k.clock_get = get;
	if (sleeps) {
		k.nsleep = common_nsleep;
		k.nsleep_restart = hrtimer_nanosleep_restart;
	}
	return k;
}

} // namespace

extern "C" {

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
		return (id & CLOCKFD_MASK) == CLOCKFD ? nullptr : &clock_posix_cpu;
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
	return 0;
}
device_initcall(init_posix_timers);
