// The kernel headers the clock tests use, read after the C++ library's
// own: the kernel's limit macros replace the library's identical values
// without a redefinition warning, and names the C library also uses are
// renamed to kern_<name> while the headers are read.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <asm/rtc.h>
#include <asm/tsc.h>
#include <varno/clocksource.h>
#include <varno/errno.h>
#include <varno/rtc.h>
#include <varno/timer.h>
#include "kapi_rename_off.h"
