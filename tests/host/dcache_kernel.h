// The kernel headers the name-cache tests use, read after the C++
// library's own (see containers_kernel.h).
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/dcache.h>
#include "kapi_rename_off.h"
