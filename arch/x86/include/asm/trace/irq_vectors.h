// The interrupt-vector trace events (system "irq_vectors"), emitted by
// the tracing handler of each system vector on entry and exit with the
// vector number. While any of them has a probe the processors use the
// trace interrupt table, whose gates lead to those handlers.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_local_timer_entry;
extern struct tracepoint __tracepoint_local_timer_exit;
extern struct tracepoint __tracepoint_reschedule_entry;
extern struct tracepoint __tracepoint_reschedule_exit;
extern struct tracepoint __tracepoint_spurious_apic_entry;
extern struct tracepoint __tracepoint_spurious_apic_exit;
extern struct tracepoint __tracepoint_error_apic_entry;
extern struct tracepoint __tracepoint_error_apic_exit;
extern struct tracepoint __tracepoint_x86_platform_ipi_entry;
extern struct tracepoint __tracepoint_x86_platform_ipi_exit;
extern struct tracepoint __tracepoint_irq_work_entry;
extern struct tracepoint __tracepoint_irq_work_exit;
extern struct tracepoint __tracepoint_call_function_entry;
extern struct tracepoint __tracepoint_call_function_exit;
extern struct tracepoint __tracepoint_call_function_single_entry;
extern struct tracepoint __tracepoint_call_function_single_exit;
extern struct tracepoint __tracepoint_threshold_apic_entry;
extern struct tracepoint __tracepoint_threshold_apic_exit;
extern struct tracepoint __tracepoint_thermal_apic_entry;
extern struct tracepoint __tracepoint_thermal_apic_exit;

// The events' regfunc and unregfunc: the first enabled event switches every
// processor to the trace table, the last disabled one switches back.
void trace_irq_vector_regfunc(void);
void trace_irq_vector_unregfunc(void);
// Reloads this processor's interrupt table: the debug one while it is in
// use, else the trace one while enabled, else the regular one.
void switch_idt(void *unused);
// 1 while the trace table is in use.
extern int trace_idt_ctr;
// Enabled interrupt-vector events.
extern int trace_irq_vector_refcount;
}

inline constexpr tracepoint_event<__tracepoint_local_timer_entry, int> trace_local_timer_entry;
inline constexpr tracepoint_event<__tracepoint_local_timer_exit, int> trace_local_timer_exit;
inline constexpr tracepoint_event<__tracepoint_reschedule_entry, int> trace_reschedule_entry;
inline constexpr tracepoint_event<__tracepoint_reschedule_exit, int> trace_reschedule_exit;
inline constexpr tracepoint_event<__tracepoint_spurious_apic_entry, int> trace_spurious_apic_entry;
inline constexpr tracepoint_event<__tracepoint_spurious_apic_exit, int> trace_spurious_apic_exit;
inline constexpr tracepoint_event<__tracepoint_error_apic_entry, int> trace_error_apic_entry;
inline constexpr tracepoint_event<__tracepoint_error_apic_exit, int> trace_error_apic_exit;
inline constexpr tracepoint_event<__tracepoint_x86_platform_ipi_entry, int> trace_x86_platform_ipi_entry;
inline constexpr tracepoint_event<__tracepoint_x86_platform_ipi_exit, int> trace_x86_platform_ipi_exit;
inline constexpr tracepoint_event<__tracepoint_irq_work_entry, int> trace_irq_work_entry;
inline constexpr tracepoint_event<__tracepoint_irq_work_exit, int> trace_irq_work_exit;
inline constexpr tracepoint_event<__tracepoint_call_function_entry, int> trace_call_function_entry;
inline constexpr tracepoint_event<__tracepoint_call_function_exit, int> trace_call_function_exit;
inline constexpr tracepoint_event<__tracepoint_call_function_single_entry, int> trace_call_function_single_entry;
inline constexpr tracepoint_event<__tracepoint_call_function_single_exit, int> trace_call_function_single_exit;
inline constexpr tracepoint_event<__tracepoint_threshold_apic_entry, int> trace_threshold_apic_entry;
inline constexpr tracepoint_event<__tracepoint_threshold_apic_exit, int> trace_threshold_apic_exit;
inline constexpr tracepoint_event<__tracepoint_thermal_apic_entry, int> trace_thermal_apic_entry;
inline constexpr tracepoint_event<__tracepoint_thermal_apic_exit, int> trace_thermal_apic_exit;

// Class x86_irq_vector: "vector=%d".
struct x86_irq_vector_record {
	struct trace_entry ent;
	int vector;

	void assign(int v) { vector = v; }
};
static_assert(__builtin_offsetof(x86_irq_vector_record, vector) == 8);
static_assert(sizeof(x86_irq_vector_record) == 12);

extern "C" {
// Installs irq_work_exit's refusal of sampling performance events.
int trace_init_perf_perm_irq_work_exit(void);
}
