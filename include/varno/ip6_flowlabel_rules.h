// The rules of flow-label leases that need no kernel state: who may join a
// leased label, how linger and expiry requests become ticks, and when the
// table refuses a socket one more label. Freestanding, for the lease code
// and its host tests alike.
#pragma once

#include <uapi/varno/errno.h>
#include <uapi/varno/in6.h>

namespace ip6_flowlabel_rules {

inline constexpr unsigned int label_mask = 0x000FFFFF; // host order
inline constexpr int max_labels = 4096;                 // in the table
inline constexpr int max_per_socket = 32;               // unprivileged
inline constexpr unsigned int min_seconds = 6;
inline constexpr unsigned int max_unprivileged_seconds = 150;
inline constexpr long ticks_per_second = 250;

// Whether a share mode may be asked for at creation.
constexpr bool share_valid(int share)
{
	return share == FLR_SHARE_EXCLUSIVE || share == FLR_SHARE_PROCESS || share == FLR_SHARE_USER ||
	       share == FLR_SHARE_ANY;
}

// Joining an existing label of share mode `held` with a request of share
// mode `asked`: 0, -EEXIST when the request is exclusive, -EPERM when the
// label is exclusive, the modes differ, or the process or the effective
// user is not the creator's as the mode requires.
constexpr int join_error(int held, int asked, bool excl, bool same_process, bool same_user)
{
	if (excl)
		return -EEXIST;
	if (held == FLR_SHARE_EXCLUSIVE || held != asked)
		return -EPERM;
	if (held == FLR_SHARE_PROCESS && !same_process)
		return -EPERM;
	if (held == FLR_SHARE_USER && !same_user)
		return -EPERM;
	return 0;
}

// A linger or expiry request in seconds as ticks: below 6 s it is 6 s;
// above 150 s it needs the administrator (-EPERM otherwise).
constexpr int lifetime_ticks(unsigned int seconds, bool privileged, long *ticks)
{
	if (seconds < min_seconds)
		seconds = min_seconds;
	else if (seconds > max_unprivileged_seconds && !privileged)
		return -EPERM;
	*ticks = static_cast<long>(seconds) * ticks_per_second;
	return 0;
}

// Whether a socket holding `held` labels may have one more while the
// table holds `in_table`.
constexpr bool room_for_one_more(int in_table, int held, bool privileged)
{
	const int room = max_labels - in_table;
	if (room > max_labels - max_per_socket)
		return true;
	if (room <= 0)
		return false;
	if (privileged)
		return true;
	return held < max_per_socket && !(held > 0 && room < max_labels / 2) && room >= max_labels / 4;
}

} // namespace ip6_flowlabel_rules
