// NTP clock discipline: a phase-locked loop with an optional
// frequency-locked loop, adjtime slews and the leap-second state machine.
//
// Every value here changes only under timekeeper_lock, taken by the
// timekeeping core around each entry point (the per-second path runs from
// the tick, the others from adjtimex). Pulse-per-second discipline is not
// built: its fields read 0.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/rtc.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/timex.h>
#include <varno/workqueue.h>

namespace {

constexpr long USEC_PER_TICK_USER = (1000000 + USER_HZ / 2) / USER_HZ; // 10,000
constexpr s64 MAXPHASE = 500000000;             // largest phase offset, ns
constexpr s64 MAXFREQ = 500000;                 // largest frequency offset, ns/s
constexpr s64 MAXFREQ_SCALED = MAXFREQ << NTP_SCALE_SHIFT;
constexpr long MINSEC = 256;                    // shortest FLL update interval, s
constexpr long MAXSEC = 2048;                   // longest PLL update interval, s
constexpr long MAXTC = 10;                      // largest time constant
constexpr long NTP_PHASE_LIMIT = 16000000;      // largest error, µs
constexpr long MAX_TICKADJ = 500;               // adjtime slew per second, µs
constexpr s64 MAX_TICKADJ_SCALED = (MAX_TICKADJ * NSEC_PER_USEC << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
// User frequencies are ppm scaled by 2^16; internal ones NTP-scaled ns/s.
constexpr s64 PPM_SCALE = NSEC_PER_USEC << 16;
constexpr int PPM_SCALE_INV_SHIFT = 19;
constexpr s64 PPM_SCALE_INV = (1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1;
constexpr s64 SECS_PER_DAY = 86400;
// The status bits a caller may set; the rest are the kernel's own.
constexpr int STA_WRITABLE = 0x00ff;
static_assert((STA_WRITABLE & STA_RONLY) == 0 && (STA_WRITABLE | STA_RONLY) == 0xffff);

static_assert(MAX_TICKADJ_SCALED == 2000LL << NTP_SCALE_SHIFT);
static_assert(PPM_SCALE == 65536000 && PPM_SCALE_INV == 34359739);

// Signed shift right rounding towards zero.
constexpr s64 shift_right(s64 x, int s)
{
	return x < 0 ? -((-x) >> s) : x >> s;
}

constexpr s64 clamp_s64(s64 v, s64 lo, s64 hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

// All guarded by timekeeper_lock.
constinit u64 tick_length;
constinit u64 tick_length_base;
constinit s64 ntp_tick_adj;
constinit int time_state = TIME_OK;
constinit int time_status = STA_UNSYNC;
constinit s64 time_offset;
constinit long time_constant = 2;
constinit long time_maxerror = NTP_PHASE_LIMIT;
constinit long time_esterror = NTP_PHASE_LIMIT;
constinit s64 time_freq;
constinit long time_reftime;
constinit long time_adjust;

bool is_error_status(int status)
{
	return (status & (STA_UNSYNC | STA_CLOCKERR)) != 0;
}

void ntp_update_frequency()
{
	u64 second_length = static_cast<u64>(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
	second_length += static_cast<u64>(ntp_tick_adj);
	second_length += static_cast<u64>(time_freq);

	tick_nsec = static_cast<unsigned long>((second_length / NTP_INTERVAL_FREQ) >> NTP_SCALE_SHIFT);
	u64 new_base = second_length / NTP_INTERVAL_FREQ;

	// The change takes effect at once, not at the next second.
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

// The frequency-locked part of an offset update: a frequency change once
// updates are far enough apart.
s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	time_status &= ~STA_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(time_status & STA_FLL) && secs <= MAXSEC)
		return 0;
	time_status |= STA_MODE;
	return offset64 * (1LL << (NTP_SCALE_SHIFT - 2)) / secs;
}

void ntp_update_offset(long offset, long now)
{
	if (!(time_status & STA_PLL))
		return;

	s64 offset64 = offset;
	// Microseconds are bounded before scaling, so that a huge request is
	// clamped rather than wrapped into a small one of the other sign.
	if (!(time_status & STA_NANO))
		offset64 = clamp_s64(offset64, -USEC_PER_SEC, USEC_PER_SEC) * NSEC_PER_USEC;
	offset64 = clamp_s64(offset64, -MAXPHASE, MAXPHASE);

	long secs = (time_status & STA_FREQHOLD) ? 0 : now - time_reftime;
	time_reftime = now;

	s64 freq_adj = ntp_update_offset_fll(offset64, secs);

	// Longer intervals than the loop's time constant would overshoot. A
	// clock stepped back gives a negative interval, bounded the same way:
	// unbounded, the product below would overflow and steer the frequency
	// at random.
	const long max_secs = 1L << (time_constant + 3);
	secs = clamp_s64(secs, -max_secs, max_secs);
	freq_adj += offset64 * secs * (1LL << (24 - 2 * time_constant));
	time_freq = clamp_s64(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);

	time_offset = offset64 * (1LL << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

void process_adj_status(const struct timex *txc, long now)
{
	if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
		time_state = TIME_OK;
		time_status &= ~STA_RONLY;
	}
	if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
		time_reftime = now;

	// Only the defined writable bits come from the caller; bits above
	// them mean nothing and would be reported back as status.
	time_status &= STA_RONLY;
	time_status |= txc->status & STA_WRITABLE;
}

void process_adjtimex_modes(struct timex *txc, const struct timespec *ts, s32 *time_tai)
{
	if (txc->modes & ADJ_STATUS)
		process_adj_status(txc, ts->tv_sec);

	if (txc->modes & ADJ_NANO)
		time_status |= STA_NANO;
	if (txc->modes & ADJ_MICRO)
		time_status &= ~STA_NANO;

	if (txc->modes & ADJ_FREQUENCY)
		time_freq = clamp_s64(txc->freq * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);

	// Stored as given; the per-second growth saturates, so that even the
	// largest value marks the clock unsynchronised.
	if (txc->modes & ADJ_MAXERROR)
		time_maxerror = txc->maxerror;
	if (txc->modes & ADJ_ESTERROR)
		time_esterror = txc->esterror;

	if (txc->modes & ADJ_TIMECONST) {
		// Clamped before the microsecond bias is added, so that the
		// addition cannot overflow.
		s64 constant = clamp_s64(txc->constant, -MAXTC, MAXTC);
		if (!(time_status & STA_NANO))
			constant += 4;
		time_constant = clamp_s64(constant, 0, MAXTC);
	}

	if ((txc->modes & ADJ_TAI) && txc->constant > 0)
		*time_tai = static_cast<s32>(txc->constant);

	if (txc->modes & ADJ_OFFSET)
		ntp_update_offset(txc->offset, ts->tv_sec);

	if (txc->modes & ADJ_TICK)
		tick_usec = txc->tick;

	if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
		ntp_update_frequency();
}

// While NTP keeps the clock synchronised, system time is written back to
// the battery-backed clock every 659 seconds, at a half second (where the
// clock's seconds turn over when written), from the power-efficient
// system work queue.
void sync_cmos_clock(struct work_struct *work);
constinit struct delayed_work sync_cmos_work;

void sync_cmos_clock(struct work_struct *)
{
	// Stop while unsynchronised; adjtimex queues the work again.
	if (time_status & STA_UNSYNC)
		return;

	struct timespec now;
	getnstimeofday(&now);
	int fail = 1;
	long from_half = now.tv_nsec - NSEC_PER_SEC / 2;
	if (from_half < 0)
		from_half = -from_half;
	if (static_cast<unsigned long>(from_half) <= tick_nsec * 5) {
		struct timespec adjust = now;
		if (persistent_clock_is_local)
			adjust.tv_sec -= sys_tz.tz_minuteswest * 60L;
		fail = update_persistent_clock(adjust);
		// A platform without a clock of its own writes through the
		// RTC class.
		if (fail == -ENODEV)
			fail = rtc_set_ntp_time(adjust);
	}

	struct timespec next = ntp_sync_cmos_next(now, fail);
	queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec_to_jiffies(&next));
}

} // namespace

extern "C" {

struct timespec ntp_sync_cmos_next(struct timespec now, int fail)
{
	struct timespec next;
	next.tv_nsec = NSEC_PER_SEC / 2 - now.tv_nsec - TICK_NSEC / 2;
	if (next.tv_nsec <= 0)
		next.tv_nsec += NSEC_PER_SEC;
	// After a write, or with no device to write, in 11 minutes; after a
	// failed or skipped one, at the next half second.
	next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
	if (next.tv_nsec >= NSEC_PER_SEC) {
		next.tv_sec++;
		next.tv_nsec -= NSEC_PER_SEC;
	}
	return next;
}

unsigned long tick_usec = USEC_PER_TICK_USER;
unsigned long tick_nsec;

void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;

	ntp_update_frequency();

	tick_length = tick_length_base;
	time_offset = 0;
}

u64 ntp_tick_length(void)
{
	return tick_length;
}

int second_overflow(unsigned long secs)
{
	int leap = 0;

	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS)
			time_state = TIME_INS;
		else if (time_status & STA_DEL)
			time_state = TIME_DEL;
		break;
	case TIME_INS:
		if (!(time_status & STA_INS)) {
			time_state = TIME_OK;
		} else if (secs % SECS_PER_DAY == 0) {
			leap = -1;
			time_state = TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(time_status & STA_DEL)) {
			time_state = TIME_OK;
		} else if ((secs + 1) % SECS_PER_DAY == 0) {
			leap = 1;
			time_state = TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	default:
		break;
	}

	// The error bound grows by the largest frequency error each second,
	// saturating rather than wrapping a value set near the top of long.
	if (__builtin_add_overflow(time_maxerror, MAXFREQ / NSEC_PER_USEC, &time_maxerror))
		time_maxerror = LONG_MAX;
	if (time_maxerror > NTP_PHASE_LIMIT) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= STA_UNSYNC;
	}

	// Spread the remaining phase offset over the coming seconds.
	tick_length = tick_length_base;
	s64 delta = shift_right(time_offset, 2 + static_cast<int>(time_constant));
	time_offset -= delta;
	tick_length += static_cast<u64>(delta);

	if (time_adjust) {
		if (time_adjust > MAX_TICKADJ) {
			time_adjust -= MAX_TICKADJ;
			tick_length += MAX_TICKADJ_SCALED;
		} else if (time_adjust < -MAX_TICKADJ) {
			time_adjust += MAX_TICKADJ;
			tick_length -= MAX_TICKADJ_SCALED;
		} else {
			s64 per_tick = static_cast<s64>(time_adjust) * NSEC_PER_USEC / NTP_INTERVAL_FREQ;
			tick_length += static_cast<u64>(per_tick * (1LL << NTP_SCALE_SHIFT));
			time_adjust = 0;
		}
	}
	return leap;
}

int ntp_validate_timex(struct timex *txc)
{
	if (txc->modes & 0x8000) {
		// adjtime: the single-shot slew, or the read-only query of it.
		if (!(txc->modes & ADJ_OFFSET))
			return -EINVAL;
		if (!(txc->modes & ADJ_NANO) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (txc->modes == 0)
			return 0;
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		if ((txc->modes & ADJ_TICK) &&
		    (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
			return -EINVAL;
	}

	if ((txc->modes & ADJ_SETOFFSET) && !capable(CAP_SYS_TIME))
		return -EPERM;

	if (txc->modes & ADJ_FREQUENCY) {
		if (txc->freq > LONG_MAX / PPM_SCALE || txc->freq < -(LONG_MAX / PPM_SCALE))
			return -EINVAL;
	}
	return 0;
}

int __do_adjtimex(struct timex *txc, struct timespec *ts, s32 *time_tai)
{
	if (txc->modes & 0x8000) {
		long save_adjust = time_adjust;
		if (!(txc->modes & ADJ_NANO)) {
			time_adjust = txc->offset;
			ntp_update_frequency();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, ts, time_tai);
		txc->offset = shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(time_status & STA_NANO))
			txc->offset /= NSEC_PER_USEC;
	}

	int result = is_error_status(time_status) ? TIME_ERROR : time_state;

	txc->freq = shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
	txc->maxerror = time_maxerror;
	txc->esterror = time_esterror;
	txc->status = time_status;
	txc->constant = time_constant;
	txc->precision = 1;
	txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
	txc->tick = tick_usec;
	txc->tai = *time_tai;

	txc->ppsfreq = 0;
	txc->jitter = 0;
	txc->shift = 0;
	txc->stabil = 0;
	txc->jitcnt = 0;
	txc->calcnt = 0;
	txc->errcnt = 0;
	txc->stbcnt = 0;

	txc->time.tv_sec = ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(time_status & STA_NANO))
		txc->time.tv_usec /= NSEC_PER_USEC;
	return result;
}

void ntp_notify_cmos_timer(void)
{
	// Nobody adjusts the clock before the work queues exist. A write
	// waiting its 659 seconds is brought forward: the clock may just have
	// been set.
	if (system_power_efficient_wq)
		mod_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0);
}

void __init ntp_init(void)
{
	ntp_clear();
	INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
}

} // extern "C"

extern "C" int __init ntp_tick_adj_setup(char *str)
{
	// A value whose NTP scaling would not fit 64 bits is ignored like one
	// that does not parse, rather than wrapped into some other correction.
	constexpr long limit = LONG_MAX >> NTP_SCALE_SHIFT;
	long value;
	if (!kstrtol(str, 0, &value) && value >= -limit && value <= limit)
		ntp_tick_adj = value * (1LL << NTP_SCALE_SHIFT);
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
