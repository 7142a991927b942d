// The process-events connector's decisions, apart from the sockets: what
// a listener's control message does to the listener count and whether it
// is acknowledged, and which credential changes make a record. Freestanding;
// cn_proc.cpp calls these.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

#include <uapi/varno/cn_proc.h>

namespace cn_proc_rules {

// The only data length a control message may have: one 32-bit operation.
inline constexpr u16 control_len = 4;

struct ControlOutcome {
	bool ignored;       // dropped unanswered: nothing changes, no acknowledgement
	int err;            // positive error number for the acknowledgement
	int listener_delta; // +1 LISTEN, -1 IGNORE, 0 otherwise
};

// A control message with data_len bytes of data and operation op, from a
// sender in the initial user and PID namespaces or not, holding the
// network-administration capability there or not.
constexpr ControlOutcome control(u16 data_len, bool initial_namespaces, bool net_admin, u32 op)
{
	if (data_len != control_len || !initial_namespaces)
		return {true, 0, 0};
	if (!net_admin)
		return {false, EPERM, 0};
	switch (op) {
	case PROC_CN_MCAST_LISTEN:
		return {false, 0, 1};
	case PROC_CN_MCAST_IGNORE:
		return {false, 0, -1};
	default:
		return {false, EINVAL, 0};
	}
}

// The count after an accepted change: an IGNORE never takes it below 0,
// so that a stray IGNORE cannot silence the listeners that come after it.
constexpr int listeners_after(int listeners, int delta)
{
	const int next = listeners + delta;
	return next < 0 ? 0 : next;
}

// An acknowledgement is sent only while somebody listens.
constexpr bool acknowledged(int listeners_now) { return listeners_now >= 1; }

// The credential events: only a user-id or a group-id change makes one.
constexpr bool id_event_known(u32 which_id) { return which_id == PROC_EVENT_UID || which_id == PROC_EVENT_GID; }

} // namespace cn_proc_rules
