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
}
