// The kernel headers of the probe-argument tests, read after the C++
// library's own: as a system header, the kernel's limit macros replace the
// library's identical values without a warning.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <asm/ptrace.h>
#include <varno/slab.h>
#include <varno/trace_seq.h>
#include "../../kernel/trace/trace_probe.h"
#include "kapi_rename_off.h"
