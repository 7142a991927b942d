// The TCP header as it is on the wire (all multi-byte fields big-endian).
#pragma once

#include <varno/types.h>

struct tcphdr {
	u16 source;
	u16 dest;
	u32 seq;
	u32 ack_seq;
	// Little-endian bit order of the two bytes at offset 12: four reserved
	// bits, the data offset, then the flag byte from FIN upwards.
	u16 res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
	u16 window;
	u16 check;
	u16 urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20, "the TCP header is 20 bytes");
static_assert(__builtin_offsetof(struct tcphdr, seq) == 4, "tcphdr layout");
static_assert(__builtin_offsetof(struct tcphdr, ack_seq) == 8, "tcphdr layout");
static_assert(__builtin_offsetof(struct tcphdr, window) == 14, "tcphdr layout");
static_assert(__builtin_offsetof(struct tcphdr, check) == 16, "tcphdr layout");
static_assert(__builtin_offsetof(struct tcphdr, urg_ptr) == 18, "tcphdr layout");

// Connection states as users see them (tcp_info, socket listings) are the
// TCP_* values of varno/sock.h.
