// Support for IP-in-IP style tunnels: what a tunnel driver calls to strip
// an outer header on receive and to prepare a packet's offload state
// before it encapsulates it.
#pragma once

#include <varno/skbuff.h>
#include <varno/types.h>

struct net_device;
struct rtable;
struct rtnl_link_stats64;
struct sock;

// What a tunnel device counts on each processor (its `tstats`). Each
// counter is written by its own processor only, and read whole by
// ip_tunnel_get_stats64 (a 64-bit access is one access on this machine).
struct pcpu_sw_netstats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 tx_packets;
	u64 tx_bytes;
};

extern "C" {
// Wraps the packet in a 20-byte IPv4 header (the given DF field in network
// order, protocol, TOS, TTL, addresses) and sends it on rt, whose reference
// passes to the packet; xnet: it leaves its namespace, and its owner and
// mark with it. The bytes the packet had on entry, or 0 when it was not
// sent (congestion counts as sent).
int iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, u32 src, u32 dst, u8 proto, u8 tos,
		  u8 ttl, u16 df, bool xnet);
// Adds up the device's per-processor counters into tot, with the error
// counts the device keeps itself; returns tot.
struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *tot);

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
