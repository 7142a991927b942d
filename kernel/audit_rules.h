// The decisions of the audit record path and its control protocol, kept
// free of kernel state so that they are tested on the host: who may send
// which message, the rate limit, the backlog, the hold queue, the report
// of lost records and the checks of a status change.
#pragma once

#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/types.h>
#include <uapi/varno/audit.h>

namespace audit_rules {

// The rate window and the least time between two reports of lost
// records, in jiffies (one second at 250 Hz).
inline constexpr unsigned long rate_window = 250;
// Records a caller that must not sleep (or the daemon itself) may queue
// beyond the backlog limit.
inline constexpr unsigned int backlog_reserve = 5;
// The wait for room a producer starts with, and the most a status change
// may set (ten times as long).
inline constexpr u32 backlog_wait_time_default = 15000;
inline constexpr u32 backlog_wait_time_max = 10 * backlog_wait_time_default;
// The longest text of a user message, in bytes.
inline constexpr size_t user_msg_max = 8560;

// The state of the rate limit, under its caller's lock.
struct RateWindow {
	unsigned int messages = 0;
	unsigned long last_check = 0;
};

// Counts one record against limit records a second: true when it may
// pass. A limit of 0 passes everything and counts nothing.
constexpr bool rate_pass(RateWindow &w, unsigned int limit, unsigned long now)
{
	if (!limit)
		return true;
	if (++w.messages < limit)
		return true;
	if (time_after(now, w.last_check + rate_window)) {
		w.last_check = now;
		w.messages = 0;
		return true;
	}
	return false;
}

// Whether a lost record is reported now: always under the halting policy
// or without a rate limit, else at most once a window (last is then
// moved to now).
constexpr bool lost_report_due(int failure, unsigned int rate_limit, unsigned long &last, unsigned long now)
{
	if (failure == 2 || !rate_limit)
		return true;
	if (!time_after(now, last + rate_window))
		return false;
	last = now;
	return true;
}

// Whether a queue of queued records has no room for one more: only a
// non-zero limit bounds it, by reserve records more for callers that
// must not sleep.
constexpr bool backlog_full(u32 queued, unsigned int limit, unsigned int reserve)
{
	return limit && queued > limit + reserve;
}

// Whether a record no daemon took is kept for the next one: only when
// auditing was turned on at boot, and only up to the backlog limit.
constexpr bool hold_keeps(int audit_default, u32 held, unsigned int limit)
{
	return audit_default && (!limit || held < limit);
}

// What a sender needs for a message type.
enum class MsgPermission {
	control,     // the audit-control capability and the initial process-id namespace
	write,	     // the audit-write capability
	unsupported, // the old rule messages
	invalid,     // no such message
};

constexpr bool is_user_msg(int type)
{
	return type == AUDIT_USER || (type >= AUDIT_FIRST_USER_MSG && type <= AUDIT_LAST_USER_MSG) ||
	       (type >= AUDIT_FIRST_USER_MSG2 && type <= AUDIT_LAST_USER_MSG2);
}

constexpr MsgPermission msg_permission(int type)
{
	if (type == AUDIT_LIST || type == AUDIT_ADD || type == AUDIT_DEL)
		return MsgPermission::unsupported;
	if (type == AUDIT_GET || type == AUDIT_SET ||
	    (type >= AUDIT_FIRST_CONTROL_MSG && type <= AUDIT_LAST_CONTROL_MSG))
		return MsgPermission::control;
	if (is_user_msg(type))
		return MsgPermission::write;
	return MsgPermission::invalid;
}

// The checks of a status change that depend on the request alone: 0, or
// -EINVAL for the field that ends the change. A field is checked when its
// mask bit is set; len is the payload length.
constexpr int check_enabled(u32 value)
{
	return value > 2 ? -EINVAL : 0;
}

constexpr int check_failure(u32 value)
{
	return value > 2 ? -EINVAL : 0;
}

// The wait time is the last word: a payload without it cannot set it.
constexpr int check_backlog_wait_time(size_t len, u32 value)
{
	if (len < sizeof(struct audit_status) || value > backlog_wait_time_max)
		return -EINVAL;
	return 0;
}

// A terminal-audit status change: the payload (at most 8 bytes of it)
// over a zeroed status, each field 0 or 1, else -EINVAL and nothing
// changes. A short payload leaves the missing fields 0.
constexpr int check_tty_status(const struct audit_tty_status &s)
{
	return s.enabled > 1 || s.log_passwd > 1 ? -EINVAL : 0;
}

// The length of a user message's text: up to its first NUL, at most
// user_msg_max bytes, never beyond the payload.
constexpr size_t user_msg_len(const char *data, size_t len)
{
	const size_t most = len < user_msg_max ? len : user_msg_max;
	size_t n = 0;
	while (n < most && data[n])
		n++;
	return n;
}

// The length of terminal input: the payload less one trailing NUL.
constexpr size_t user_tty_len(const char *data, size_t len)
{
	return len && !data[len - 1] ? len - 1 : len;
}

} // namespace audit_rules
