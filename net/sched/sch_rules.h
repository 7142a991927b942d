// Arithmetic of the traffic-control framework that needs no kernel
// state: automatic handles, and the rules the framework and its kinds
// apply to what user space hands in. Shared with the host tests.
#pragma once

#include <uapi/varno/pkt_sched.h>

namespace sch_rules {

// Automatic handles start after 8000:0 and advance one major per try.
constexpr unsigned int autohandle_start = TC_H_MAKE(0x80000000U, 0);
// How many tries creation makes before giving up on a crowded device.
constexpr int autohandle_tries = 0x8000;

// The try after cur: one major further, wrapping from FFFE:0 to 8000:0
// (FFFF:0 is never handed out).
constexpr unsigned int next_autohandle(unsigned int cur)
{
	cur += TC_H_MAKE(0x10000U, 0);
	return cur == TC_H_MAKE(TC_H_ROOT, 0) ? autohandle_start : cur;
}

} // namespace sch_rules

namespace sch_rules {

// The shift counts of a size table must be below the width of the
// lengths they shift.
constexpr bool stab_shifts_ok(const struct tc_sizespec &s) { return s.cell_log < 32 && s.size_log < 32; }

} // namespace sch_rules

namespace sch_rules {

// A rate table attribute carries 256 transmission times of 4 bytes.
constexpr int rtab_payload = 1024;

// Whether a rate table can be used: a rate, a cell size other than one
// byte, and a cell shift below the width of the lengths it shifts.
constexpr bool rtab_spec_ok(const struct tc_ratespec &r) { return r.rate != 0 && r.cell_log != 0 && r.cell_log < 32; }

enum class RtabLink { gave_up, ethernet, atm };

struct AtmCells {
	unsigned int low, high; // the table slots compared
};

// The slots of the smallest and the next ATM cell count above the
// minimum packet unit.
constexpr AtmCells atm_cells(const struct tc_ratespec &r)
{
	const unsigned int low = (r.mpu + 47U) / 48U * 48U;
	const unsigned int high = (low + 1U + 47U) / 48U * 48U;
	return {low >> r.cell_log, (high >> r.cell_log) - 1U};
}

// Which link layer a table of an unaware specification was made for: in
// ATM framing the lengths of one cell cost the same, so the first and the
// last slot of one cell hold equal times. Above 100 Mbit/s, or with an
// empty table, the answer is Ethernet without a look.
constexpr RtabLink rtab_linklayer(const struct tc_ratespec &r, const unsigned int *data)
{
	if (r.rate > 12500000U || data[0] == 0)
		return RtabLink::gave_up;
	const AtmCells c = atm_cells(r);
	if (c.high > c.low && c.high < 256 && data[c.low] == data[c.high])
		return RtabLink::atm;
	return RtabLink::ethernet;
}

struct MultShift {
	unsigned int mult;
	unsigned char shift;
};

// The multiplier and shift that turn a length in bytes into nanoseconds
// at rate bytes per second: the largest multiplier that keeps bit 31, so
// (len * mult) >> shift loses the least. Rate 0 gives 1 and 0.
constexpr MultShift rate_mult_shift(unsigned long long rate)
{
	MultShift r = {1, 0};
	if (!rate)
		return r;
	unsigned long long factor = 1000000000ULL;
	for (;;) {
		r.mult = static_cast<unsigned int>(factor / rate);
		if ((r.mult & (1U << 31)) || (factor & (1ULL << 63)))
			break;
		factor <<= 1;
		r.shift++;
	}
	return r;
}

// The bucket of a class id in a class hash of mask + 1 buckets.
constexpr unsigned int class_hash(unsigned int id, unsigned int mask)
{
	id ^= id >> 8;
	id ^= id >> 4;
	return id & mask;
}

// Whether a class hash of size buckets holding elems classes must grow.
constexpr bool class_hash_should_grow(unsigned int elems, unsigned int size) { return elems * 4 > size * 3; }

} // namespace sch_rules

namespace sch_rules {

// The action index after cur: index 0 is never handed out.
constexpr unsigned int next_action_index(unsigned int cur) { return cur + 1 == 0 ? 1 : cur + 1; }

} // namespace sch_rules
