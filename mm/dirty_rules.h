// The arithmetic of dirty limits and dirty throttling: the global, zone and
// per-device thresholds, the position ratio that tells how far dirty memory
// is from its set point, the write-bandwidth and dirty-rate estimates, and
// the pause and check interval of a throttled writer. Pure functions over
// plain numbers, called by mm/page-writeback.cpp and checked on the host.
//
// Conventions: page counts are 4,096-byte pages, times are jiffies at
// 250 Hz, rates are pages per second, and ratios are scaled by 1,024
// (1.0 = 1,024).
#pragma once

#include <varno/types.h>

namespace dirty_rules {

inline constexpr unsigned long PAGE_BYTES = 4096;
inline constexpr unsigned long HZ_TICKS = 250;
inline constexpr unsigned int RATELIMIT_SHIFT = 10;
inline constexpr long RATIO_ONE = 1L << RATELIMIT_SHIFT;
// The bandwidth estimate's period: 3 s rounded up to a power of two.
inline constexpr unsigned long BANDWIDTH_INTERVAL = 50;	// jiffies between updates (200 ms)
inline constexpr unsigned long BANDWIDTH_PERIOD = 1024; // jiffies
inline constexpr unsigned long MAX_PAUSE = 50;		// jiffies (200 ms)
inline constexpr unsigned long DIRTY_POLL_THRESH = 32;	// pages (128 KiB)
// The smallest hard limit in bytes that dirty_bytes accepts: two pages.
inline constexpr unsigned long DIRTY_BYTES_MIN = 2 * PAGE_BYTES;
// Bandwidth and rate limit of a device with no history: 100 MiB/s.
inline constexpr unsigned long INIT_BANDWIDTH = (100UL << 20) / PAGE_BYTES;

constexpr unsigned int ilog2(unsigned long v)
{
	unsigned int r = 0;
	while (v >>= 1)
		r++;
	return r;
}

constexpr unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }
constexpr unsigned long max_ul(unsigned long a, unsigned long b) { return a > b ? a : b; }
constexpr unsigned long div_round_up(unsigned long n, unsigned long d) { return n / d + (n % d != 0); }

// ---- Limits ----

// Pages that may hold dirty data: free pages beyond the reserve kept for
// other uses, plus file pages. The global form adds 1 so it is never 0.
constexpr unsigned long dirtyable_pages(unsigned long free, unsigned long reserve, unsigned long file)
{
	return free - min_ul(free, reserve) + file;
}

// The tunables that set the thresholds.
struct dirty_settings {
	int background_ratio;		   // percent of dirtyable memory
	unsigned long background_bytes;	   // 0: use the ratio
	int dirty_ratio;		   // percent of dirtyable memory
	unsigned long dirty_bytes;	   // 0: use the ratio
};

// The four files that set the thresholds. A ratio and its byte form
// exclude each other: a successful write of one clears the other.
enum class dirty_knob { background_ratio, background_bytes, dirty_ratio, dirty_bytes };

enum class write_result {
	refused,	 // out of range: nothing changes (-EINVAL)
	stored,		 // stored, the other form cleared as needed
	limit_changed,	 // stored and the hard limit moved: recompute the rate limit
};

// Applies a parsed write of value to one file. Ratios take 0 to 100,
// dirty_background_bytes at least 1, dirty_bytes at least two pages. A
// hard-limit write that leaves the value as it was changes nothing else
// (the other form stays set).
constexpr write_result apply_write(dirty_settings &s, dirty_knob knob, unsigned long value, bool negative)
{
	const bool ratio = knob == dirty_knob::background_ratio || knob == dirty_knob::dirty_ratio;
	if (negative || (ratio && value > 100))
		return write_result::refused;
	switch (knob) {
	case dirty_knob::background_ratio:
		s.background_ratio = static_cast<int>(value);
		s.background_bytes = 0;
		return write_result::stored;
	case dirty_knob::background_bytes:
		if (value < 1)
			return write_result::refused;
		s.background_bytes = value;
		s.background_ratio = 0;
		return write_result::stored;
	case dirty_knob::dirty_ratio:
		if (s.dirty_ratio == static_cast<int>(value))
			return write_result::stored;
		s.dirty_ratio = static_cast<int>(value);
		s.dirty_bytes = 0;
		return write_result::limit_changed;
	case dirty_knob::dirty_bytes:
		if (value < DIRTY_BYTES_MIN)
			return write_result::refused;
		if (s.dirty_bytes == value)
			return write_result::stored;
		s.dirty_bytes = value;
		s.dirty_ratio = 0;
		return write_result::limit_changed;
	}
	return write_result::refused;
}

struct thresholds {
	unsigned long background;
	unsigned long dirty;
};

// The global background and hard thresholds in pages; boosted (a quarter
// more) for tasks that write for others or run in real time.
constexpr thresholds global_thresholds(const dirty_settings &s, unsigned long dirtyable, bool boosted)
{
	thresholds t{};
	const unsigned long dirty_ratio = s.dirty_ratio > 0 ? static_cast<unsigned long>(s.dirty_ratio) : 0;
	const unsigned long bg_ratio = s.background_ratio > 0 ? static_cast<unsigned long>(s.background_ratio) : 0;
	t.dirty = s.dirty_bytes ? div_round_up(s.dirty_bytes, PAGE_BYTES) : dirty_ratio * dirtyable / 100;
	t.background = s.background_bytes ? div_round_up(s.background_bytes, PAGE_BYTES) : bg_ratio * dirtyable / 100;
	if (t.background >= t.dirty)
		t.background = t.dirty / 2;
	if (boosted) {
		t.background += t.background / 4;
		t.dirty += t.dirty / 4;
	}
	return t;
}

// A zone's share of the hard limit, in pages.
constexpr unsigned long zone_dirty_limit(const dirty_settings &s, unsigned long zone_dirtyable,
					 unsigned long global_dirtyable, bool boosted)
{
	unsigned long dirty;
	if (s.dirty_bytes)
		dirty = div_round_up(s.dirty_bytes, PAGE_BYTES) * zone_dirtyable / (global_dirtyable ? global_dirtyable : 1);
	else
		dirty = (s.dirty_ratio > 0 ? static_cast<unsigned long>(s.dirty_ratio) : 0) * zone_dirtyable / 100;
	if (boosted)
		dirty += dirty / 4;
	return dirty;
}

// A device's share of a threshold: its fraction num/den of recent writeout
// completions of what the guaranteed minimums leave, plus its own minimum,
// capped by its maximum.
constexpr unsigned long bdi_share(unsigned long dirty, unsigned int sum_min_ratio, unsigned int min_ratio,
				  unsigned int max_ratio, unsigned long num, unsigned long den)
{
	// Both sides of the fraction scaled down alike so the product stays
	// within 64 bits.
	while (num > 0xffffffffUL) {
		num >>= 1;
		den >>= 1;
	}
	const unsigned long rest = dirty * (100 - sum_min_ratio) / 100;
	unsigned long share = rest * num / (den ? den : 1);
	share += dirty * min_ratio / 100;
	const unsigned long cap = dirty * max_ratio / 100;
	return share > cap ? cap : share;
}

// How far the summed per-processor counters of a device may be off.
constexpr unsigned long bdi_stat_error(unsigned int nr_cpu_ids)
{
	return static_cast<unsigned long>(nr_cpu_ids) * 8 * (1 + ilog2(nr_cpu_ids));
}

// The line below which writers run freely.
constexpr unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
	return (thresh + bg_thresh) / 2;
}

// The hard limit as it follows a dropping threshold slowly.
constexpr unsigned long hard_dirty_limit(unsigned long thresh, unsigned long global_dirty_limit)
{
	return max_ul(thresh, global_dirty_limit);
}

constexpr unsigned long dirty_setpoint(unsigned long thresh, unsigned long bg_thresh, unsigned long global_limit)
{
	return (dirty_freerun_ceiling(thresh, bg_thresh) + hard_dirty_limit(thresh, global_limit)) / 2;
}

// The global control line: 1.0 at the set point, 2.0 at or below the
// free-run line, 0 at the limit; a cubic in between.
constexpr long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
	const long long x = ((static_cast<long long>(setpoint) - static_cast<long long>(dirty)) * RATIO_ONE) /
			    (static_cast<long long>(limit) - static_cast<long long>(setpoint) + 1);
	long long r = ((x * x) >> RATELIMIT_SHIFT);
	r = ((r * x) >> RATELIMIT_SHIFT) + RATIO_ONE;
	if (r < 0)
		r = 0;
	if (r > 2 * RATIO_ONE)
		r = 2 * RATIO_ONE;
	return static_cast<long>(r);
}

struct position_inputs {
	unsigned long thresh, bg_thresh, dirty; // global
	unsigned long bdi_thresh, bdi_dirty;	// the device's
	unsigned long global_dirty_limit;
	unsigned long avg_write_bandwidth;
	bool strict; // the device keeps to its own limit
};

// The position ratio (x 1,024): the global control line, narrowed by the
// device's own line, and raised when the device is far below its share.
constexpr unsigned long position_ratio(const position_inputs &in)
{
	const unsigned long freerun = dirty_freerun_ceiling(in.thresh, in.bg_thresh);
	const unsigned long limit = hard_dirty_limit(in.thresh, in.global_dirty_limit);
	const unsigned long setpoint = (freerun + limit) / 2;
	if (in.dirty >= limit)
		return 0;
	unsigned long long r = static_cast<unsigned long long>(pos_ratio_polynom(setpoint, in.dirty, limit));

	if (in.strict) {
		if (in.bdi_dirty < 8)
			return static_cast<unsigned long>(r * 2 < 2 * RATIO_ONE ? r * 2 : 2 * RATIO_ONE);
		if (in.bdi_dirty >= in.bdi_thresh)
			return 0;
		// A threshold of 0 gives the device no background share.
		const unsigned long bdi_bg =
in.thresh ? in.bdi_thresh * in.bg_thresh / in.thresh : 0;
		const unsigned long bdi_setpoint = (in.bdi_thresh + bdi_bg) / 2;
		if (bdi_setpoint == 0 || bdi_setpoint == in.bdi_thresh)
			return 0;
		const long bdi_r = pos_ratio_polynom(bdi_setpoint, in.bdi_dirty, in.bdi_thresh);
		const unsigned long long b = bdi_r < 0 ? 0 : static_cast<unsigned long long>(bdi_r);
		return static_cast<unsigned long>(r < b ? r : b);
	}

	// The device's own line through its set point, its slope given by the
	// device's share and its write bandwidth.
	unsigned long bdi_thresh = min_ul(in.bdi_thresh, in.thresh);
	bdi_thresh = max_ul(bdi_thresh, (limit - in.dirty) / 8);
	const unsigned long long k = (static_cast<unsigned long long>(bdi_thresh) << 16) / (in.thresh + 1);
	const unsigned long long bdi_setpoint = (static_cast<unsigned long long>(setpoint) * k) >> 16;
	// The raised share may pass a threshold the hard limit left far
	// behind: no negative distance then.
	const unsigned long gap = in.thresh > bdi_thresh ? in.thresh - bdi_thresh : 0;
	const unsigned long long span = ((gap + 8ULL * in.avg_write_bandwidth) * k) >> 16;
	const unsigned long long x_intercept = bdi_setpoint + span;
	if (in.bdi_dirty < x_intercept - span / 4)
		r = r * (x_intercept - in.bdi_dirty) / (span + 1);
	else
		r /= 4;

	// Reserve area: a device far below its share is sped up.
	const unsigned long half = bdi_thresh / 2;
	if (in.bdi_dirty < half) {
		if (in.bdi_dirty > half / 8)
			r = r * half / in.bdi_dirty;
		else
			r *= 8;
	}
	return static_cast<unsigned long>(r);
}

// ---- Estimates ----

// The global hard limit as it follows the threshold: at once upwards,
// by 1/32 of the gap downwards (never below max(thresh, dirty)).
constexpr unsigned long follow_global_limit(unsigned long limit, unsigned long thresh, unsigned long dirty)
{
	if (limit < thresh)
		return thresh;
	const unsigned long target = max_ul(thresh, dirty);
	if (limit > target)
		limit -= (limit - target) >> 5;
	return limit;
}

struct bandwidth {
	unsigned long write_bandwidth;
	unsigned long avg_write_bandwidth;
};

// The write bandwidth from the pages written over elapsed jiffies, blended
// into the old estimate over a period of BANDWIDTH_PERIOD; the average
// follows only a move that the newest sample confirms.
constexpr bandwidth update_write_bandwidth(bandwidth old, unsigned long elapsed, unsigned long written,
					   unsigned long written_stamp)
{
	unsigned long long bw = static_cast<unsigned long long>(written - min_ul(written, written_stamp)) * HZ_TICKS;
	if (elapsed > BANDWIDTH_PERIOD) {
		bw /= elapsed;
		return {static_cast<unsigned long>(bw), static_cast<unsigned long>(bw)};
	}
	bw = (bw + static_cast<unsigned long long>(old.write_bandwidth) * (BANDWIDTH_PERIOD - elapsed)) /
	     BANDWIDTH_PERIOD;
	unsigned long avg = old.avg_write_bandwidth;
	const unsigned long prev = old.write_bandwidth;
	if (avg > prev && prev >= bw)
		avg -= (avg - prev) >> 3;
	if (avg < prev && prev <= bw)
		avg += (prev - avg) >> 3;
	return {static_cast<unsigned long>(bw), avg};
}

struct ratelimit_inputs {
	unsigned long dirty_ratelimit;		// the device's base rate now
	unsigned long balanced_dirty_ratelimit; // its last balanced estimate
	unsigned long avg_write_bandwidth;
	unsigned long dirtied_pages;		// since the last update
	unsigned long elapsed;			// jiffies, at least 1
	unsigned long pos_ratio;
	// The position against the comparison point: dirty against setpoint
	// (strict devices: the device's own count and point).
	unsigned long dirty, setpoint;
};

struct ratelimit_result {
	unsigned long dirty_rate;
	unsigned long task_ratelimit;
	unsigned long balanced;
	unsigned long dirty_ratelimit;
};

// The base rate steps toward the balanced rate (the rate at which the
// device's dirtiers together dirty no faster than it writes), only when
// the position error agrees, and in smaller steps the closer it gets.
constexpr ratelimit_result update_dirty_ratelimit(const ratelimit_inputs &in)
{
	ratelimit_result out{};
	const unsigned long elapsed = in.elapsed ? in.elapsed : 1;
	out.dirty_rate = static_cast<unsigned long>(static_cast<unsigned long long>(in.dirtied_pages) * HZ_TICKS / elapsed);
	out.task_ratelimit =
		static_cast<unsigned long>((static_cast<unsigned long long>(in.dirty_ratelimit) * in.pos_ratio) >>
					   RATELIMIT_SHIFT) +
		1;
	unsigned long long balanced = static_cast<unsigned long long>(out.task_ratelimit) * in.avg_write_bandwidth /
				      (out.dirty_rate | 1);
	if (balanced > in.avg_write_bandwidth)
		balanced = in.avg_write_bandwidth;
	out.balanced = static_cast<unsigned long>(balanced);

	unsigned long step = 0;
	const unsigned long rl = in.dirty_ratelimit;
	if (in.dirty < in.setpoint) {
		const unsigned long x = min_ul(min_ul(in.balanced_dirty_ratelimit, out.balanced), out.task_ratelimit);
		if (rl < x)
			step = x - rl;
	} else {
		const unsigned long x = max_ul(max_ul(in.balanced_dirty_ratelimit, out.balanced), out.task_ratelimit);
		if (rl > x)
			step = rl - x;
	}
	const unsigned long q = rl / (2 * step + 1);
	step = q >= 64 ? 0 : step >> q;
	step = (step + 7) / 8;
	unsigned long next = rl < out.balanced ? rl + step : (rl > step ? rl - step : 0);
	out.dirty_ratelimit = next ? next : 1;
	return out;
}

// ---- The throttle ----

// Pages a writer below the free-run line may dirty before it checks
// again: about the square root of its distance to the limit.
constexpr unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
	if (thresh > dirty)
		return 1UL << (ilog2(thresh - dirty) >> 1);
	return 1;
}

// The longest pause: what the device's dirty pages take to write, at most
// 200 ms.
constexpr long bdi_max_pause(unsigned long bdi_dirty, unsigned long avg_write_bandwidth)
{
	const unsigned long t = bdi_dirty / (1 + avg_write_bandwidth / 32) + 1;
	return static_cast<long>(min_ul(t, MAX_PAUSE));
}

struct min_pause_result {
	long min_pause;
	unsigned long nr_dirtied_pause;
};

// The shortest pause worth taking and the pages to dirty before the next
// check, aiming at pauses of at least 2 jiffies.
constexpr min_pause_result bdi_min_pause(unsigned long avg_write_bandwidth, unsigned long dirty_ratelimit,
					 unsigned long task_ratelimit, long max_pause)
{
	const unsigned long rl = dirty_ratelimit ? dirty_ratelimit : 1;
	long t = 2;
	const unsigned int hi = ilog2(avg_write_bandwidth), lo = ilog2(rl);
	if (hi > lo)
		t += static_cast<long>((hi - lo) * (10 * HZ_TICKS) / 1024);
	if (t > 1 + max_pause / 2)
		t = 1 + max_pause / 2;
	long pages = static_cast<long>(rl * static_cast<unsigned long>(t) / 256);
	if (pages < static_cast<long>(DIRTY_POLL_THRESH)) {
		t = max_pause;
		pages = static_cast<long>(rl * static_cast<unsigned long>(t) / 256);
		if (pages > static_cast<long>(DIRTY_POLL_THRESH)) {
			pages = DIRTY_POLL_THRESH;
			t = static_cast<long>(HZ_TICKS * DIRTY_POLL_THRESH / rl);
		}
	}
	if (static_cast<unsigned long>(HZ_TICKS * static_cast<unsigned long>(pages)) / (task_ratelimit + 1) >
	    static_cast<unsigned long>(max_pause)) {
		t = max_pause;
		pages = static_cast<long>(task_ratelimit * static_cast<unsigned long>(t) / 256);
	}
	return {pages >= static_cast<long>(DIRTY_POLL_THRESH) ? 1 + t / 2 : t,
		static_cast<unsigned long>(pages < 0 ? 0 : pages)};
}

// What a writer above the free-run line does in one pass.
struct pause_inputs {
	unsigned long now;
	unsigned long dirty_paused_when; // 0: never paused
	unsigned long pages_dirtied;
	unsigned long task_ratelimit;
	long max_pause, min_pause;
	unsigned long nr_dirtied_pause; // the task's interval now
	unsigned long next_nr_dirtied_pause; // bdi_min_pause's pages
};

struct pause_decision {
	bool sleep;	// pause jiffies
	long pause;	// may be negative when not sleeping
	unsigned long period;
	// The task's state afterwards.
	unsigned long dirty_paused_when;
	bool reset_nr_dirtied;
	unsigned long nr_dirtied_pause;
};

constexpr pause_decision throttle_pause(const pause_inputs &in)
{
	pause_decision d{};
	d.dirty_paused_when = in.dirty_paused_when;
	d.nr_dirtied_pause = in.nr_dirtied_pause;
	unsigned long now = in.now;
	long pause;
	if (in.task_ratelimit == 0) {
		d.period = static_cast<unsigned long>(in.max_pause);
		pause = in.max_pause;
	} else {
		d.period = HZ_TICKS * in.pages_dirtied / in.task_ratelimit;
		pause = static_cast<long>(d.period);
		if (in.dirty_paused_when)
			pause -= static_cast<long>(now - in.dirty_paused_when);
		if (pause < in.min_pause) {
			d.sleep = false;
			d.pause = pause;
			if (pause < -static_cast<long>(HZ_TICKS)) {
				// Not dirtied for over a second: old pages are not paid for.
				d.dirty_paused_when = now;
				d.reset_nr_dirtied = true;
			} else if (d.period) {
				d.dirty_paused_when += d.period;
				d.reset_nr_dirtied = true;
			} else if (d.nr_dirtied_pause <= in.pages_dirtied) {
				d.nr_dirtied_pause += in.pages_dirtied;
			}
			return d;
		}
		if (pause > in.max_pause) {
			const long extra = pause - in.max_pause;
			now += static_cast<unsigned long>(extra < in.max_pause ? extra : in.max_pause);
			pause = in.max_pause;
		}
	}
	d.sleep = true;
	d.pause = pause;
	d.dirty_paused_when = now + static_cast<unsigned long>(pause);
	d.reset_nr_dirtied = true;
	d.nr_dirtied_pause = in.next_nr_dirtied_pause;
	return d;
}

// Pages one processor may dirty between checks, whoever dirties them.
constexpr unsigned long ratelimit_pages_for(unsigned long dirty_thresh, unsigned int online_cpus)
{
	const unsigned long pages = dirty_thresh / ((online_cpus ? online_cpus : 1) * 32UL);
	return pages < 16 ? 16 : pages;
}

// The per-call check: whether the task must enter the throttle now.
struct ratelimit_state {
	unsigned long nr_dirtied;	// the task's
	unsigned long nr_dirtied_pause; // the task's
	int cpu_dirtied;		// this processor's count since its last check
	int cpu_leaks;			// pages of exited tasks not yet paid for
};

constexpr bool ratelimit_check(ratelimit_state &s, bool dirty_exceeded, unsigned long ratelimit_pages)
{
	unsigned long ratelimit = s.nr_dirtied_pause;
	if (dirty_exceeded && ratelimit > 8)
		ratelimit = 8;
	if (s.nr_dirtied >= ratelimit) {
		s.cpu_dirtied = 0;
	} else if (s.cpu_dirtied >= 0 && static_cast<unsigned long>(s.cpu_dirtied) >= ratelimit_pages) {
		s.cpu_dirtied = 0;
		ratelimit = 0;
	}
	if (s.cpu_leaks > 0 && s.nr_dirtied < ratelimit) {
		const unsigned long want = ratelimit - s.nr_dirtied;
		const unsigned long moved = min_ul(static_cast<unsigned long>(s.cpu_leaks), want);
		s.cpu_leaks -= static_cast<int>(moved);
		s.nr_dirtied += moved;
	}
	return s.nr_dirtied >= ratelimit;
}

} // namespace dirty_rules
