// The watchdog framework's decisions that need no device: the timeout
// limits, the capability checks of the ioctls, the magic character and
// whether a close stops the timer. Freestanding, so that the host tests run
// the routines the framework runs.
#pragma once

#include <uapi/varno/watchdog.h>
#include <varno/errno.h>

namespace watchdog_rules {

// Identifiers 0 ... 31; identifier 0 also has the legacy misc device.
constexpr unsigned int max_devices = 32;
constexpr int legacy_minor = 130;
// Written anywhere in a write, it lets the next close stop the timer.
constexpr char magic_char = 'V';

// Limits a driver may give: max_timeout 0 means none, otherwise it may not
// be below min_timeout (such a pair is reset to no limits).
constexpr bool limits_valid(unsigned int min_timeout, unsigned int max_timeout)
{
	return max_timeout >= min_timeout;
}

// A timeout the limits refuse; with max_timeout 0 every value passes.
constexpr bool timeout_invalid(unsigned int t, unsigned int min_timeout, unsigned int max_timeout)
{
	return max_timeout != 0 && (t < min_timeout || t > max_timeout);
}

// The initial timeout chosen from a module parameter: the result, and
// whether the timeout takes the parameter.
struct InitTimeout {
	int result;
	bool take;
};

constexpr InitTimeout init_timeout(unsigned int parm, unsigned int min_timeout, unsigned int max_timeout)
{
	if (parm == 0)
		return {0, false};
	if (timeout_invalid(parm, min_timeout, max_timeout))
		return {-EINVAL, false};
	return {0, true};
}

// WDIOC_SETTIMEOUT before the driver sees the value: 0 or the error.
constexpr int set_timeout_check(bool has_set_timeout, unsigned int options, unsigned int t,
				unsigned int min_timeout, unsigned int max_timeout)
{
	if (!has_set_timeout || !(options & WDIOF_SETTIMEOUT))
		return -EOPNOTSUPP;
	if (timeout_invalid(t, min_timeout, max_timeout))
		return -EINVAL;
	return 0;
}

// WDIOC_KEEPALIVE: 0 or the error.
constexpr int keepalive_check(unsigned int options)
{
	return (options & WDIOF_KEEPALIVEPING) ? 0 : -EOPNOTSUPP;
}

// Whether a close of a running timer stops it: only after the magic
// character, unless the driver has no magic close at all.
constexpr bool release_stops(bool release_allowed, unsigned int options)
{
	return release_allowed || !(options & WDIOF_MAGICCLOSE);
}

} // namespace watchdog_rules
