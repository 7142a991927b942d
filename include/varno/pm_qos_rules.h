// Quality-of-service constraints: the numbers user space and drivers see,
// and the decisions that need no list or lock: which value a constraint set
// settles on, what a flag query answers, how a write to a class's device is
// read. The list engines in kernel/power/qos.cpp and the per-device sets in
// drivers/base/power/qos.cpp call these; the host tests drive them.
#pragma once

#include <varno/types.h>

// Classes: indexes into pm_qos_array; 0 is the reserved empty class.
inline constexpr int PM_QOS_RESERVED = 0;
inline constexpr int PM_QOS_CPU_DMA_LATENCY = 1;
inline constexpr int PM_QOS_NETWORK_LATENCY = 2;
inline constexpr int PM_QOS_NETWORK_THROUGHPUT = 3;
inline constexpr int PM_QOS_NUM_CLASSES = 4;

inline constexpr s32 PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE = 2000000000;
inline constexpr s32 PM_QOS_NETWORK_LAT_DEFAULT_VALUE = 2000000000;
inline constexpr s32 PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE = 0;
// A request for this value asks for the class's default.
inline constexpr s32 PM_QOS_DEFAULT_VALUE = -1;

enum pm_qos_type {
	PM_QOS_UNITIALIZED = 0,
	PM_QOS_MAX = 1, // the largest request wins
	PM_QOS_MIN = 2, // the smallest request wins
};

enum pm_qos_req_action {
	PM_QOS_ADD_REQ = 0,
	PM_QOS_UPDATE_REQ = 1,
	PM_QOS_REMOVE_REQ = 2,
};

// Per-device request kinds and flag bits.
enum dev_pm_qos_req_type {
	DEV_PM_QOS_RESUME_LATENCY = 1,
	DEV_PM_QOS_LATENCY_TOLERANCE = 2,
	DEV_PM_QOS_FLAGS = 3,
};
inline constexpr s32 DEVQOS_FLAG_NO_POWER_OFF = 0x1;
inline constexpr s32 DEVQOS_FLAG_REMOTE_WAKEUP = 0x2;
inline constexpr s32 DEVQOS_DEFAULT_VALUE = -1;
inline constexpr s32 DEVQOS_RESUME_LATENCY_DEFAULT_VALUE = 0;
inline constexpr s32 DEVQOS_LATENCY_TOLERANCE_DEFAULT_VALUE = 0;
inline constexpr s32 DEVQOS_LATENCY_TOLERANCE_NO_CONSTRAINT = -1;
// A latency tolerance meaning that any latency will do.
inline constexpr s32 DEVQOS_LATENCY_ANY = 0x7FFFFFFF;

enum pm_qos_flags_status {
	PM_QOS_FLAGS_UNDEFINED = -1, // no set or no flag request
	PM_QOS_FLAGS_NONE = 0,
	PM_QOS_FLAGS_SOME = 1,
	PM_QOS_FLAGS_ALL = 2,
};

namespace pm_qos_rules {

// What a set of requests settles on. `smallest` and `largest` are the
// first and last values of the ascending list and are read only when it
// is not empty. An unknown type has no answer: `known` turns false and the
// caller treats that as the fatal fault it is.
struct Aggregate {
	s32 value;
	bool known;
};

constexpr Aggregate aggregate(enum pm_qos_type type, bool empty, s32 smallest, s32 largest,
			      s32 no_constraint_value)
{
	if (empty)
		return {no_constraint_value, true};
	switch (type) {
	case PM_QOS_MIN:
		return {smallest, true};
	case PM_QOS_MAX:
		return {largest, true};
	default:
		return {0, false};
	}
}

// The value a request stands for: -1 means the set's default.
constexpr s32 requested_value(s32 value, s32 default_value)
{
	return value == PM_QOS_DEFAULT_VALUE ? default_value : value;
}

// The answer to a flag query over a set with at least one flag request.
constexpr enum pm_qos_flags_status flags_status(s32 effective_flags, s32 mask)
{
	const s32 v = effective_flags & mask;
	if (v == 0)
		return PM_QOS_FLAGS_NONE;
	return v == mask ? PM_QOS_FLAGS_ALL : PM_QOS_FLAGS_SOME;
}

// A user flags request after setting or clearing the bits of `mask`.
constexpr s32 changed_flags(s32 flags, s32 mask, bool set) { return set ? (flags | mask) : (flags & ~mask); }

// How a write to a class device is taken: exactly four bytes are the raw
// native-endian value; any other length is hexadecimal text.
enum class WriteForm { raw, hex_text };
inline constexpr unsigned long RAW_WRITE_SIZE = sizeof(s32);

constexpr WriteForm write_form(unsigned long count)
{
	return count == RAW_WRITE_SIZE ? WriteForm::raw : WriteForm::hex_text;
}

} // namespace pm_qos_rules
