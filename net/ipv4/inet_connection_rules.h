// The arithmetic of connection sockets apart from the sockets: the bind
// conflict rule, the SYN table's size, the expiry decision of a request,
// and the walk of the connect-time port search.
#pragma once

#include <varno/types.h>

namespace inet_connection_rules {

// What the bind-conflict rule looks at in one socket of a bucket.
struct BindOwner {
	bool reuse;       // SO_REUSEADDR
	bool reuseport;   // SO_REUSEPORT
	bool listening;
	bool timewait;
	u32 uid;
	int bound_dev_if; // 0: any
	u32 rcv_saddr;    // 0: any
};

// Whether sk may not share a port with sk2 (the IPv4 rule): a wildcard or
// equal address clashes unless both reuse addresses and sk2 is not
// listening, or both reuse the port as one user (or against TIME-WAIT).
// relax keeps address reuse from clashing among non-listeners.
// addr_clash: whether the two bound addresses overlap (the family's test).
constexpr bool bind_conflicts(const BindOwner &sk, const BindOwner &sk2, bool relax, bool addr_clash)
{
	if (sk.bound_dev_if && sk2.bound_dev_if && sk.bound_dev_if != sk2.bound_dev_if)
		return false;
	if ((!sk.reuse || !sk2.reuse || sk2.listening) &&
	    (!sk.reuseport || !sk2.reuseport || (!sk2.timewait && sk.uid != sk2.uid)))
		return addr_clash;
	if (!relax && sk.reuse && sk2.reuse && !sk2.listening)
		return addr_clash;
	return false;
}

constexpr bool bind_conflicts(const BindOwner &sk, const BindOwner &sk2, bool relax)
{
	return bind_conflicts(sk, sk2, relax, !sk2.rcv_saddr || !sk.rcv_saddr || sk2.rcv_saddr == sk.rcv_saddr);
}

// Buckets of the SYN table for a listen backlog: bounded by the system
// limit, at least 8, then the next power of two above (room for one more).
constexpr u32 syn_table_entries(u32 backlog, u32 max_syn_backlog)
{
	u32 n = backlog < max_syn_backlog ? backlog : max_syn_backlog;
	if (n < 8)
		n = 8;
	u32 size = 1;
	while (size < n + 1)
		size <<= 1;
	return size;
}

constexpr u8 syn_table_log(u32 entries)
{
	u8 log = 3;
	while ((1u << log) < entries)
		log++;
	return log;
}

// Whether a timed-out request expires and whether its SYN-ACK goes again.
struct SynAckDecision {
	bool expire;
	bool resend;
};
constexpr SynAckDecision syn_ack_recalc(int num_timeout, bool acked, int thresh, int max_retries, int defer_accept)
{
	if (!defer_accept)
		return {num_timeout >= thresh, true};
	return {num_timeout >= thresh && (!acked || num_timeout >= max_retries),
		!acked || num_timeout >= defer_accept - 1};
}

// The retry threshold under SYN-table pressure: when the table is at least
// half full and mostly of old requests, old ones get fewer retries (never
// fewer than 2).
constexpr int syn_ack_thresh(int max_retries, int qlen, int qlen_young, u8 max_qlen_log)
{
	int thresh = max_retries;
	if (qlen >> (max_qlen_log - 1)) {
		int young = qlen_young << 1;
		while (thresh > 2 && qlen >= young) {
			thresh--;
			young <<= 1;
		}
	}
	return thresh;
}

// The i-th candidate (1-based) of the connect-time port search.
constexpr int connect_port(int low, int remaining, int i, u32 offset)
{
	return low + static_cast<int>((static_cast<u32>(i) + offset) % static_cast<u32>(remaining));
}

} // namespace inet_connection_rules
