// System sleep's decisions that need no lock: the words of /sys/power/state
// and pm_test, the labels the platform's valid states give, the rings of
// the suspend statistics and their names. kernel/power/suspend.cpp and
// main.cpp call these; the host tests drive them.
#pragma once

#include <varno/pm_sleep_rules.h>
#include <varno/types.h>

namespace suspend_rules {

inline constexpr int STATE_COUNT = 4; // on, freeze, standby, mem
inline constexpr int STATE_DISK = 4;  // the "disk" word
inline constexpr int TEST_COUNT = 6;

// The length of a written word: up to the first line end.
constexpr size_t word_len(const char *buf, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (buf[i] == '\n')
			return i;
	}
	return n;
}

constexpr bool word_is(const char *buf, size_t len, const char *word)
{
	size_t i = 0;
	for (; i < len && word[i]; i++) {
		if (buf[i] != word[i])
			return false;
	}
	return i == len && !word[i];
}

// The state a write to the state file asks for: STATE_DISK for "disk",
// the matching offered label's state (labels[i] is offered when
// states[i] is non-zero), else 0.
constexpr int decode_state(const char *buf, size_t n, const char *const labels[STATE_COUNT],
			   const int states[STATE_COUNT])
{
	const size_t len = word_len(buf, n);
	if (word_is(buf, len, "disk"))
		return STATE_DISK;
	for (int i = 1; i < STATE_COUNT; i++) {
		if (states[i] && labels[i] && word_is(buf, len, labels[i]))
			return states[i];
	}
	return 0;
}

// The test level a write to pm_test names, or -1.
constexpr int decode_test_level(const char *buf, size_t n, const char *const names[TEST_COUNT])
{
	const size_t len = word_len(buf, n);
	for (int i = 0; i < TEST_COUNT; i++) {
		if (word_is(buf, len, names[i]))
			return i;
	}
	return -1;
}

// The states the labels carry once the platform says which of standby
// and mem are valid: from "mem" down, each valid state takes the next
// label; with relative labels an invalid state leaves its label to the
// next one; freeze follows, and the labels below it are not offered.
constexpr void fill_states(int states[STATE_COUNT], bool standby_valid, bool mem_valid, bool relative)
{
	int slot = 3;
	const bool valid[2] = {mem_valid, standby_valid};
	const int state_of[2] = {3, 2};
	for (int k = 0; k < 2; k++) {
		if (valid[k])
			states[slot--] = state_of[k];
		else if (!relative)
			states[slot--] = 0;
	}
	states[slot--] = 1;
	for (; slot >= 1; slot--)
		states[slot] = 0;
	states[0] = 0;
}

// The errors of failed transitions go in their own ring.
constexpr void record_failed_errno(suspend_stats &stats, int err)
{
	const int slot = ((stats.last_failed_errno % REC_FAILED_NUM) + REC_FAILED_NUM) % REC_FAILED_NUM;
	stats.errno[slot] = err;
	stats.last_failed_errno = (slot + 1) % REC_FAILED_NUM;
}

// Slot of a ring's newest entry (age 0) or older one (age 1).
constexpr int ring_slot(int write_index, int age)
{
	const int idx = write_index - 1 - age;
	return ((idx % REC_FAILED_NUM) + REC_FAILED_NUM) % REC_FAILED_NUM;
}

// The name the statistics print for a step ("" for those not named).
constexpr const char *step_name(int step)
{
	switch (step) {
	case SUSPEND_FREEZE:
		return "freeze";
	case SUSPEND_PREPARE:
		return "prepare";
	case SUSPEND_SUSPEND:
		return "suspend";
	case SUSPEND_SUSPEND_NOIRQ:
		return "suspend_noirq";
	case SUSPEND_RESUME_NOIRQ:
		return "resume_noirq";
	case SUSPEND_RESUME:
		return "resume";
	default:
		return "";
	}
}

} // namespace suspend_rules
