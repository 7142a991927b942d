// The kernel headers the zone tests use, read after the C++ library's own
// (the kernel's limit macros replace the library's identical values).
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/sysctl.h>
#include "kapi_rename_off.h"
