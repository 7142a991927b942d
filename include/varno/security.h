// Security hooks.
//
// Present form: no security module is registered, so each hook makes the
// decision the kernel makes without one.
#pragma once

#include <varno/capability.h>
#include <varno/errno.h>

struct timespec;
struct timezone;

// Setting the clock or the time zone needs the set-time capability.
static inline int security_settime(const struct timespec *, const struct timezone *)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}
