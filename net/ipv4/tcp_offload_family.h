// TCP's receive aggregation and software segmentation steps that IPv4 and
// IPv6 take alike, written once over the family's network header and its
// pseudo-header checksum.
#pragma once

#include <varno/checksum.h>
#include <varno/errno.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/tcp.h>

// Prepares a segment for segmentation in software: the checksum is left
// partial, started by send_check() from the family's pseudo header.
template <typename SendCheck>
int tcp_family_gso_send_check(struct sk_buff *skb, SendCheck &&send_check)
{
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return -EINVAL;
	tcp_hdr(skb)->check = 0;
	skb->ip_summed = CHECKSUM_PARTIAL;
	send_check();
	return 0;
}

// Verifies a segment's checksum before it joins a flow: magic(header,
// length, sum) is the folded check of a device's complete sum, pseudo(header,
// length) the unfolded sum a software check starts from. A bad segment is
// flushed; a good one counts as verified from here on.
template <typename Header, typename Magic, typename Pseudo>
struct sk_buff **tcp_family_gro_receive(struct sk_buff **head, struct sk_buff *skb, Magic &&magic, Pseudo &&pseudo)
{
	if (!NAPI_GRO_CB(skb)->flush) {
		const auto *hdr = static_cast<const Header *>(skb_gro_network_header(skb));
		const unsigned int len = skb_gro_len(skb);
		bool good = true;
		switch (skb->ip_summed) {
		case CHECKSUM_COMPLETE:
			good = !magic(hdr, len, NAPI_GRO_CB(skb)->csum);
			break;
		case CHECKSUM_NONE:
			good = !csum_fold(skb_checksum(skb, static_cast<int>(skb_gro_offset(skb)), static_cast<int>(len),
						       pseudo(hdr, len)));
			break;
		default:
			// Verified by the device, or never summed (from this host).
			break;
		}
		if (!good) {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
		if (skb->ip_summed == CHECKSUM_COMPLETE || skb->ip_summed == CHECKSUM_NONE)
			skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	return tcp_gro_receive(head, skb);
}

// Finishes an aggregated segment: its checksum field becomes the family's
// pseudo-header sum (check) for the device or the stack to complete, and it
// is marked as TCP over the family (gso_type).
inline int tcp_family_gro_complete(struct sk_buff *skb, u16 check, unsigned int gso_type)
{
	tcp_hdr(skb)->check = check;
	skb_shinfo(skb)->gso_type |= gso_type;
	return tcp_gro_complete(skb);
}
