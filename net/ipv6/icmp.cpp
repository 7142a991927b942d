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
