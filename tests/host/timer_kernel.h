// The timer arithmetic the timer tests use, read after the C++ library's
// own headers (the kernel's limit macros replace the library's identical
// values without a redefinition warning).
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include "../../kernel/time/clockevents_math.h"
#include "../../kernel/time/hrtimer_math.h"
#include "../../kernel/time/timer_wheel.h"
#include "kapi_rename_off.h"
