// The per-CPU allocator's internal header as the host tests read it: after
// the C++ library's headers, as a system header (the kernel's limit macros
// replace the library's identical values), with the clashing names renamed.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include "../../mm/percpu-internal.h"
#include "kapi_rename_off.h"
