// The menu governor's prediction: the time to the next timer corrected by
// a learned factor per class of situation, replaced by the typical recent
// interval when the recent intervals agree, and the deepest state whose
// target residency fits the prediction and whose exit latency fits the
// (load-shortened) latency limit. Integer arithmetic only: it runs on
// every idle entry with interrupts off.
#pragma once

#include <varno/math64.h>
#include <varno/types.h>

namespace menu_rules {

inline constexpr int BUCKETS = 12;
inline constexpr int INTERVALS = 8;
inline constexpr unsigned int RESOLUTION = 1024;
inline constexpr unsigned int DECAY = 8;
// A factor of 1.0.
inline constexpr unsigned int UNITY = RESOLUTION * DECAY;
// Above this a period teaches the factor the full ratio 1.
inline constexpr unsigned int MAX_INTERESTING = 50000;
static_assert(UNITY == 8192);

} // namespace menu_rules

// One processor's record, used only by that processor's idle loop.
struct menu_device {
	int last_state_idx;
	int needs_update; // learn from the last period at the next selection
	unsigned int next_timer_us;
	unsigned int predicted_us;
	unsigned int bucket;
	unsigned int correction_factor[menu_rules::BUCKETS]; // in 1/8192
	unsigned int intervals[menu_rules::INTERVALS];       // a ring of measured idle times, µs
	int interval_ptr;                                    // next slot of the ring
};

namespace menu_rules {

// The time to the next timer event as the tick layer gives it, in µs:
// seconds × 1,000,000 + nanoseconds / 1000, truncated to 32 bits.
constexpr unsigned int next_timer_us(s64 sleep_ns)
{
	const s64 sec = sleep_ns / 1000000000;
	const s64 nsec = sleep_ns % 1000000000;
	return static_cast<unsigned int>(static_cast<u64>(sec * 1000000 + nsec / 1000));
}

// The correction class: waiting for I/O, and the decade of the timer
// distance.
constexpr unsigned int which_bucket(unsigned int duration, unsigned long nr_iowaiters)
{
	unsigned int bucket = nr_iowaiters ? BUCKETS / 2 : 0;
	if (duration < 10)
		return bucket;
	if (duration < 100)
		return bucket + 1;
	if (duration < 1000)
		return bucket + 2;
	if (duration < 10000)
		return bucket + 3;
	if (duration < 100000)
		return bucket + 4;
	return bucket + 5;
}

constexpr u64 div_round64(u64 dividend, u32 divisor)
{
	return (dividend + divisor / 2) / divisor;
}

// The run-queue load (11 fraction bits) in tenths.
constexpr unsigned int get_loadavg(unsigned long load)
{
	return static_cast<unsigned int>((load >> 11) * 10 + (((load & 2047) * 100) >> 11) / 10);
}

// How much shorter than the prediction the exit latency must be on a busy
// processor or one that waits for I/O.
constexpr unsigned int performance_multiplier(unsigned long load, unsigned long nr_iowaiters)
{
	return 1 + 2 * get_loadavg(load) + 10 * static_cast<unsigned int>(nr_iowaiters);
}

// The typical recent interval, when the recent intervals agree: each pass
// drops the largest values while more than six are left. It replaces the
// prediction only when it is shorter than the timer distance.
inline void get_typical_interval(struct menu_device &data)
{
	unsigned int thresh = 0xFFFFFFFFu;
	for (;;) {
		u64 sum = 0;
		unsigned int max = 0, count = 0;
		for (unsigned int value : data.intervals) {
			if (value > thresh)
				continue;
			sum += value;
			count++;
			if (value > max)
				max = value;
		}
		// The threshold is one below a value that was kept, so one value
		// at least is always left.
		const u64 avg = sum / count;
		u64 variance = 0;
		for (unsigned int value : data.intervals) {
			if (value > thresh)
				continue;
			// Unsigned: the square of a distance of 32 bits does not
			// fit a signed 64-bit number.
			const u64 diff = value > avg ? value - avg : avg - value;
			variance += diff * diff;
		}
		variance /= count;
		const u64 stddev = int_sqrt(static_cast<unsigned long>(variance));
		if ((avg > 6 * stddev && 4 * count >= INTERVALS * 3) || stddev <= 20) {
			if (data.next_timer_us > avg)
				data.predicted_us = static_cast<unsigned int>(avg);
			return;
		}
		if (4 * count <= INTERVALS * 3)
			return;
		thresh = max - 1;
	}
}

// Steps after the latency requirement is known to be non-zero: the
// prediction from the timer distance, the learned factor and the recent
// intervals, then the deepest acceptable state. `states` tells for index
// i: count(), disabled(i) (by the driver or the user), residency(i) and
// latency(i). Returns the state index.
template <typename States>
int choose(struct menu_device &data, const States &states, int latency_req, unsigned int next_timer_us,
	   unsigned long nr_iowaiters, unsigned long load)
{
	data.next_timer_us = next_timer_us;
	data.bucket = which_bucket(next_timer_us, nr_iowaiters);
	data.predicted_us = static_cast<unsigned int>(
		div_round64(static_cast<u64>(next_timer_us) * data.correction_factor[data.bucket], UNITY));
	get_typical_interval(data);

	s64 limit = latency_req;
	const unsigned int interactivity = data.predicted_us / performance_multiplier(load, nr_iowaiters);
	if (interactivity < limit)
		limit = interactivity;

	if (data.next_timer_us > 5 && states.count() > 1 && !states.disabled(1))
		data.last_state_idx = 1;
	for (int i = 1; i < states.count(); i++) {
		if (states.disabled(i))
			continue;
		if (states.residency(i) > data.predicted_us)
			continue;
		if (static_cast<s64>(states.latency(i)) > limit)
			continue;
		data.last_state_idx = i;
	}
	return data.last_state_idx;
}

// What the last idle period teaches, for the state at `last_state_idx`
// (whether it measures its time, its exit latency) and the time the core
// measured: that time (the whole timer distance when the state cannot
// measure it) against the timer distance, folded into the bucket's
// factor with weight 1/8, and into the ring.
inline void menu_update(struct menu_device &data, bool time_valid, unsigned int exit_latency, int last_residency)
{
	unsigned int measured;
	if (time_valid) {
		measured = last_residency > 0 ? static_cast<unsigned int>(last_residency) : 0;
		if (measured > exit_latency)
			measured -= exit_latency;
		if (measured > data.next_timer_us)
			measured = data.next_timer_us;
	} else {
		measured = data.next_timer_us;
	}

	unsigned int factor = data.correction_factor[data.bucket];
	factor -= factor / DECAY;
	if (data.next_timer_us > 0 && measured < MAX_INTERESTING)
		factor += RESOLUTION * measured / data.next_timer_us;
	else
		factor += RESOLUTION;
	data.correction_factor[data.bucket] = factor;

	data.intervals[data.interval_ptr++] = measured;
	if (data.interval_ptr >= INTERVALS)
		data.interval_ptr = 0;
}

// A processor's record when its device is enabled under the governor.
inline void reset(struct menu_device &data)
{
	data = {};
	for (unsigned int &factor : data.correction_factor)
		factor = UNITY;
}

} // namespace menu_rules
