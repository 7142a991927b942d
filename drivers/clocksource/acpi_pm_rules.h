// The ACPI power-management timer's read and start-up checks, without the
// port: the verified read's agreement test and the check that the counter
// moves forwards. Freestanding, so that the host tests run the routines the
// kernel runs.
#pragma once

namespace acpi_pm_rules {

// The counter is 24 bits wide.
constexpr unsigned int counter_mask = 0xffffff;

// Three successive reads of an unlatched counter may catch it changing:
// they are taken only when no one of them lies strictly between the other
// two out of order.
constexpr bool reads_disagree(unsigned int v1, unsigned int v2, unsigned int v3)
{
	return (v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2);
}

// The verified read: the middle of three reads that agree.
template <typename Read> unsigned int read_verified(Read &&read)
{
	unsigned int v1, v2, v3;
	do {
		v1 = read() & counter_mask;
		v2 = read() & counter_mask;
		v3 = read() & counter_mask;
	} while (reads_disagree(v1, v2, v3));
	return v2;
}

enum class CounterCheck {
	moves,          // every round saw the counter advance (or wrap)
	went_backwards, // a smaller value that is no wrap: inconsistent
	stood_still,    // a whole round read one value
};

struct CounterCheckResult {
	CounterCheck check;
	// The round's start value and, for went_backwards, the value read.
	unsigned long long start, value;
};

constexpr int check_rounds = 10;
constexpr int reads_per_round = 10000;
// A value below this after a larger start is the counter wrapping.
constexpr unsigned long long wrap_limit = 0xfff;

// Ten rounds, the j-th after a pause of 100 * j microseconds: each reads a
// start value and then up to ten thousand more until one differs. A larger
// value, or a smaller one below wrap_limit, ends the round well.
template <typename Read, typename DelayUs> CounterCheckResult check_counter(Read &&read, DelayUs &&delay_us)
{
	for (int j = 0; j < check_rounds; j++) {
		delay_us(100 * j);
		const unsigned long long start = read();
		int i;
		for (i = 0; i < reads_per_round; i++) {
			const unsigned long long value = read();
			if (value == start)
				continue;
			if (value > start || value < wrap_limit)
				break;
			return {CounterCheck::went_backwards, start, value};
		}
		if (i == reads_per_round)
			return {CounterCheck::stood_still, start, start};
	}
	return {CounterCheck::moves, 0, 0};
}

} // namespace acpi_pm_rules
