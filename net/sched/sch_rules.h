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
