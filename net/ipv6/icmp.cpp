// ICMPv6. No message is sent yet: an error asked for about a packet is
// dropped here.
#include <varno/icmpv6.h>
#include <varno/flow.h>
#include <varno/ipv6_proto.h>
#include <varno/skbuff.h>
#include <varno/string.h>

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
