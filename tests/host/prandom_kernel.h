// The kernel headers the random-number tests and their stand-ins use, read
// after the C++ library's own (the kernel's limit macros replace the
// library's identical values without a redefinition warning).
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/jiffies.h>
#include <varno/timer.h>
#include "kapi_rename_off.h"
