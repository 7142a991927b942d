// The module loader's trace events (system "module"): a module loaded and
// freed, a reference taken and dropped, a module asked of user space. The
// records are defined with their events in kernel/module_events.cpp.
#pragma once

#include <varno/tracepoint.h>

struct module;

extern "C" {
extern struct tracepoint __tracepoint_module_load;
extern struct tracepoint __tracepoint_module_free;
extern struct tracepoint __tracepoint_module_get;
extern struct tracepoint __tracepoint_module_put;
extern struct tracepoint __tracepoint_module_request;
}

// (module): its load finished.
inline constexpr tracepoint_event<__tracepoint_module_load, struct module *> trace_module_load;
// (module): its freeing begins.
inline constexpr tracepoint_event<__tracepoint_module_free, struct module *> trace_module_free;
// (module, caller): after the reference was taken or dropped.
inline constexpr tracepoint_event<__tracepoint_module_get, struct module *, unsigned long> trace_module_get;
inline constexpr tracepoint_event<__tracepoint_module_put, struct module *, unsigned long> trace_module_put;
// (requested name, whether the caller waits, caller)
inline constexpr tracepoint_event<__tracepoint_module_request, const char *, bool, unsigned long> trace_module_request;
