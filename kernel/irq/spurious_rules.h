// The counting rules of the unhandled-interrupt detector, apart from the
// descriptor and its lock: how a handler result is judged and when a line
// counts as stuck.
#pragma once

#include <varno/types.h>

namespace spurious_rules {

inline constexpr unsigned int RESULT_NONE = 0, RESULT_HANDLED = 1, RESULT_WAKE_THREAD = 2;
// Judged every 100,000 interrupts; stuck above 99,900 unhandled.
inline constexpr unsigned int SAMPLE = 100000;
inline constexpr unsigned int STUCK_ABOVE = 99900;
// Unhandled interrupts further apart than this start counting anew.
inline constexpr unsigned long UNHANDLED_WINDOW = 25; // jiffies, 100 ms
inline constexpr int SPURIOUS_DEFERRED = static_cast<int>(0x80000000U);

struct LineState {
	unsigned int irq_count;
	unsigned int irqs_unhandled;
	unsigned long last_unhandled;
	int threads_handled_last;
};

enum class Outcome { counted, deferred, stuck };

// A threaded line is judged one interrupt late: when the primary handler
// only woke the thread, whether the thread handled the previous interrupt
// (threads_handled moved) decides. *result is updated; false when the
// judgement is put off to the next interrupt.
constexpr bool judge_threaded(LineState &s, int threads_handled, unsigned int *result)
{
	if (!(*result & RESULT_WAKE_THREAD))
		return true;
	if (*result == RESULT_WAKE_THREAD) {
		if (!(s.threads_handled_last & SPURIOUS_DEFERRED)) {
			s.threads_handled_last |= SPURIOUS_DEFERRED;
			return false;
		}
		int handled = threads_handled | SPURIOUS_DEFERRED;
		if (handled != s.threads_handled_last) {
			*result = RESULT_HANDLED;
			s.threads_handled_last = handled;
		} else {
			*result = RESULT_NONE;
		}
	} else {
		s.threads_handled_last &= ~SPURIOUS_DEFERRED;
	}
	return true;
}

// Counts one judged interrupt at time now (jiffies); stuck when the sample
// ends with too many unhandled. An unhandled interrupt that another line's
// handler took (misrouted) still moves the window, so that the next one
// is judged against it, but does not add to the count.
constexpr Outcome count(LineState &s, unsigned int result, unsigned long now, bool handled_elsewhere = false)
{
	if (result == RESULT_NONE) {
		// Isolated unhandled interrupts never accumulate.
		if (now - s.last_unhandled > UNHANDLED_WINDOW)
			s.irqs_unhandled = 1;
		else
			s.irqs_unhandled++;
		s.last_unhandled = now;
		if (handled_elsewhere)
			s.irqs_unhandled--;
	}
	if (++s.irq_count < SAMPLE)
		return Outcome::counted;
	s.irq_count = 0;
	bool stuck = s.irqs_unhandled > STUCK_ABOVE;
	s.irqs_unhandled = 0;
	return stuck ? Outcome::stuck : Outcome::counted;
}

} // namespace spurious_rules
