// Software TCP segmentation for drivers whose hardware sends a header
// from one buffer and payload from others: the driver builds each
// segment's headers in its own memory with these helpers and points the
// hardware at the payload in place. TCP over IPv4 only.
#pragma once

#include <varno/types.h>

struct sk_buff;

// The driver's iterator over one packet's payload.
struct tso_t {
	int next_frag_idx; // the next page fragment to use
	void *data;        // the next payload byte
	size_t size;       // bytes left in the current piece
	u16 ip_id;         // identification of the next segment, host order
	u32 tcp_seq;       // sequence number of the next payload byte, host order
};

extern "C" {
// An upper bound of the transmit descriptors the packet needs.
int tso_count_descs(struct sk_buff *skb);
void tso_start(struct sk_buff *skb, struct tso_t *tso);
// Writes the headers of the next segment of `size` payload bytes to hdr.
void tso_build_hdr(struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last);
// The segment took `size` bytes of payload.
void tso_build_data(struct sk_buff *skb, struct tso_t *tso, int size);
}
