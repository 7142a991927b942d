// Checksum preparation of received IPv6 UDP and UDP-Lite datagrams: the
// pseudo-header sum and, for UDP-Lite, the coverage rules.
#include <uapi/varno/in.h>
#include <varno/checksum.h>
#include <varno/export.h>
#include <varno/ipv6_proto.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/udp.h>

extern "C" {

// Marks the packet verified, or leaves the pseudo-header sum in csum for a
// later check. Small datagrams are checked now; false means a bad
// checksum. A zero UDP checksum passes: each socket judges it.
bool udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
	skb->csum_valid = 0;
	unsigned int cov = skb->len;
	if (proto == IPPROTO_UDPLITE) {
		if (!uh->check) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_DEBUG "UDPLite: zeroed checksum field\n");
			return false;
		}
		const unsigned int field = ntohs(uh->len);
		if (field && (field < sizeof(struct udphdr) || field > skb->len)) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_DEBUG "UDPLite: bad csum coverage %d/%d\n", field, skb->len);
			return false;
		}
		// A device's sum covers the whole packet, not the coverage.
		if (field && field < skb->len) {
			cov = field;
			if (skb->ip_summed == CHECKSUM_COMPLETE)
				skb->ip_summed = CHECKSUM_NONE;
		}
	} else if (!uh->check) {
		skb->csum_valid = 1;
		return true;
	}
	if (skb_csum_unnecessary(skb)) {
		skb->csum_valid = 1;
		return true;
	}
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	// The pseudo-header's sum, unfolded: the complement of its folded
	// checksum adds the same in ones' complement arithmetic.
	const __wsum pseudo = static_cast<__wsum>(static_cast<u16>(
		~csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, static_cast<u8>(proto), 0)));
	if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(pseudo, skb->csum))) {
		skb->csum_valid = 1;
		return true;
	}
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = pseudo;
	if (skb->len <= 76) {
		skb->csum_valid = !csum_fold(skb_checksum(skb, 0, static_cast<int>(cov), pseudo));
		return skb->csum_valid;
	}
	return true;
}
EXPORT_SYMBOL(udp6_csum_init);

} // extern "C"
