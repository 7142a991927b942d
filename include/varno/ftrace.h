// The tracing switches other subsystems use: the top-level trace's on/off
// switch, and the stop of tracing on a kernel warning.
#pragma once

extern "C" {
void tracing_on(void);
void tracing_off(void);
int tracing_is_on(void);
// Called by the warning path: switches tracing off when the boot option
// "traceoff_on_warning=" was given, so the trace ends at the warning.
void disable_trace_on_warning(void);
// Freezes the top-level trace into its snapshot buffer now (any context
// but NMI); without an allocated snapshot it notes so and stops tracing.
void tracing_snapshot(void);
// Allocates the top-level snapshot buffer: 0 or an error.
int tracing_alloc_snapshot(void);
// Both: allocates, then takes a snapshot.
void tracing_snapshot_alloc(void);
}
