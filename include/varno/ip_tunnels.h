// Support for IP-in-IP style tunnels: what a tunnel driver calls to strip
// an outer header on receive and to prepare a packet's offload state
// before it encapsulates it.
#pragma once

#include <varno/skbuff.h>
#include <varno/types.h>

extern "C" {
// Strips hdr_len bytes of outer header (keeping a complete checksum true)
// and makes the packet look freshly received as inner_proto (network
// order; for whole Ethernet frames, the frame's own type). 0 or -ENOMEM.
int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, u16 inner_proto);
// Records the packet's headers as its inner ones before outer headers are
// pushed, and adds gso_type_mask to a segmentation request; otherwise, with
// csum_help, finishes a checksum left to the device (the device will not
// find it under the outer headers). The packet, or an error pointer after
// freeing it.
struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help, int gso_type_mask);
}
