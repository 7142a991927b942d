// The deadline scheduler's arithmetic: which direction a new batch takes
// and how tunables are read and clamped.
#pragma once

namespace deadline_rules {

enum class Direction { none, read, write };

// Chooses the direction of a new batch. Reads win until they have been
// chosen `writes_starved` times while writes waited; choosing writes
// resets the count.
constexpr Direction choose_direction(bool reads, bool writes, unsigned int &starved, int writes_starved)
{
	if (reads) {
		if (writes) {
			bool over = static_cast<long long>(starved) >= writes_starved;
			starved++;
			if (over) {
				starved = 0;
				return Direction::write;
			}
		}
		return Direction::read;
	}
	if (writes) {
		starved = 0;
		return Direction::write;
	}
	return Direction::none;
}

// Whether the current batch goes on with its next request.
constexpr bool batch_continues(bool have_next, unsigned int batching, int fifo_batch)
{
	return have_next && static_cast<long long>(batching) < fifo_batch;
}

// A tunable as written: a signed decimal number (leading garbage reads
// as 0, trailing text is ignored), truncated to 32 bits and clamped.
constexpr int parse_clamped(const char *s, long long lo, long long hi)
{
	long long v = 0;
	bool neg = false;
	if (*s == '-' || *s == '+')
		neg = *s++ == '-';
	while (*s >= '0' && *s <= '9') {
		v = v * 10 + (*s++ - '0');
		if (v > 0xFFFFFFFFLL)
			v &= 0xFFFFFFFFLL;
	}
	if (neg)
		v = -v;
	int truncated = static_cast<int>(static_cast<unsigned int>(v));
	long long t = truncated;
	if (t < lo)
		t = lo;
	if (t > hi)
		t = hi;
	return static_cast<int>(t);
}

// Milliseconds and ticks at 250 ticks a second; milliseconds round up.
// Worked in 64 bits: the largest value written must not wrap on the way.
constexpr long long ticks_to_ms(int ticks) { return static_cast<long long>(ticks) * 4; }
constexpr int ms_to_ticks(int ms) { return static_cast<int>((static_cast<long long>(ms) + 3) / 4); }

} // namespace deadline_rules
