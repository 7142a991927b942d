// The PCIe error trace event "aer_event": the device, the unmasked status
// bits and the severity of each error a device reported.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

extern "C" {
extern struct tracepoint __tracepoint_aer_event;
}

// (device name, status AND NOT mask, severity 0 non-fatal, 1 fatal, 2 corrected)
inline constexpr tracepoint_event<__tracepoint_aer_event, const char *, u32, u8> trace_aer_event;

// The record as the format file publishes it: the name follows the
// fixed part at offset 17.
struct __attribute__((packed)) aer_event_record {
	struct trace_entry ent;
	u32 dev_name;
	u32 status;
	u8 severity;

	static size_t dynamic_size(const char *dev_name, u32 status, u8 severity);
	void assign(const char *dev_name, u32 status, u8 severity);
};
static_assert(__builtin_offsetof(aer_event_record, dev_name) == 8);
static_assert(__builtin_offsetof(aer_event_record, status) == 12);
static_assert(__builtin_offsetof(aer_event_record, severity) == 16);
static_assert(sizeof(aer_event_record) == 17);
