// The kernel's time headers as the time tests read them: after the C
// library's, as a system header (the kernel's limit macros replace the
// library's identical values quietly), with the records whose names the C
// library also uses read as kern_<name> (same layout, asserted in the
// headers).
#pragma once
#pragma GCC system_header

#define timespec kern_timespec
#define timeval kern_timeval
#define timezone kern_timezone
#define itimerspec kern_itimerspec
#define itimerval kern_itimerval
#define tm kern_tm
#define timex kern_timex
#include <varno/clocksource.h>
#include <varno/errno.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>
#undef timespec
#undef timeval
#undef timezone
#undef itimerspec
#undef itimerval
#undef tm
#undef timex
