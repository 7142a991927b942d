// The time and stime calls for either width of seconds: the native calls
// take 64-bit seconds, the 32-bit entries (compat.cpp) 32-bit ones.
#pragma once

#include <varno/errno.h>
#include <varno/security.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>

namespace time_calls {

// The current seconds, also stored at tloc when one is given.
template <typename Seconds>
long time(Seconds __user *tloc)
{
	const Seconds now = static_cast<Seconds>(get_seconds());
	if (tloc && put_user(now, tloc))
		return -EFAULT;
	return now;
}

// Sets the clock to the whole seconds at tptr once the security module
// allows it. A time the clock refuses (before the epoch) leaves it as it
// was, and the caller is told so rather than answered 0.
template <typename Seconds>
long stime(Seconds __user *tptr)
{
	Seconds seconds;
	if (get_user(seconds, tptr))
		return -EFAULT;
	struct timespec ts = {seconds, 0};
	if (const int err = security_settime(&ts, nullptr))
		return err;
	return do_settimeofday(&ts);
}

} // namespace time_calls
