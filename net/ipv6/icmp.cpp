// ICMPv6. No message is sent yet: an error asked for about a packet is
// dropped here. Received messages are checked and neighbour discovery's
// are handed to it; the others are dropped.
#include <varno/icmpv6.h>
#include <varno/flow.h>
#include <varno/ipv6_proto.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/if_inet6.h>
#include <varno/ndisc.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/net.h>
#include <asm/checksum.h>

extern "C" void icmpv6_send(struct sk_buff *, u8, u8, u32) {}

extern "C" void icmpv6_param_prob(struct sk_buff *skb, u8 code, u32 pos)
{
	icmpv6_send(skb, ICMPV6_PARAMPROB, code, pos);
	kfree_skb(skb);
}

extern "C" void icmpv6_flow_init(struct sock *, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
				 const struct in6_addr *daddr, int oif)
{
	memset(fl6, 0, sizeof(*fl6));
	fl6->saddr = *saddr;
	fl6->daddr = *daddr;
	fl6->flowi6_proto = NEXTHDR_ICMP;
	fl6->uli.icmpt.type = type;
	fl6->uli.icmpt.code = 0;
	fl6->flowi6_oif = oif;
	// No security module classifies flows.
}

// An error about a packet we sent reaches the protocol that sent it: skb's
// data starts at the quoted IPv6 header.
extern "C" void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
		return;
	u8 nexthdr = reinterpret_cast<const struct ipv6hdr *>(skb->data)->nexthdr;
	int inner_offset = sizeof(struct ipv6hdr);
	if (ipv6_ext_hdr(nexthdr)) {
		u16 frag_off;
		inner_offset = ipv6_skip_exthdr(skb, inner_offset, &nexthdr, &frag_off);
		if (inner_offset < 0)
			return;
	}
	if (!pskb_may_pull(skb, static_cast<unsigned int>(inner_offset) + 8))
		return;
	RcuReadGuard rcu;
	const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
}

static void icmpv6_count(struct sk_buff *skb, int field)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	if (idev && idev->stats.icmpv6dev)
		atomic_long_inc(&idev->stats.icmpv6dev->mibs[field]);
}

static int icmpv6_rcv(struct sk_buff *skb)
{
	icmpv6_count(skb, ICMP6_MIB_INMSGS);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (skb->ip_summed != CHECKSUM_UNNECESSARY) {
		const __wsum sum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
		if (csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, NEXTHDR_ICMP, sum)) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_DEBUG "ICMPv6 checksum failed [%pI6c > %pI6c]\n", &hdr->saddr, &hdr->daddr);
			icmpv6_count(skb, ICMP6_MIB_CSUMERRORS);
			icmpv6_count(skb, ICMP6_MIB_INERRORS);
			kfree_skb(skb);
			return 0;
		}
	}
	if (!pskb_may_pull(skb, 8)) {
		icmpv6_count(skb, ICMP6_MIB_INERRORS);
		kfree_skb(skb);
		return 0;
	}
	const u8 type = skb_transport_header(skb)[0];
	{
		RcuReadGuard rcu;
		struct inet6_dev *idev = __in6_dev_get(skb->dev);
		if (idev && idev->stats.icmpv6msgdev)
			atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[type]);
	}
	if (type >= NDISC_ROUTER_SOLICITATION && type <= NDISC_REDIRECT)
		ndisc_rcv(skb);
	kfree_skb(skb);
	return 0;
}

static const struct inet6_protocol icmpv6_protocol = {
	.early_demux = nullptr,
	.handler = icmpv6_rcv,
	.err_handler = nullptr,
	.flags = PROTO6_NO_POLICY | PROTO6_FINAL,
};

extern "C" int icmpv6_init(void)
{
	if (inet6_add_protocol(&icmpv6_protocol, NEXTHDR_ICMP) < 0) {
		pr_err("IPv6: %s: Failed to register ICMP6 protocol\n", "icmpv6_init");
		return -EAGAIN;
	}
	return 0;
}
