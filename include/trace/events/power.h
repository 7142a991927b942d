// The power-management trace events (system "power") that this system can
// emit: the idle loop entering and leaving an idle state, and wake-up
// sources activated and deactivated. Records start with the tracing
// header; their layouts are seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

extern "C" {
extern struct tracepoint __tracepoint_cpu_idle;
extern struct tracepoint __tracepoint_wakeup_source_activate;
extern struct tracepoint __tracepoint_wakeup_source_deactivate;
}

// The state cpu_idle reports on leaving an idle state.
inline constexpr unsigned int PWR_EVENT_EXIT = 0xffffffffu;

// (state: 0 for polling, 1 for halting, PWR_EVENT_EXIT on leaving; CPU)
inline constexpr tracepoint_event<__tracepoint_cpu_idle, unsigned int, unsigned int> trace_cpu_idle;
// (source name, the combined event counter after the change)
inline constexpr tracepoint_event<__tracepoint_wakeup_source_activate, const char *, unsigned int>
	trace_wakeup_source_activate;
inline constexpr tracepoint_event<__tracepoint_wakeup_source_deactivate, const char *, unsigned int>
	trace_wakeup_source_deactivate;

// Class cpu.
struct power_cpu_record {
	struct trace_entry ent;
	u32 state;
	u32 cpu_id;

	void assign(unsigned int s, unsigned int cpu)
	{
		state = s;
		cpu_id = cpu;
	}
};
static_assert(__builtin_offsetof(power_cpu_record, state) == 8);
static_assert(__builtin_offsetof(power_cpu_record, cpu_id) == 12);
static_assert(sizeof(power_cpu_record) == 16);

// Class wakeup_source; the name follows the fixed part.
struct wakeup_source_record {
	struct trace_entry ent;
	u32 name;
	u64 state;

	static size_t dynamic_size(const char *n, unsigned int) { return ftrace_str_size(n); }
	void assign(const char *n, unsigned int s)
	{
		ftrace_str_packer(this, sizeof(*this)).assign(&name, n);
		state = s;
	}
};
static_assert(__builtin_offsetof(wakeup_source_record, name) == 8);
static_assert(__builtin_offsetof(wakeup_source_record, state) == 16);
static_assert(sizeof(wakeup_source_record) == 24);
