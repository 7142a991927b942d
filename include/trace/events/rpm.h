// The runtime power-management trace events (system "rpm"): the idle,
// suspend and resume requests as they enter the state machine, with the
// device's counters at that moment, and every result they return.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

struct device;

extern "C" {
extern struct tracepoint __tracepoint_rpm_suspend;
extern struct tracepoint __tracepoint_rpm_resume;
extern struct tracepoint __tracepoint_rpm_idle;
extern struct tracepoint __tracepoint_rpm_return_int;
}

// (device, request flags)
inline constexpr tracepoint_event<__tracepoint_rpm_suspend, struct device *, int> trace_rpm_suspend;
inline constexpr tracepoint_event<__tracepoint_rpm_resume, struct device *, int> trace_rpm_resume;
inline constexpr tracepoint_event<__tracepoint_rpm_idle, struct device *, int> trace_rpm_idle;
// (device, the returning code's address, result)
inline constexpr tracepoint_event<__tracepoint_rpm_return_int, struct device *, unsigned long, int>
	trace_rpm_return_int;

// Class rpm_internal; the name follows the fixed part.
struct rpm_internal_record {
	struct trace_entry ent;
	u32 name;
	int flags;
	int usage_count;
	int disable_depth;
	int runtime_auto;
	int request_pending;
	int irq_safe;
	int child_count;

	static size_t dynamic_size(struct device *dev, int flags);
	void assign(struct device *dev, int flags);
};
static_assert(__builtin_offsetof(rpm_internal_record, name) == 8);
static_assert(__builtin_offsetof(rpm_internal_record, flags) == 12);
static_assert(__builtin_offsetof(rpm_internal_record, usage_count) == 16);
static_assert(__builtin_offsetof(rpm_internal_record, child_count) == 36);
static_assert(sizeof(rpm_internal_record) == 40);

// Class rpm_return_int.
struct rpm_return_int_record {
	struct trace_entry ent;
	u32 name;
	unsigned long ip;
	int ret;

	static size_t dynamic_size(struct device *dev, unsigned long ip, int ret);
	void assign(struct device *dev, unsigned long ip, int ret);
};
static_assert(__builtin_offsetof(rpm_return_int_record, name) == 8);
static_assert(__builtin_offsetof(rpm_return_int_record, ip) == 16);
static_assert(__builtin_offsetof(rpm_return_int_record, ret) == 24);
static_assert(sizeof(rpm_return_int_record) == 32);
