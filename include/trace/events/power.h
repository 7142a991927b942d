// The power-management trace events (system "power"): the idle loop
// entering and leaving an idle state and wake-up sources activated and
// deactivated, which this system emits, and the rest of the table below.
// Records start with the tracing header; their layouts are seen by user
// space, hence the asserts.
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

// The rest of the "power" table. The device sleep phases fire the device
// callback events and mark each phase's beginning and end with
// suspend_resume, as the thaw of the task freezer does. Events of
// subsystems this system does not have yet (processor frequencies, clock
// and power-domain gating) are defined for them and fire nowhere today.
extern "C" {
extern struct tracepoint __tracepoint_cpu_frequency;
extern struct tracepoint __tracepoint_pstate_sample;
extern struct tracepoint __tracepoint_device_pm_callback_start;
extern struct tracepoint __tracepoint_device_pm_callback_end;
extern struct tracepoint __tracepoint_suspend_resume;
extern struct tracepoint __tracepoint_clock_enable;
extern struct tracepoint __tracepoint_clock_disable;
extern struct tracepoint __tracepoint_clock_set_rate;
extern struct tracepoint __tracepoint_power_domain_target;
extern struct tracepoint __tracepoint_pm_qos_add_request;
extern struct tracepoint __tracepoint_pm_qos_update_request;
extern struct tracepoint __tracepoint_pm_qos_remove_request;
extern struct tracepoint __tracepoint_pm_qos_update_request_timeout;
extern struct tracepoint __tracepoint_pm_qos_update_target;
extern struct tracepoint __tracepoint_pm_qos_update_flags;
extern struct tracepoint __tracepoint_dev_pm_qos_add_request;
extern struct tracepoint __tracepoint_dev_pm_qos_update_request;
extern struct tracepoint __tracepoint_dev_pm_qos_remove_request;
}

struct device;

// (frequency, CPU): class cpu.
inline constexpr tracepoint_event<__tracepoint_cpu_frequency, unsigned int, unsigned int> trace_cpu_frequency;
// (core busy, scaled busy, state, mperf, aperf, frequency)
inline constexpr tracepoint_event<__tracepoint_pstate_sample, u32, u32, u32, u64, u64, u32> trace_pstate_sample;
// (device, the operations' description or null, the power event)
inline constexpr tracepoint_event<__tracepoint_device_pm_callback_start, struct device *, const char *, int>
	trace_device_pm_callback_start;
// (device, the callback's error)
inline constexpr tracepoint_event<__tracepoint_device_pm_callback_end, struct device *, int>
	trace_device_pm_callback_end;
// (the action's text, kept by address; a value; true at its beginning)
inline constexpr tracepoint_event<__tracepoint_suspend_resume, const char *, int, bool> trace_suspend_resume;
// (name, state, CPU): classes clock and power_domain.
inline constexpr tracepoint_event<__tracepoint_clock_enable, const char *, unsigned int, unsigned int>
	trace_clock_enable;
inline constexpr tracepoint_event<__tracepoint_clock_disable, const char *, unsigned int, unsigned int>
	trace_clock_disable;
inline constexpr tracepoint_event<__tracepoint_clock_set_rate, const char *, unsigned int, unsigned int>
	trace_clock_set_rate;
inline constexpr tracepoint_event<__tracepoint_power_domain_target, const char *, unsigned int, unsigned int>
	trace_power_domain_target;
// (class, value)
inline constexpr tracepoint_event<__tracepoint_pm_qos_add_request, int, s32> trace_pm_qos_add_request;
inline constexpr tracepoint_event<__tracepoint_pm_qos_update_request, int, s32> trace_pm_qos_update_request;
inline constexpr tracepoint_event<__tracepoint_pm_qos_remove_request, int, s32> trace_pm_qos_remove_request;
// (class, value, time-out in microseconds)
inline constexpr tracepoint_event<__tracepoint_pm_qos_update_request_timeout, int, s32, unsigned long>
	trace_pm_qos_update_request_timeout;
// (request action, previous value, current value)
inline constexpr tracepoint_event<__tracepoint_pm_qos_update_target, int, int, int> trace_pm_qos_update_target;
inline constexpr tracepoint_event<__tracepoint_pm_qos_update_flags, int, int, int> trace_pm_qos_update_flags;
// (device, request type, new value)
inline constexpr tracepoint_event<__tracepoint_dev_pm_qos_add_request, struct device *, int, s32>
	trace_dev_pm_qos_add_request;
inline constexpr tracepoint_event<__tracepoint_dev_pm_qos_update_request, struct device *, int, s32>
	trace_dev_pm_qos_update_request;
inline constexpr tracepoint_event<__tracepoint_dev_pm_qos_remove_request, struct device *, int, s32>
	trace_dev_pm_qos_remove_request;
