// ICMPv6. No message is sent yet: an error asked for about a packet is
// dropped here.
#include <varno/icmpv6.h>
#include <varno/skbuff.h>

extern "C" void icmpv6_send(struct sk_buff *, u8, u8, u32) {}

extern "C" void icmpv6_param_prob(struct sk_buff *skb, u8 code, u32 pos)
{
	icmpv6_send(skb, ICMPV6_PARAMPROB, code, pos);
	kfree_skb(skb);
}
