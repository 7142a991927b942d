// IPv6 multicast routing. No multicast routing table exists, so nothing is
// ever forwarded: a packet handed to the router is dropped.
#include <varno/ipv6_proto.h>

extern "C" int ip6_mr_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
