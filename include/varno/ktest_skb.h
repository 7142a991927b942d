// Packets the in-kernel tests build by hand.
#pragma once

#include <uapi/varno/ip.h>
#include <varno/byteorder.h>
#include <varno/ip.h>
#include <varno/skbuff.h>
#include <varno/string.h>

// A new buffer with `headroom` reserved and a 20-byte IPv4 header put at
// its start, the network header: version 4, a TTL of 64, `protocol`, and
// the total length of the header and `payload` bytes to come; the rest of
// the header zero. nullptr when memory is short.
inline struct sk_buff *ktest_ipv4_skb(u8 protocol, unsigned int payload, unsigned int headroom = 64)
{
	struct sk_buff *skb = alloc_skb(headroom + sizeof(struct iphdr) + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, static_cast<int>(headroom));
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = protocol;
	iph->tot_len = htons(static_cast<u16>(sizeof(struct iphdr) + payload));
	return skb;
}

// ktest_ipv4_skb from saddr to daddr.
inline struct sk_buff *ktest_ipv4_skb_between(u8 protocol, unsigned int payload, u32 saddr, u32 daddr)
{
	struct sk_buff *skb = ktest_ipv4_skb(protocol, payload);
	if (!skb)
		return nullptr;
	ip_hdr(skb)->saddr = saddr;
	ip_hdr(skb)->daddr = daddr;
	return skb;
}
