// Fixture of the IPv4 output tests: a local-output hook that records the
// packets of an unassigned protocol sent to one address and drops them, so
// that no neighbour they are addressed to is ever asked for.
#pragma once

#include <uapi/varno/ip.h>
#include <varno/ip.h>
#include <varno/netfilter.h>
#include <varno/netfilter_ipv4.h>
#include <varno/skbuff.h>

namespace probe_ktest {

// An unassigned protocol number: no other sender's packet carries it.
inline constexpr u8 probe_protocol = 253;

// What the hook saw of the probe packets to daddr (the last one's fields).
struct Seen {
	u32 daddr;
	int packets;
	u32 mark;
	u32 priority;
	u8 tx_flags;
	u8 ttl;
};
inline Seen seen;

inline unsigned int record_probe(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
				 const struct net_device *, nf_okfn)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (iph->protocol != probe_protocol || iph->daddr != seen.daddr)
		return NF_ACCEPT;
	seen.packets++;
	seen.mark = skb->mark;
	seen.priority = skb->priority;
	seen.tx_flags = skb_shinfo(skb)->tx_flags;
	seen.ttl = iph->ttl;
	return NF_DROP;
}

// Watches for probe packets to daddr while in scope (err: registration's).
struct ProbeHook {
	struct nf_hook_ops ops = {};
	int err;
	explicit ProbeHook(u32 daddr)
	{
		watch(daddr);
		ops.hook = record_probe;
		ops.pf = NFPROTO_IPV4;
		ops.hooknum = NF_INET_LOCAL_OUT;
		ops.priority = NF_IP_PRI_FIRST;
		err = nf_register_hook(&ops);
	}
	~ProbeHook()
	{
		if (!err)
			nf_unregister_hook(&ops);
	}
	ProbeHook(const ProbeHook &) = delete;
	ProbeHook &operator=(const ProbeHook &) = delete;
	// Forgets what was seen and watches daddr from now.
	static void watch(u32 daddr)
	{
		seen = {};
		seen.daddr = daddr;
	}
};

} // namespace probe_ktest
