// UDP checksums over IPv6 shared by UDP, UDP-Lite and tunnel senders: the
// check of a received datagram's checksum as far as it can be done before
// a reader copies it, and the checksum of a datagram being sent.
#include <asm/checksum.h>
#include <uapi/varno/in.h>
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/export.h>
#include <varno/ipv6_proto.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/udp.h>

extern "C" {

// 0 to go on with the datagram, nonzero to drop it. A checksum that is not
// checked here is left as the pseudo-header sum in csum, to be checked
// over the coverage when the datagram is copied to its reader.
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
	unsigned int cscov = skb->len;
	if (proto == IPPROTO_UDPLITE) {
		if (!uh->check) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_DEBUG "UDPLite: zeroed checksum field\n");
			return 1;
		}
		const unsigned int cov = ntohs(uh->len);
		if (cov && (cov < sizeof(struct udphdr) || cov > skb->len)) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_DEBUG "UDPLite: bad csum coverage %d/%d\n", cov, skb->len);
			return 1;
		}
		if (cov && cov < skb->len) {
			cscov = cov;
			// A device's sum covers the whole packet, not the coverage.
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
		}
	}
	skb->csum_valid = 0;
	// A zero UDP checksum passes here: the socket decides whether it takes
	// datagrams without one.
	if (skb_csum_unnecessary(skb) || !uh->check) {
		skb->csum_valid = 1;
		return 0;
	}
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	// The pseudo-header's sum, unfolded.
	const __wsum pseudo = static_cast<__wsum>(static_cast<u16>(
		~csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, static_cast<unsigned short>(proto), 0)));
	if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(pseudo, skb->csum))) {
		skb->csum_valid = 1;
		return 0;
	}
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = pseudo;
	if (skb->len <= 76) {
		const u16 folded = csum_fold(skb_checksum(skb, 0, static_cast<int>(cscov), pseudo));
		skb->csum_valid = folded == 0;
		return folded;
	}
	return 0;
}

void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		   int len)
{
	struct udphdr *uh = udp_hdr(skb);
	struct dst_entry *dst = skb_dst(skb);
	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		uh->check = static_cast<u16>(~csum_ipv6_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0));
	} else if (dst && dst->dev && (dst->dev->features & NETIF_F_IPV6_CSUM)) {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
		skb->csum_offset = __builtin_offsetof(struct udphdr, check);
		uh->check = static_cast<u16>(~csum_ipv6_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0));
	} else {
		uh->check = 0;
		const __wsum sum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
		uh->check = csum_ipv6_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, sum);
		if (!uh->check)
			uh->check = 0xFFFF;
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
}
EXPORT_SYMBOL(udp6_set_csum);

}
