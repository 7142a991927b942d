// IPv6 multicast routing. No multicast routing table exists, so nothing is
// ever forwarded: a packet handed to the router is dropped.
#include <varno/errno.h>
#include <varno/ipv6_proto.h>

extern "C" int ip6_mr_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

// No multicast routing table exists to answer for the destination.
extern "C" int ip6mr_get_route(struct net *, struct sk_buff *, struct rtmsg *, int) { return -ENOENT; }
