// The kernel header of the event filter tests, read after the C++
// library's own: as a system header, the kernel's limit macros replace the
// library's identical values without a warning.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include "../../kernel/trace/trace_events_filter.h"
#include "kapi_rename_off.h"
