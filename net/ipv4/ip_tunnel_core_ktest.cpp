// Stripping a tunnel's outer header leaves nothing of the outer packet's
// IPsec state with the inner one.
#include <uapi/varno/if_ether.h>
#include <varno/ip_tunnels.h>
#include <varno/ktest.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/xfrm.h>

namespace {

// An outer header of 8 bytes, then an Ethernet header of the given type
// field and some payload.
struct sk_buff *tunnelled_frame(u16 type_field)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 *p = static_cast<u8 *>(skb_put(skb, 8 + ETH_HLEN + 20));
	memset(p, 0, 8 + ETH_HLEN + 20);
	const u16 type = htons(type_field);
	memcpy(p + 8 + 2 * ETH_ALEN, &type, sizeof(type));
	return skb;
}

} // namespace

KTEST(ip_tunnel, pull_header_drops_the_outer_ipsec_state)
{
	struct sk_buff *skb = tunnelled_frame(ETH_P_IP);
	KT_ASSERT(skb);
	skb->sp = secpath_dup(nullptr);
	KT_ASSERT(skb->sp);
	KT_EXPECT_EQ(iptunnel_pull_header(skb, 8, htons(ETH_P_TEB)), 0);
	KT_EXPECT(skb->sp == nullptr);
	kfree_skb(skb);
}
