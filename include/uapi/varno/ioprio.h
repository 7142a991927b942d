// I/O priorities as the ioprio_set and ioprio_get calls carry them: a
// class in the top three of sixteen bits, a level in the rest.
#pragma once

enum : int {
	IOPRIO_CLASS_SHIFT = 13,
	IOPRIO_PRIO_MASK = (1 << IOPRIO_CLASS_SHIFT) - 1,
};

// Classes.
enum : int {
	IOPRIO_CLASS_NONE = 0, // none set: derived from the CPU nice value
	IOPRIO_CLASS_RT = 1,
	IOPRIO_CLASS_BE = 2,
	IOPRIO_CLASS_IDLE = 3,
};

// Levels of the real-time and best-effort classes: 0 (highest) to 7.
enum : int {
	IOPRIO_BE_NR = 8,
};

// Selectors of the calls' `which`.
enum : int {
	IOPRIO_WHO_PROCESS = 1,
	IOPRIO_WHO_PGRP = 2,
	IOPRIO_WHO_USER = 3,
};

constexpr int IOPRIO_PRIO_VALUE(int cls, int data) { return (cls << IOPRIO_CLASS_SHIFT) | data; }
constexpr int IOPRIO_PRIO_CLASS(int ioprio) { return ioprio >> IOPRIO_CLASS_SHIFT; }
constexpr int IOPRIO_PRIO_DATA(int ioprio) { return ioprio & IOPRIO_PRIO_MASK; }

static_assert(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4) == 16388 && IOPRIO_PRIO_MASK == 0x1FFF);
