// The destination collection's timing: how the delay to the next run
// backs off while handed-over entries stay referenced, and how a new
// hand-over pulls it back in. Called by net/core/dst.cpp; tested on the
// host.
#pragma once

#include <varno/types.h>

namespace dst_gc_rules {

// In jiffies.
constexpr unsigned long DST_GC_MIN = 25;    // 0.1 s
constexpr unsigned long DST_GC_INC = 125;   // 0.5 s
constexpr unsigned long DST_GC_MAX = 30000; // 120 s
// Longer delays are rounded to whole seconds.
constexpr unsigned long DST_GC_ROUND_ABOVE = 1000; // 4 s

struct Timer {
	unsigned long inc;
	unsigned long expires;
};

// The timer after a run that destroyed work_performed entries and found
// delayed ones still referenced (at least one). Little progress (at most
// a tenth) backs off by a growing step up to the cap; good progress
// starts again from the shortest delay.
constexpr Timer after_run(Timer t, unsigned long work_performed, unsigned long delayed)
{
	if (work_performed > delayed / 10)
		return {DST_GC_INC, DST_GC_MIN};
	unsigned long expires = t.expires + t.inc;
	if (expires > DST_GC_MAX)
		expires = DST_GC_MAX;
	return {t.inc + DST_GC_INC, expires};
}

// A hand-over: a backed-off collection is pulled in to the shortest
// delay (true: reschedule it now).
constexpr bool on_handover(Timer &t)
{
	if (t.inc <= DST_GC_INC)
		return false;
	t = {DST_GC_INC, DST_GC_MIN};
	return true;
}

// Whether a delay is long enough to be rounded to whole seconds.
constexpr bool rounded(unsigned long expires) { return expires > DST_GC_ROUND_ABOVE; }

} // namespace dst_gc_rules
