// The scheduler's processor maps and bandwidth arithmetic, read after the
// C++ library's own headers (see containers_kernel.h).
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/cpumask.h>
#include "../../kernel/sched/cpudeadline.h"
#include "../../kernel/sched/cpupri.h"
#include "../../kernel/sched/deadline_bw.h"
#include "kapi_rename_off.h"
