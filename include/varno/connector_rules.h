// The connector's checks on what reaches it, apart from the sockets: when
// two identifiers name the same callback, and which netlink messages from
// programs are handed to a callback at all. Freestanding; the connector
// calls these.
#pragma once

#include <varno/types.h>

#include <uapi/varno/connector.h>
#include <uapi/varno/netlink.h>

namespace connector_rules {

inline constexpr int netlink_unit = NETLINK_CONNECTOR;
inline constexpr unsigned int groups = 26;
// The largest connector message (header and data) taken from a program.
inline constexpr u32 max_payload = 16384;
inline constexpr u32 nlmsg_header_len = NLMSG_HDRLEN;
inline constexpr u32 msg_header_len = sizeof(struct cn_msg);

constexpr bool ids_equal(const struct cb_id &a, const struct cb_id &b)
{
	return a.idx == b.idx && a.val == b.val;
}

// Whether the first netlink message of a packet of packet_len bytes,
// whose header says nlmsg_len, can carry a connector message: the packet
// holds the whole netlink message, and that a connector header, all of no
// more than max_payload bytes. Anything else is dropped unread.
constexpr bool header_acceptable(u32 packet_len, u32 nlmsg_len)
{
	if (packet_len < nlmsg_header_len || nlmsg_len < nlmsg_header_len)
		return false;
	const u32 payload = nlmsg_len - nlmsg_header_len;
	return payload >= msg_header_len && packet_len >= nlmsg_len && payload <= max_payload;
}

// Whether the data_len bytes of data the connector header of an
// acceptable message announces lie inside that message: a callback reads
// them, and must never read past what the sender wrote.
constexpr bool data_fits(u32 nlmsg_len, u32 data_len)
{
	return data_len <= nlmsg_len - nlmsg_header_len - msg_header_len;
}

} // namespace connector_rules
