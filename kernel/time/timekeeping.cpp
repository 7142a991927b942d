// Timekeeping: the wall-clock, monotonic, raw, boot and TAI clocks.
//
// The current clock source's cycles are accumulated into shifted
// nanoseconds on every tick (update_wall_time); NTP steers the multiplier
// so that the accumulated time follows its idea of a tick's length.
// Readers take no lock: they retry while timekeeper_seq moves. Writers
// hold timekeeper_lock with interrupts saved and bracket each change of
// the live timekeeper with timekeeper_seq; update_wall_time does its
// arithmetic on the shadow copy and only copies the result in, so readers
// wait for a copy, not for the accumulation.
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/irqflags.h>
#include <varno/module.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/stop_machine.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>

#include "timekeeping_internal.h"

// The live timekeeper, read under timekeeper_seq. (Outside the anonymous
// namespace so that the object's name may hide its record's.)
static constinit struct timekeeper timekeeper;
// The working copy update_wall_time accumulates into; timekeeper_lock.
static constinit struct timekeeper shadow_timekeeper;

namespace {

// Actions of timekeeping_update.
constexpr unsigned int TK_CLEAR_NTP = 1 << 0;
constexpr unsigned int TK_MIRROR = 1 << 1;
constexpr unsigned int TK_CLOCK_WAS_SET = 1 << 2;
constexpr unsigned int TK_ALL = TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET;

// Serialises every writer of `timekeeper` and the NTP state.
constinit raw_spinlock_t timekeeper_lock = __RAW_SPIN_LOCK_UNLOCKED(timekeeper_lock);
// Moved by writers around every change of `timekeeper`.
constinit seqcount_t timekeeper_seq = {0};

// Persistent-clock time at suspend, and the last suspend's offset between
// system and persistent time; timekeeper_lock.
constinit struct timespec timekeeping_suspend_time;
constinit struct timespec old_delta;

// Paravirtual clocks told of every update. Registered, unregistered and
// called only under timekeeper_lock, which is all the chain needs: an
// unregistration must not wait for a grace period with that lock held.
constinit RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

// Injected sleeps by length: bin 0 for under a second, else 1 + the
// highest set bit of the seconds.
constinit unsigned int sleep_time_bin[32];

void tk_debug_account_sleep_time(const struct timespec *t)
{
	unsigned int bin = t->tv_sec ? static_cast<unsigned int>(fls(static_cast<int>(t->tv_sec))) : 0;
	if (bin < 32)
		sleep_time_bin[bin]++;
}

// Reads a value from one consistent snapshot of the timekeeper.
template <typename F>
auto tk_read(F read)
{
	unsigned int seq;
	decltype(read()) value;
	do {
		seq = read_seqcount_begin(&timekeeper_seq);
		value = read();
	} while (read_seqcount_retry(&timekeeper_seq, seq));
	return value;
}

// A writer's critical section: the lock with interrupts saved, and the
// sequence count moved around the change.
class TimekeeperWrite {
public:
	[[nodiscard]] TimekeeperWrite() : guard_(timekeeper_lock) { write_seqcount_begin(&timekeeper_seq); }
	~TimekeeperWrite() { write_seqcount_end(&timekeeper_seq); }
	TimekeeperWrite(const TimekeeperWrite &) = delete;
	TimekeeperWrite &operator=(const TimekeeperWrite &) = delete;

private:
	RawSpinLockIrqSaveGuard guard_;
};

void timespec_add_ns(struct timespec *ts, u64 ns)
{
	ns += static_cast<u64>(ts->tv_nsec);
	ts->tv_sec += static_cast<long>(ns / NSEC_PER_SEC);
	ts->tv_nsec = static_cast<long>(ns % NSEC_PER_SEC);
}

struct timespec tk_xtime(const struct timekeeper *tk)
{
	struct timespec ts;
	ts.tv_sec = static_cast<long>(tk->xtime_sec);
	ts.tv_nsec = static_cast<long>(tk->xtime_nsec >> tk->shift);
	return ts;
}

void tk_set_xtime(struct timekeeper *tk, const struct timespec *ts)
{
	tk->xtime_sec = static_cast<u64>(ts->tv_sec);
	tk->xtime_nsec = static_cast<u64>(ts->tv_nsec) << tk->shift;
}

void tk_normalize_xtime(struct timekeeper *tk)
{
	while (tk->xtime_nsec >= (static_cast<u64>(NSEC_PER_SEC) << tk->shift)) {
		tk->xtime_nsec -= static_cast<u64>(NSEC_PER_SEC) << tk->shift;
		tk->xtime_sec++;
	}
}

void tk_xtime_add(struct timekeeper *tk, const struct timespec *ts)
{
	tk->xtime_sec += static_cast<u64>(ts->tv_sec);
	tk->xtime_nsec += static_cast<u64>(ts->tv_nsec) << tk->shift;
	tk_normalize_xtime(tk);
}

ktime_t negated_ktime(struct timespec ts)
{
	struct timespec neg;
	set_normalized_timespec(&neg, -ts.tv_sec, -ts.tv_nsec);
	return timespec_to_ktime(neg);
}

void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec wtm)
{
	// offs_real is always the negation of wall_to_monotonic.
	WARN_ON_ONCE(tk->offs_real != negated_ktime(tk->wall_to_monotonic));
	tk->wall_to_monotonic = wtm;
	tk->offs_real = negated_ktime(wtm);
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

void tk_set_sleep_time(struct timekeeper *tk, struct timespec t)
{
	WARN_ON_ONCE(tk->offs_boot != timespec_to_ktime(tk->total_sleep_time));
	tk->total_sleep_time = t;
	tk->offs_boot = timespec_to_ktime(t);
}

void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
	tk->tai_offset = tai_offset;
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai_offset, 0));
}

// Shifted nanoseconds since cycle_last, plus xtime_nsec, unshifted.
s64 timekeeping_get_ns(const struct timekeeper *tk)
{
	struct clocksource *clock = tk->clock;
	cycle_t delta = (clock->read(clock) - clock->cycle_last) & clock->mask;
	u64 nsec = delta * tk->mult + tk->xtime_nsec;
	return static_cast<s64>(nsec >> tk->shift);
}

s64 timekeeping_get_ns_raw(const struct timekeeper *tk)
{
	struct clocksource *clock = tk->clock;
	cycle_t delta = (clock->read(clock) - clock->cycle_last) & clock->mask;
	return clocksource_cyc2ns(delta, clock->mult, clock->shift);
}

void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	struct clocksource *old_clock = tk->clock;
	tk->clock = clock;
	clock->cycle_last = clock->read(clock);
	tk->cycle_last = clock->cycle_last;

	// Cycles per NTP interval, rounded to the nearest.
	u64 ntpinterval = static_cast<u64>(NTP_INTERVAL_LENGTH) << clock->shift;
	u64 tmp = (ntpinterval + clock->mult / 2) / clock->mult;
	if (tmp == 0)
		tmp = 1;
	cycle_t interval = tmp;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = static_cast<s64>(ntpinterval - tk->xtime_interval);
	tk->raw_interval = static_cast<u32>((interval * clock->mult) >> clock->shift);

	// Keep the sub-second part when the new source has another shift.
	if (old_clock) {
		int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old_clock->shift);
		if (shift_change < 0)
			tk->xtime_nsec >>= -shift_change;
		else
			tk->xtime_nsec <<= shift_change;
	}
	tk->shift = clock->shift;
	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->mult = clock->mult;
}

// Accumulates the cycles since cycle_last.
void timekeeping_forward_now(struct timekeeper *tk)
{
	struct clocksource *clock = tk->clock;
	cycle_t cycle_now = clock->read(clock);
	cycle_t delta = (cycle_now - clock->cycle_last) & clock->mask;
	clock->cycle_last = cycle_now;
	tk->cycle_last = cycle_now;

	tk->xtime_nsec += delta * tk->mult;
	tk_normalize_xtime(tk);
	timespec_add_ns(&tk->raw_time, static_cast<u64>(clocksource_cyc2ns(delta, clock->mult, clock->shift)));
}

void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}
	update_vsyscall(tk);
	raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
	if (action & TK_MIRROR)
		memcpy(&shadow_timekeeper, &timekeeper, sizeof(timekeeper));
}

void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec *delta)
{
	if (!timespec_valid_strict(delta)) {
		printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, *delta));
	tk_set_sleep_time(tk, timespec_add(tk->total_sleep_time, *delta));
	tk_debug_account_sleep_time(delta);
}

// Carries whole seconds out of xtime_nsec, applying a leap second NTP asks
// for at a second boundary. Returns TK_CLOCK_WAS_SET when it applied one.
unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	u64 nsecps = static_cast<u64>(NSEC_PER_SEC) << tk->shift;
	unsigned int action = 0;

	while (tk->xtime_nsec >= nsecps) {
		tk->xtime_nsec -= nsecps;
		tk->xtime_sec++;

		int leap = second_overflow(static_cast<unsigned long>(tk->xtime_sec));
		if (leap) {
			tk->xtime_sec += leap;
			// Monotonic time does not jump with the leap.
			struct timespec ts = {leap, 0};
			tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, ts));
			__timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
			action = TK_CLOCK_WAS_SET;
		}
	}
	return action;
}

// Accumulates one chunk of 2^shift intervals; returns the cycles left.
cycle_t logarithmic_accumulation(struct timekeeper *tk, cycle_t offset, u32 shift, unsigned int *clock_set)
{
	cycle_t interval = tk->cycle_interval << shift;
	if (offset < interval)
		return offset;

	offset -= interval;
	tk->cycle_last += interval;
	tk->xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	u64 raw_nsecs = (static_cast<u64>(tk->raw_interval) << shift) + static_cast<u64>(tk->raw_time.tv_nsec);
	if (raw_nsecs >= static_cast<u64>(NSEC_PER_SEC)) {
		tk->raw_time.tv_sec += static_cast<long>(raw_nsecs / NSEC_PER_SEC);
		raw_nsecs %= NSEC_PER_SEC;
	}
	tk->raw_time.tv_nsec = static_cast<long>(raw_nsecs);

	// NTP's idea of the elapsed time against what was accumulated.
	u64 err = static_cast<u64>(tk->ntp_error);
	err += ntp_tick_length() << shift;
	err -= (tk->xtime_interval + static_cast<u64>(tk->xtime_remainder)) << (tk->ntp_error_shift + shift);
	tk->ntp_error = static_cast<s64>(err);
	return offset;
}

// A multiplier change larger than one step: looks ahead over a few ticks
// so that the correction does not oscillate.
s32 timekeeping_bigadjust(struct timekeeper *tk, s64 error, s64 *interval, s64 *offset)
{
	// 38 = 32 + 22 - 2 * 8, 8 being log2 of the tick rate rounded.
	s64 error2 = static_cast<s32>(tk->ntp_error >> 38);
	if (error2 < 0)
		error2 = -error2;
	u32 look_ahead = 0;
	for (; error2 > 0; look_ahead++)
		error2 >>= 2;

	s64 tick_error = static_cast<s64>(ntp_tick_length() >> (tk->ntp_error_shift + 1));
	tick_error -= static_cast<s64>(tk->xtime_interval >> 1);
	error = ((error - tick_error) >> look_ahead) + tick_error;

	s64 i = *interval;
	s32 mult = 1;
	if (error < 0) {
		error = -error;
		*interval = -*interval;
		*offset = -*offset;
		mult = -1;
	}
	u32 adj = 0;
	for (; error > i; adj++)
		error >>= 1;
	*interval *= 1LL << adj;
	*offset *= 1LL << adj;
	return mult * (1 << adj);
}

// Steers the multiplier so that accumulated time follows NTP's.
void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
	s64 interval = static_cast<s64>(tk->cycle_interval);
	s32 adj;

	// Twice the error in shifted nanoseconds.
	s64 error = tk->ntp_error >> (tk->ntp_error_shift - 1);
	if (error > interval) {
		error >>= 2;
		if (error <= interval)
			adj = 1;
		else
			adj = timekeeping_bigadjust(tk, error, &interval, &offset);
	} else if (error < -interval) {
		error >>= 2;
		if (error >= -interval) {
			adj = -1;
			interval = -interval;
			offset = -offset;
		} else {
			adj = timekeeping_bigadjust(tk, error, &interval, &offset);
		}
	} else {
		goto out_adjust;
	}

	if (tk->clock->maxadj && static_cast<u32>(tk->mult + adj) > tk->clock->mult + tk->clock->maxadj) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk_deferred(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", tk->clock->name,
					static_cast<long>(tk->mult) + adj,
					static_cast<long>(tk->clock->mult) + static_cast<long>(tk->clock->maxadj));
		}
	}

	tk->mult += adj;
	tk->xtime_interval += static_cast<u64>(interval);
	tk->xtime_nsec -= static_cast<u64>(offset);
	tk->ntp_error -= static_cast<s64>(static_cast<u64>(interval - offset) << tk->ntp_error_shift);

out_adjust:
	// The correction must not make the sub-second part negative; the
	// shortfall goes back into the error.
	if (static_cast<s64>(tk->xtime_nsec) < 0) {
		s64 neg = -static_cast<s64>(tk->xtime_nsec);
		tk->xtime_nsec = 0;
		tk->ntp_error += static_cast<s64>(static_cast<u64>(neg) << tk->ntp_error_shift);
	}
}

int change_clocksource(void *data)
{
	struct timekeeper *tk = &timekeeper;
	struct clocksource *new_clock = static_cast<struct clocksource *>(data);
	TimekeeperWrite write;

	timekeeping_forward_now(tk);
	if (try_module_get(new_clock->owner)) {
		if (!new_clock->enable || new_clock->enable(new_clock) == 0) {
			struct clocksource *old = tk->clock;
			tk_setup_internals(tk, new_clock);
			if (old->disable)
				old->disable(old);
			module_put(old->owner);
		} else {
			module_put(new_clock->owner);
		}
	}
	timekeeping_update(tk, TK_ALL);
	return 0;
}

} // namespace

extern "C" {

int timekeeping_suspended;
bool persistent_clock_exist;
seqlock_t jiffies_lock = {{0}, __SPIN_LOCK_UNLOCKED(jiffies_lock.lock)};
EXPORT_SYMBOL(jiffies_lock);

int __getnstimeofday(struct timespec *ts)
{
	struct timekeeper *tk = &timekeeper;
	struct timespec now = tk_read([&] {
		struct timespec t;
		t.tv_sec = static_cast<long>(tk->xtime_sec);
		t.tv_nsec = 0;
		timespec_add_ns(&t, static_cast<u64>(timekeeping_get_ns(tk)));
		return t;
	});
	*ts = now;
	if (timekeeping_suspended)
		return -EAGAIN;
	return 0;
}
EXPORT_SYMBOL(__getnstimeofday);

void getnstimeofday(struct timespec *ts)
{
	WARN_ON(__getnstimeofday(ts));
}
EXPORT_SYMBOL(getnstimeofday);

void do_gettimeofday(struct timeval *tv)
{
	struct timespec now;
	getnstimeofday(&now);
	tv->tv_sec = now.tv_sec;
	tv->tv_usec = now.tv_nsec / NSEC_PER_USEC;
}
EXPORT_SYMBOL(do_gettimeofday);

ktime_t ktime_get_real(void)
{
	struct timespec now;
	getnstimeofday(&now);
	return timespec_to_ktime(now);
}
EXPORT_SYMBOL(ktime_get_real);

ktime_t ktime_get(void)
{
	struct timekeeper *tk = &timekeeper;
	WARN_ON(timekeeping_suspended);
	struct {
		s64 secs;
		s64 nsecs;
	} v = tk_read([&] {
		return decltype(v){static_cast<s64>(tk->xtime_sec) + tk->wall_to_monotonic.tv_sec,
				   timekeeping_get_ns(tk) + tk->wall_to_monotonic.tv_nsec};
	});
	return ktime_add_ns(ktime_set(v.secs, 0), static_cast<u64>(v.nsecs));
}
EXPORT_SYMBOL(ktime_get);

void ktime_get_ts(struct timespec *ts)
{
	struct timekeeper *tk = &timekeeper;
	WARN_ON(timekeeping_suspended);
	struct timespec now = tk_read([&] {
		struct timespec t;
		t.tv_sec = static_cast<long>(tk->xtime_sec) + tk->wall_to_monotonic.tv_sec;
		t.tv_nsec = 0;
		timespec_add_ns(&t, static_cast<u64>(timekeeping_get_ns(tk) + tk->wall_to_monotonic.tv_nsec));
		return t;
	});
	*ts = now;
}
EXPORT_SYMBOL(ktime_get_ts);

void get_monotonic_boottime(struct timespec *ts)
{
	struct timekeeper *tk = &timekeeper;
	WARN_ON(timekeeping_suspended);
	struct timespec now = tk_read([&] {
		struct timespec t;
		t.tv_sec = static_cast<long>(tk->xtime_sec) + tk->wall_to_monotonic.tv_sec +
			   tk->total_sleep_time.tv_sec;
		t.tv_nsec = 0;
		timespec_add_ns(&t, static_cast<u64>(timekeeping_get_ns(tk) + tk->wall_to_monotonic.tv_nsec +
						     tk->total_sleep_time.tv_nsec));
		return t;
	});
	*ts = now;
}
EXPORT_SYMBOL(get_monotonic_boottime);

ktime_t ktime_get_boottime(void)
{
	struct timespec ts;
	get_monotonic_boottime(&ts);
	return timespec_to_ktime(ts);
}
EXPORT_SYMBOL(ktime_get_boottime);

void timekeeping_clocktai(struct timespec *ts)
{
	struct timekeeper *tk = &timekeeper;
	WARN_ON(timekeeping_suspended);
	struct timespec now = tk_read([&] {
		struct timespec t;
		t.tv_sec = static_cast<long>(tk->xtime_sec) + tk->tai_offset;
		t.tv_nsec = 0;
		timespec_add_ns(&t, static_cast<u64>(timekeeping_get_ns(tk)));
		return t;
	});
	*ts = now;
}
EXPORT_SYMBOL(timekeeping_clocktai);

ktime_t ktime_get_clocktai(void)
{
	struct timespec ts;
	timekeeping_clocktai(&ts);
	return timespec_to_ktime(ts);
}
EXPORT_SYMBOL(ktime_get_clocktai);

void getrawmonotonic(struct timespec *ts)
{
	struct timekeeper *tk = &timekeeper;
	struct timespec now = tk_read([&] {
		struct timespec t = tk->raw_time;
		timespec_add_ns(&t, static_cast<u64>(timekeeping_get_ns_raw(tk)));
		return t;
	});
	*ts = now;
}
EXPORT_SYMBOL(getrawmonotonic);

struct timespec __current_kernel_time(void)
{
	return tk_xtime(&timekeeper);
}

struct timespec current_kernel_time(void)
{
	return tk_read([] { return tk_xtime(&timekeeper); });
}
EXPORT_SYMBOL(current_kernel_time);

unsigned long get_seconds(void)
{
	return static_cast<unsigned long>(READ_ONCE(timekeeper.xtime_sec));
}
EXPORT_SYMBOL(get_seconds);

void get_monotonic_coarse(struct timespec *ts)
{
	struct timekeeper *tk = &timekeeper;
	struct timespec now = tk_read([&] {
		struct timespec xt = tk_xtime(tk);
		struct timespec t;
		set_normalized_timespec(&t, xt.tv_sec + tk->wall_to_monotonic.tv_sec,
					xt.tv_nsec + tk->wall_to_monotonic.tv_nsec);
		return t;
	});
	*ts = now;
}
EXPORT_SYMBOL(get_monotonic_coarse);

void getboottime(struct timespec *ts)
{
	struct timekeeper *tk = &timekeeper;
	struct timespec boottime = timespec_add(tk->wall_to_monotonic, tk->total_sleep_time);
	set_normalized_timespec(ts, -boottime.tv_sec, -boottime.tv_nsec);
}
EXPORT_SYMBOL(getboottime);

void monotonic_to_bootbased(struct timespec *ts)
{
	*ts = timespec_add(*ts, timekeeper.total_sleep_time);
}
EXPORT_SYMBOL(monotonic_to_bootbased);

ktime_t ktime_get_monotonic_offset(void)
{
	return tk_read([] { return timespec_to_ktime(timekeeper.wall_to_monotonic); });
}
EXPORT_SYMBOL(ktime_get_monotonic_offset);

void get_xtime_and_monotonic_and_sleep_offset(struct timespec *xtim, struct timespec *wtom,
					      struct timespec *sleep)
{
	struct timekeeper *tk = &timekeeper;
	struct snapshot {
		struct timespec xt, wtm, sleep;
	} s = tk_read([&] { return snapshot{tk_xtime(tk), tk->wall_to_monotonic, tk->total_sleep_time}; });
	*xtim = s.xt;
	*wtom = s.wtm;
	*sleep = s.sleep;
}

ktime_t ktime_get_update_offsets(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
	struct timekeeper *tk = &timekeeper;
	struct snapshot {
		ktime_t now, real, boot, tai;
	} s = tk_read([&] {
		ktime_t now = ktime_add_ns(ktime_set(static_cast<s64>(tk->xtime_sec), 0),
					   static_cast<u64>(timekeeping_get_ns(tk)));
		return snapshot{now, tk->offs_real, tk->offs_boot, tk->offs_tai};
	});
	*offs_real = s.real;
	*offs_boot = s.boot;
	*offs_tai = s.tai;
	return ktime_sub(s.now, s.real);
}

s32 timekeeping_get_tai_offset(void)
{
	return tk_read([] { return timekeeper.tai_offset; });
}

int timekeeping_valid_for_hres(void)
{
	return tk_read([] { return (timekeeper.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES) ? 1 : 0; });
}

u64 timekeeping_max_deferment(void)
{
	return tk_read([] { return timekeeper.clock->max_idle_ns; });
}

int do_settimeofday(const struct timespec *tv)
{
	struct timekeeper *tk = &timekeeper;
	if (!timespec_valid_strict(tv))
		return -EINVAL;
	{
		TimekeeperWrite write;
		timekeeping_forward_now(tk);

		// Monotonic time must not jump: wall_to_monotonic takes up the
		// difference.
		struct timespec xt = tk_xtime(tk);
		struct timespec ts_delta = {tv->tv_sec - xt.tv_sec, tv->tv_nsec - xt.tv_nsec};
		tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, ts_delta));
		tk_set_xtime(tk, tv);
		timekeeping_update(tk, TK_ALL);
	}
	clock_was_set();
	return 0;
}
EXPORT_SYMBOL(do_settimeofday);

int timekeeping_inject_offset(struct timespec *ts)
{
	struct timekeeper *tk = &timekeeper;
	if (static_cast<unsigned long>(ts->tv_nsec) >= static_cast<unsigned long>(NSEC_PER_SEC))
		return -EINVAL;
	int ret = 0;
	{
		TimekeeperWrite write;
		timekeeping_forward_now(tk);

		struct timespec tmp = timespec_add(tk_xtime(tk), *ts);
		if (!timespec_valid_strict(&tmp)) {
			ret = -EINVAL;
		} else {
			tk_xtime_add(tk, ts);
			tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, *ts));
		}
		// Even a refused offset clears the NTP state.
		timekeeping_update(tk, TK_ALL);
	}
	clock_was_set();
	return ret;
}
EXPORT_SYMBOL(timekeeping_inject_offset);

void timekeeping_set_tai_offset(s32 tai_offset)
{
	struct timekeeper *tk = &timekeeper;
	{
		TimekeeperWrite write;
		__timekeeping_set_tai_offset(tk, tai_offset);
		timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	}
	clock_was_set();
}

int do_adjtimex(struct timex *txc)
{
	struct timekeeper *tk = &timekeeper;
	int ret = ntp_validate_timex(txc);
	if (ret)
		return ret;

	if (txc->modes & ADJ_SETOFFSET) {
		struct timespec delta;
		delta.tv_sec = txc->time.tv_sec;
		if (txc->modes & ADJ_NANO) {
			delta.tv_nsec = txc->time.tv_usec;
		} else {
			// A microsecond count of a second or more would wrap when
			// scaled and could pass the check below.
			if (static_cast<unsigned long>(txc->time.tv_usec) >= static_cast<unsigned long>(USEC_PER_SEC))
				return -EINVAL;
			delta.tv_nsec = txc->time.tv_usec * NSEC_PER_USEC;
		}
		ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
	}

	struct timespec ts;
	getnstimeofday(&ts);

	s32 orig_tai, tai;
	{
		TimekeeperWrite write;
		orig_tai = tai = tk->tai_offset;
		ret = __do_adjtimex(txc, &ts, &tai);
		if (tai != orig_tai) {
			__timekeeping_set_tai_offset(tk, tai);
			timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
		}
	}
	if (tai != orig_tai)
		clock_was_set();
	ntp_notify_cmos_timer();
	return ret;
}

void timekeeping_inject_sleeptime(struct timespec *delta)
{
	struct timekeeper *tk = &timekeeper;
	// The persistent clock already accounts for the sleep at resume.
	if (persistent_clock_exist)
		return;
	{
		TimekeeperWrite write;
		timekeeping_forward_now(tk);
		__timekeeping_inject_sleeptime(tk, delta);
		timekeeping_update(tk, TK_ALL);
	}
	clock_was_set();
}

int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &timekeeper;
	if (tk->clock == clock)
		return 0;
	// No reader on any processor may be inside the old source's read
	// while it is switched away and disabled: every processor is stopped.
	stop_machine(change_clocksource, clock, nullptr);
	tick_clock_notify();
	return tk->clock == clock ? 0 : -1;
}

extern "C" void calc_global_load(unsigned long ticks);

void do_timer(unsigned long ticks)
{
	jiffies = jiffies + ticks;
	calc_global_load(ticks);
}

void xtime_update(unsigned long ticks)
{
	write_seqlock(&jiffies_lock);
	do_timer(ticks);
	write_sequnlock(&jiffies_lock);
	update_wall_time();
}

void update_wall_time(void)
{
	struct timekeeper *real_tk = &timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;
	{
		RawSpinLockIrqSaveGuard guard(timekeeper_lock);
		if (timekeeping_suspended)
			return;

		struct clocksource *clock = real_tk->clock;
		cycle_t offset = (clock->read(clock) - clock->cycle_last) & clock->mask;
		if (offset < real_tk->cycle_interval)
			return;

		// Accumulate in chunks of 2^shift intervals, so that a long
		// idle stretch costs O(log n); the shifted tick length must not
		// overflow.
		int shift = static_cast<int>(__ilog2_u64(offset)) - static_cast<int>(__ilog2_u64(tk->cycle_interval));
		if (shift < 0)
			shift = 0;
		u64 tick_len = ntp_tick_length();
		int maxshift = tick_len ? 62 - static_cast<int>(__ilog2_u64(tick_len)) : 63;
		if (shift > maxshift)
			shift = maxshift;
		while (offset >= tk->cycle_interval) {
			offset = logarithmic_accumulation(tk, offset, static_cast<u32>(shift), &clock_set);
			if (offset < tk->cycle_interval << shift)
				shift--;
		}

		timekeeping_adjust(tk, static_cast<s64>(offset));
		clock_set |= accumulate_nsecs_to_secs(tk);

		write_seqcount_begin(&timekeeper_seq);
		clock->cycle_last = tk->cycle_last;
		memcpy(real_tk, tk, sizeof(*tk));
		timekeeping_update(real_tk, clock_set);
		write_seqcount_end(&timekeeper_seq);
	}
	if (clock_set)
		clock_was_set_delayed();
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	struct timekeeper *tk = &timekeeper;
	RawSpinLockIrqSaveGuard guard(timekeeper_lock);
	int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	raw_notifier_call_chain(&pvclock_gtod_chain, 1, tk);
	return ret;
}
EXPORT_SYMBOL(pvclock_gtod_register_notifier);

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	RawSpinLockIrqSaveGuard guard(timekeeper_lock);
	return raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
}
EXPORT_SYMBOL(pvclock_gtod_unregister_notifier);

// The platform has no separate boot clock: boot time is the real time read
// at start-up.
void read_boot_clock(struct timespec *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

void __init timekeeping_init(void)
{
	struct timekeeper *tk = &timekeeper;
	struct timespec now, boot;

	read_persistent_clock(&now);
	if (!timespec_valid_strict(&now)) {
		pr_warn("WARNING: Persistent clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		now.tv_sec = 0;
		now.tv_nsec = 0;
	} else if (now.tv_sec || now.tv_nsec) {
		persistent_clock_exist = true;
	}

	read_boot_clock(&boot);
	if (!timespec_valid_strict(&boot)) {
		pr_warn("WARNING: Boot clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		boot.tv_sec = 0;
		boot.tv_nsec = 0;
	}

	TimekeeperWrite write;
	ntp_init();

	struct clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	tk_setup_internals(tk, clock);

	tk_set_xtime(tk, &now);
	tk->raw_time.tv_sec = 0;
	tk->raw_time.tv_nsec = 0;
	if (boot.tv_sec == 0 && boot.tv_nsec == 0)
		boot = tk_xtime(tk);

	// Monotonic time starts at 0 at boot.
	struct timespec wtm;
	set_normalized_timespec(&wtm, -boot.tv_sec, -boot.tv_nsec);
	tk_set_wall_to_mono(tk, wtm);
	tk_set_sleep_time(tk, {0, 0});

	memcpy(&shadow_timekeeper, &timekeeper, sizeof(timekeeper));
}

// Stops the clocks for system sleep; time spent asleep is measured with
// the persistent clock (or a clock source that keeps counting) at resume.
void timekeeping_suspend(void)
{
	struct timekeeper *tk = &timekeeper;
	struct timespec now;
	read_persistent_clock(&now);
	if (now.tv_sec || now.tv_nsec)
		persistent_clock_exist = true;
	{
		TimekeeperWrite write;
		timekeeping_suspend_time = now;
		timekeeping_forward_now(tk);
		timekeeping_suspended = 1;

		// Keep the offset between system and persistent time constant
		// over repeated suspends, which would otherwise each lose up to
		// a second; a jump of two seconds or more is a real correction.
		struct timespec delta = timespec_sub(tk_xtime(tk), timekeeping_suspend_time);
		struct timespec delta_delta = timespec_sub(delta, old_delta);
		if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
			old_delta = delta;
		else
			timekeeping_suspend_time = timespec_add(timekeeping_suspend_time, delta_delta);
		timekeeping_update(tk, TK_MIRROR);
	}
	clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
	clocksource_suspend();
	clockevents_suspend();
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &timekeeper;
	struct clocksource *clock = tk->clock;
	struct timespec ts_new, ts_delta = {0, 0};
	bool suspendtime_found = false;

	read_persistent_clock(&ts_new);
	clockevents_resume();
	clocksource_resume();
	{
		TimekeeperWrite write;
		cycle_t cycle_now = clock->read(clock);
		if ((clock->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && cycle_now > clock->cycle_last) {
			// The source kept counting: measure the sleep with it,
			// in pieces small enough that cycles * mult cannot
			// overflow.
			u64 cycle_delta = (cycle_now - clock->cycle_last) & clock->mask;
			u32 mult = clock->mult, shift = clock->shift;
			u64 nsec = 0;
			u64 max = ~0ULL / mult;
			if (cycle_delta > max) {
				nsec = ((max * mult) >> shift) * (cycle_delta / max);
				cycle_delta %= max;
			}
			nsec += (cycle_delta * mult) >> shift;
			ts_delta = ns_to_timespec(static_cast<s64>(nsec));
			suspendtime_found = true;
		} else if (timespec_compare(&ts_new, &timekeeping_suspend_time) > 0) {
			ts_delta = timespec_sub(ts_new, timekeeping_suspend_time);
			suspendtime_found = true;
		}
		if (suspendtime_found)
			__timekeeping_inject_sleeptime(tk, &ts_delta);

		clock->cycle_last = cycle_now;
		tk->cycle_last = cycle_now;
		tk->ntp_error = 0;
		timekeeping_suspended = 0;
		timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	}
	touch_softlockup_watchdog();
	clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
	hrtimers_resume();
}

} // extern "C"

unsigned int tk_debug_sleep_time_count(unsigned int bin)
{
	return bin < 32 ? sleep_time_bin[bin] : 0;
}
