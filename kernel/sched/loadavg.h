// The arithmetic of the load averages and of the processors' load
// history, apart from the run queues it is applied to.
#pragma once

#include <varno/types.h>

namespace loadavg {

// Fixed point with 11 fraction bits: 1.0 is 2048.
inline constexpr unsigned int FSHIFT = 11;
inline constexpr unsigned long FIXED_1 = 1UL << FSHIFT;
// Decay per 5-second sample of the 1, 5 and 15-minute averages:
// 2048 * e^(-5 s / period), rounded.
inline constexpr unsigned long EXP_1 = 1884;
inline constexpr unsigned long EXP_5 = 2014;
inline constexpr unsigned long EXP_15 = 2037;
// Samples are 5 s plus one tick apart (at 250 Hz).
inline constexpr unsigned long LOAD_FREQ = 5 * 250 + 1;

// One sample: the average decays by exp and moves toward active.
constexpr unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	return (load * exp + active * (FIXED_1 - exp) + FIXED_1 / 2) >> FSHIFT;
}

// x^n in fixed point with frac_bits fraction bits, by squaring.
constexpr unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
	unsigned long result = 1UL << frac_bits;
	if (n) {
		for (;;) {
			if (n & 1) {
				result *= x;
				result += 1UL << (frac_bits - 1);
				result >>= frac_bits;
			}
			n >>= 1;
			if (!n)
				break;
			x *= x;
			x += 1UL << (frac_bits - 1);
			x >>= frac_bits;
		}
	}
	return result;
}

// n samples at once with the same active count.
constexpr unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

// The load history: after degrade_zero_ticks[idx] missed ticks index idx
// is 0; otherwise it decays by degrade_factor[idx][j] / 128 for each set
// bit j of the missed count.
inline constexpr unsigned char degrade_zero_ticks[5] = {0, 8, 32, 64, 128};
inline constexpr unsigned char degrade_factor[5][8] = {
	{0, 0, 0, 0, 0, 0, 0, 0},
	{64, 32, 8, 0, 0, 0, 0, 0},
	{96, 72, 40, 12, 1, 0, 0, 0},
	{112, 98, 75, 43, 15, 1, 0, 0},
	{120, 112, 98, 76, 45, 16, 2, 0},
};

constexpr unsigned long decay_load_missed(unsigned long load, unsigned long missed, int idx)
{
	if (!missed)
		return load;
	if (missed >= degrade_zero_ticks[idx])
		return 0;
	if (idx == 1)
		return load >> missed;
	for (int j = 0; missed; j++, missed >>= 1)
		if (missed & 1)
			load = (load * degrade_factor[idx][j]) >> 7;
	return load;
}

// One history update with this_load after pending ticks (at least 1).
constexpr void update_cpu_load(unsigned long (&cpu_load)[5], unsigned long this_load, unsigned long pending)
{
	cpu_load[0] = this_load;
	for (int i = 1, scale = 2; i < 5; i++, scale += scale) {
		unsigned long old_load = decay_load_missed(cpu_load[i], pending - 1, i);
		unsigned long new_load = this_load;
		// A rising load is rounded up so that it reaches its value.
		if (new_load > old_load)
			new_load += static_cast<unsigned long>(scale - 1);
		cpu_load[i] = (old_load * static_cast<unsigned long>(scale - 1) + new_load) >> i;
	}
}

} // namespace loadavg
