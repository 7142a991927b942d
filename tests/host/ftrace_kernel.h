// The kernel headers the function-tracing host tests use, read after the
// C++ library's own (see containers_kernel.h for why).
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/errno.h>
#include <varno/ftrace.h>
#include "kapi_rename_off.h"

extern "C" void synchronize_sched(void);
