// The common end of both families' re-routing of a locally generated
// packet: the IPsec lookup for a packet not yet transformed, then room
// for the new device's link header.
#pragma once

#include <varno/dst.h>
#include <varno/err.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/xfrm.h>

inline int nf_reroute_finish(struct net *net, struct sk_buff *skb, struct sock *sk, unsigned short family,
			     bool transformed)
{
	if (!transformed) {
		struct flowi fl;
		if (__xfrm_decode_session(skb, &fl, family, 0) == 0) {
			struct dst_entry *dst = skb_dst(skb);
			skb_dst_set(skb, nullptr);
			dst = xfrm_lookup(net, dst, &fl, sk, 0);
			if (IS_ERR(dst))
				return static_cast<int>(PTR_ERR(dst));
			skb_dst_set(skb, dst);
		}
	}

	// Room for the new device's link header.
	const unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
	if (skb_headroom(skb) < hh_len) {
		const unsigned int missing = (hh_len - skb_headroom(skb) + 15) & ~15U;
		if (pskb_expand_head(skb, static_cast<int>(missing), 0, GFP_ATOMIC))
			return -ENOMEM;
	}
	return 0;
}
