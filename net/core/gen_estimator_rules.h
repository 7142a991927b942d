// The rate estimator's fixed-point averaging, shared with the host tests.
// Averages are kept scaled: bytes per second times 32, packets per second
// times 1024.
#pragma once

namespace gen_est {

// Interval indices 0 to 5 stand for 2^-2 to 2^3 seconds.
constexpr int interval_min = -2;
constexpr int interval_max = 3;
constexpr int intervals = interval_max - interval_min + 1;

// The period of interval index idx, in jiffies of a 250 Hz tick rate
// scaled to hz: a quarter second times 2^idx.
constexpr unsigned long period(int idx, unsigned long hz) { return ((hz / 4) << idx); }

struct Average {
	unsigned long long avbps; // bytes per second << 5
	unsigned int avpps;       // packets per second << 10
};

// One sample after `bytes` and `packets` more were counted during a
// period of index idx; the weight of the new sample is 2^-ewma_log.
constexpr Average sample(Average a, int idx, int ewma_log, unsigned long long bytes, unsigned int packets)
{
	const unsigned long long brate = bytes << (7 - idx);
	a.avbps += (brate >> ewma_log) - (a.avbps >> ewma_log);
	const unsigned int prate = packets << (12 - idx);
	a.avpps += (prate >> ewma_log) - (a.avpps >> ewma_log);
	return a;
}

// The published figures.
constexpr unsigned long long bps(const Average &a) { return (a.avbps + 15) >> 5; }
constexpr unsigned long long pps(const Average &a) { return (a.avpps + 511) >> 10; }

} // namespace gen_est
