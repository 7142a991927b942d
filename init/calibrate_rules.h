// The arithmetic of the delay loop's direct calibration: which timed trials
// count, and the estimate their rates agree on. Freestanding, so that the
// host tests run the routine the kernel runs.
#pragma once

namespace calibrate_rules {

constexpr int direct_trials = 5;

// A trial counts when the counter did not wrap, both tick edges were seen
// while reading it (a reading before each), and the widest and narrowest
// readings of its rate differ by less than 12.5%.
constexpr bool trial_is_good(unsigned long start, unsigned long post_end, unsigned long pre_start,
			     unsigned long pre_end, unsigned long rate_max, unsigned long rate_min)
{
	return start < post_end && pre_start != 0 && pre_end != 0 && rate_max - rate_min < rate_max / 8;
}

// The rate the good trials agree on (a bad trial's entry is 0): their mean
// once the largest and smallest differ by less than an eighth of it. Until
// then the value further from the mean is dropped (the largest on a tie),
// and on_drop(is_largest, index, value) is told. 0 when fewer than two
// values remain. Of equal values the one at the lower index stands for
// them.
template <typename OnDrop>
constexpr unsigned long direct_estimate(unsigned long (&measured)[direct_trials], OnDrop on_drop)
{
	for (;;) {
		unsigned long count = 0, sum = 0;
		int largest = -1, smallest = -1;
		for (int i = 0; i < direct_trials; i++) {
			if (measured[i] == 0)
				continue;
			count++;
			sum += measured[i];
			if (largest < 0 || measured[i] > measured[largest])
				largest = i;
			if (smallest < 0 || measured[i] < measured[smallest])
				smallest = i;
		}
		if (count < 2)
			return 0;
		const unsigned long estimate = sum / count;
		if (measured[largest] - measured[smallest] < estimate / 8)
			return estimate;
		if (measured[largest] - estimate >= estimate - measured[smallest]) {
			on_drop(true, largest, measured[largest]);
			measured[largest] = 0;
		} else {
			on_drop(false, smallest, measured[smallest]);
			measured[smallest] = 0;
		}
	}
}

} // namespace calibrate_rules
