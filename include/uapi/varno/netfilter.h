// Packet-filter numbers shared with user space: hook verdicts, protocol
// family indexes of the hook tables and the IP hook points.
#pragma once

#include <varno/types.h>

// Verdict codes: the low 8 bits of a verdict word.
enum : unsigned int {
	NF_DROP = 0,
	NF_ACCEPT = 1,
	NF_STOLEN = 2,
	NF_QUEUE = 3,
	NF_REPEAT = 4,
	NF_STOP = 5,
};

// The rest of a verdict word: with NF_QUEUE, bit 15 asks to go on when no
// queue handler serves the packet and bits 16 to 31 name the queue; with
// NF_DROP, bits 16 to 31 carry the error number reported to the caller.
inline constexpr unsigned int NF_VERDICT_MASK = 0x000000ff;
inline constexpr unsigned int NF_VERDICT_FLAG_QUEUE_BYPASS = 0x00008000;
inline constexpr unsigned int NF_VERDICT_QMASK = 0xffff0000;
inline constexpr unsigned int NF_VERDICT_QBITS = 16;

// The queue verdict naming `queue`, and the drop verdict reporting `err`
// (a negative error number).
constexpr unsigned int nf_queue_verdict(unsigned int queue)
{
	return ((queue << NF_VERDICT_QBITS) & NF_VERDICT_QMASK) | NF_QUEUE;
}
constexpr unsigned int nf_drop_verdict(int err)
{
	return (static_cast<unsigned int>(-err) << NF_VERDICT_QBITS) | NF_DROP;
}

// Hook points of IPv4 and IPv6.
enum nf_inet_hooks : unsigned int {
	NF_INET_PRE_ROUTING = 0,
	NF_INET_LOCAL_IN = 1,
	NF_INET_FORWARD = 2,
	NF_INET_LOCAL_OUT = 3,
	NF_INET_POST_ROUTING = 4,
	NF_INET_NUMHOOKS = 5,
};

// Family indexes of the hook tables.
enum : u8 {
	NFPROTO_UNSPEC = 0,
	NFPROTO_INET = 1,
	NFPROTO_IPV4 = 2,
	NFPROTO_ARP = 3,
	NFPROTO_BRIDGE = 7,
	NFPROTO_IPV6 = 10,
	NFPROTO_DECNET = 12,
	NFPROTO_NUMPROTO = 13,
};
