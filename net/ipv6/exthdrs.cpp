// IPv6 extension headers on receive: hop-by-hop and destination options
// with their option tables, the routing header, the no-next-header value,
// and the walkers that skip or find headers and options.
#include <varno/addrconf.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/icmpv6.h>
#include <varno/if_inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/timekeeping.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netns_ipv6.h>
#include <varno/printk.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// Debug lines about bad options: only with network warnings on, within the
// shared rate limit.
#define EXTHDR_DBG(...)                                                                                               \
	do {                                                                                                          \
		if (net_msg_warn && net_ratelimit())                                                                 \
			printk(KERN_DEBUG __VA_ARGS__);                                                                \
	} while (0)

struct tlvtype_proc {
	int type;
	bool (*func)(struct sk_buff *skb, int offset);
};

// The device whose counters a received packet raises: its route's, or the
// arrival device's before routing.
struct inet6_dev *counting_idev(struct sk_buff *skb)
{
	if (auto *rt = reinterpret_cast<struct rt6_info *>(skb_dst(skb)))
		return rt->rt6i_idev;
	return __in6_dev_get(skb->dev);
}

struct net *counting_net(struct sk_buff *skb)
{
	if (struct dst_entry *dst = skb_dst(skb))
		return dev_net(dst->dev);
	return dev_net(skb->dev);
}

void count(struct sk_buff *skb, int field) { ip6_inc_stats(counting_net(skb), counting_idev(skb), field); }

// An option no table row knows: the two high bits of its type say what
// happens to the packet.
bool ip6_tlvopt_unknown(struct sk_buff *skb, int optoff)
{
	switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
	case 0: // skip
		return true;
	case 1: // discard
		break;
	case 3: // discard, answer only a unicast destination
		if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
			break;
		[[fallthrough]];
	case 2: // discard and answer
		icmpv6_param_prob(skb, ICMPV6_UNK_OPTION, static_cast<u32>(optoff));
		return false;
	}
	kfree_skb(skb);
	return false;
}

// Walks the options header at the transport position; false after the
// packet was freed.
bool ip6_parse_tlv(const struct tlvtype_proc *procs, struct sk_buff *skb)
{
	const unsigned char *nh = skb_network_header(skb);
	int off = static_cast<int>(skb_transport_header(skb) - nh);
	int len = (skb_transport_header(skb)[1] + 1) * 8;
	if (skb_transport_offset(skb) + len > static_cast<int>(skb_headlen(skb)))
		goto bad;

	{
		off += 2;
		len -= 2;
		int padlen = 0;
		while (len > 0) {
			const int type = nh[off];
			if (type == 0) { // Pad1
				if (++padlen > 7)
					goto bad;
				off += 1;
				len -= 1;
				continue;
			}
			if (len < 2)
				goto bad;
			const int optlen = nh[off + 1] + 2;
			if (optlen > len)
				goto bad;
			if (type == 1) { // PadN
				padlen += optlen;
				if (padlen > 7)
					goto bad;
				for (int i = 2; i < optlen; i++)
					if (nh[off + i] != 0)
						goto bad;
			} else {
				const struct tlvtype_proc *curr = procs;
				while (curr->type >= 0 && curr->type != type)
					curr++;
				if (curr->type >= 0) {
					// A handler may move the data: it and
					// the rest of the walk read again.
					if (!curr->func(skb, off))
						return false;
					nh = skb_network_header(skb);
				} else if (!ip6_tlvopt_unknown(skb, off)) {
					return false;
				}
				padlen = 0;
			}
			off += optlen;
			len -= optlen;
		}
		if (len == 0)
			return true;
	}
bad:
	kfree_skb(skb);
	return false;
}

// ---------------------------------------------------------------- hop-by-hop options

bool ipv6_hop_ra(struct sk_buff *skb, int optoff)
{
	const unsigned char *nh = skb_network_header(skb);
	if (nh[optoff + 1] == 2) {
		IP6CB(skb)->flags |= IP6_PARM_ROUTER_ALERT;
		memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
		return true;
	}
	EXTHDR_DBG("ipv6_hop_ra: wrong RA length %d\n", nh[optoff + 1]);
	kfree_skb(skb);
	return false;
}

bool ipv6_hop_jumbo(struct sk_buff *skb, int optoff)
{
	const unsigned char *nh = skb_network_header(skb);
	if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
		EXTHDR_DBG("ipv6_hop_jumbo: wrong jumbo opt length/alignment %d\n", nh[optoff + 1]);
		count(skb, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return false;
	}
	u32 be_len;
	memcpy(&be_len, nh + optoff + 2, 4);
	const u32 pkt_len = ntohl(be_len);
	if (pkt_len <= 65535) {
		count(skb, IPSTATS_MIB_INHDRERRORS);
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, static_cast<u32>(optoff + 2));
		return false;
	}
	if (ipv6_hdr(skb)->payload_len) {
		count(skb, IPSTATS_MIB_INHDRERRORS);
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, static_cast<u32>(optoff));
		return false;
	}
	if (pkt_len > skb->len - sizeof(struct ipv6hdr)) {
		count(skb, IPSTATS_MIB_INTRUNCATEDPKTS);
		kfree_skb(skb);
		return false;
	}
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	if (pskb_trim(skb, pkt_len + sizeof(struct ipv6hdr))) {
		kfree_skb(skb);
		return false;
	}
	return true;
}

const struct tlvtype_proc tlvprochopopt_lst[] = {
	{5, ipv6_hop_ra},
	{194, ipv6_hop_jumbo},
	{-1, nullptr},
};

// ---------------------------------------------------------------- destination options

bool ipv6_dest_hao(struct sk_buff *skb, int optoff)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	if (opt->dsthao) {
		EXTHDR_DBG("hao duplicated\n");
		goto discard;
	}
	opt->dsthao = opt->dst1;
	opt->dst1 = 0;
	{
		auto *hao = reinterpret_cast<struct ipv6_destopt_hao *>(skb_network_header(skb) + optoff);
		if (hao->length != 16) {
			EXTHDR_DBG("hao invalid option length = %d\n", hao->length);
			goto discard;
		}
		struct in6_addr home;
		memcpy(&home, &hao->addr, sizeof(home));
		if (!(ipv6_addr_type(&home) & ADDRTYPE_UNICAST)) {
			EXTHDR_DBG("hao is not an unicast addr: %pI6\n", &home);
			goto discard;
		}
		if (xfrm6_input_addr(skb, &ipv6_hdr(skb)->daddr, &home, NEXTHDR_DEST) < 0)
			goto discard;
		if (skb_cloned(skb)) {
			if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
				goto discard;
			hao = reinterpret_cast<struct ipv6_destopt_hao *>(skb_network_header(skb) + optoff);
		}
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		struct ipv6hdr *ipv6h = ipv6_hdr(skb);
		struct in6_addr tmp = ipv6h->saddr;
		memcpy(&ipv6h->saddr, &hao->addr, sizeof(tmp));
		memcpy(&hao->addr, &tmp, sizeof(tmp));
		if (skb->tstamp == 0)
			skb->tstamp = ktime_get_real();
		return true;
	}
discard:
	kfree_skb(skb);
	return false;
}

const struct tlvtype_proc tlvprocdestopt_lst[] = {
	{201, ipv6_dest_hao},
	{-1, nullptr},
};

// The first 8 bytes, then the whole options or routing header at the
// transport position, made linear.
bool pull_ext_header(struct sk_buff *skb)
{
	const unsigned int off = static_cast<unsigned int>(skb_transport_offset(skb));
	if (!pskb_may_pull(skb, off + 8))
		return false;
	return pskb_may_pull(skb, off + (skb_transport_header(skb)[1] + 1U) * 8);
}

int ipv6_destopt_rcv(struct sk_buff *skb)
{
	if (!pull_ext_header(skb)) {
		count(skb, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	struct net *net = counting_net(skb);
	struct inet6_dev *idev = counting_idev(skb);
	const u16 off = static_cast<u16>(skb_transport_header(skb) - skb_network_header(skb));
	IP6CB(skb)->lastopt = IP6CB(skb)->dst1 = off;
	if (ip6_parse_tlv(tlvprocdestopt_lst, skb)) {
		skb->transport_header =
			static_cast<u16>(skb->transport_header + (skb_transport_header(skb)[1] + 1) * 8);
		IP6CB(skb)->nhoff = off;
		return 1;
	}
	ip6_inc_stats(net, idev, IPSTATS_MIB_INHDRERRORS);
	return -1;
}

// ---------------------------------------------------------------- routing header

int ipv6_rthdr_rcv(struct sk_buff *skb)
{
	struct net *net = counting_net(skb);
	int accept_source_route = net->ipv6->devconf_all->accept_source_route;
	if (struct inet6_dev *dev_idev = __in6_dev_get(skb->dev))
		if (dev_idev->cnf.accept_source_route < accept_source_route)
			accept_source_route = dev_idev->cnf.accept_source_route;

	if (!pull_ext_header(skb)) {
		count(skb, IPSTATS_MIB_INHDRERRORS);
		kfree_skb(skb);
		return -1;
	}
	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != PACKET_HOST) {
		count(skb, IPSTATS_MIB_INADDRERRORS);
		kfree_skb(skb);
		return -1;
	}

	bool looped = false;
	for (;;) {
		auto *hdr = reinterpret_cast<struct ipv6_rt_hdr *>(skb_transport_header(skb));
		const u16 off = static_cast<u16>(skb_transport_header(skb) - skb_network_header(skb));

		if (hdr->segments_left == 0) {
			if (hdr->type == 2 && !looped) {
				count(skb, IPSTATS_MIB_INADDRERRORS);
				kfree_skb(skb);
				return -1;
			}
			struct inet6_skb_parm *opt = IP6CB(skb);
			opt->lastopt = opt->srcrt = off;
			skb->transport_header = static_cast<u16>(skb->transport_header + (hdr->hdrlen + 1) * 8);
			opt->dst0 = opt->dst1;
			opt->dst1 = 0;
			opt->nhoff = off;
			return 1;
		}

		if (hdr->type != 2 || accept_source_route < 0) {
			count(skb, IPSTATS_MIB_INHDRERRORS);
			icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, static_cast<u32>(off + 2));
			return -1;
		}
		if (hdr->hdrlen != 2 || hdr->segments_left != 1) {
			count(skb, IPSTATS_MIB_INHDRERRORS);
			kfree_skb(skb);
			return -1;
		}

		if (skb_cloned(skb)) {
			if (pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
				count(skb, IPSTATS_MIB_OUTDISCARDS);
				kfree_skb(skb);
				return -1;
			}
			hdr = reinterpret_cast<struct ipv6_rt_hdr *>(skb_transport_header(skb));
		}
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;

		const int n = hdr->hdrlen >> 1;
		hdr->segments_left--;
		const int i = n - hdr->segments_left - 1;
		auto *rthdr = reinterpret_cast<struct rt0_hdr *>(hdr);
		struct in6_addr *addr = rthdr->addr + i;
		struct in6_addr next;
		memcpy(&next, addr, sizeof(next));

		if (xfrm6_input_addr(skb, &next, &ipv6_hdr(skb)->saddr, NEXTHDR_ROUTING) < 0 ||
		    !ipv6_chk_home_addr(dev_net(skb->dev), &next) || ipv6_addr_is_multicast(&next)) {
			count(skb, IPSTATS_MIB_INADDRERRORS);
			kfree_skb(skb);
			return -1;
		}

		struct ipv6hdr *ipv6h = ipv6_hdr(skb);
		memcpy(addr, &ipv6h->daddr, sizeof(next));
		ipv6h->daddr = next;

		skb_dst_drop(skb);
		ip6_route_input(skb);
		struct dst_entry *dst = skb_dst(skb);
		if (dst->error) {
			skb_push(skb, static_cast<unsigned int>(skb->data - skb_network_header(skb)));
			dst_input(skb);
			return -1;
		}
		if (dst->dev->flags & IFF_LOOPBACK) {
			if (ipv6_hdr(skb)->hop_limit <= 1) {
				count(skb, IPSTATS_MIB_INHDRERRORS);
				icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
				kfree_skb(skb);
				return -1;
			}
			ipv6_hdr(skb)->hop_limit--;
			looped = true;
			continue;
		}
		skb_push(skb, static_cast<unsigned int>(skb->data - skb_network_header(skb)));
		dst_input(skb);
		return -1;
	}
}

int ipv6_nodata_rcv(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

const struct inet6_protocol rthdr_protocol = {
	.early_demux = nullptr,
	.handler = ipv6_rthdr_rcv,
	.err_handler = nullptr,
	.flags = PROTO6_NO_POLICY,
};
const struct inet6_protocol destopt_protocol = {
	.early_demux = nullptr,
	.handler = ipv6_destopt_rcv,
	.err_handler = nullptr,
	.flags = PROTO6_NO_POLICY,
};
const struct inet6_protocol nodata_protocol = {
	.early_demux = nullptr,
	.handler = ipv6_nodata_rcv,
	.err_handler = nullptr,
	.flags = PROTO6_NO_POLICY,
};

const struct net_offload rthdr_offload = {.callbacks = {}, .flags = OFFLOAD6_EXTHDR};
const struct net_offload dstopt_offload = {.callbacks = {}, .flags = OFFLOAD6_EXTHDR};

// The length of the extension header at hp with value nexthdr.
int ext_header_len(u8 nexthdr, const struct ipv6_opt_hdr *hp)
{
	if (nexthdr == NEXTHDR_AUTH)
		return (hp->hdrlen + 2) << 2;
	return (hp->hdrlen + 1) << 3;
}

} // namespace

extern "C" {

int ipv6_parse_hopopts(struct sk_buff *skb)
{
	const unsigned int off = static_cast<unsigned int>(skb_transport_offset(skb));
	if (!pskb_may_pull(skb, off + 8) || !pskb_may_pull(skb, off + (skb_transport_header(skb)[1] + 1U) * 8)) {
		kfree_skb(skb);
		return -1;
	}
	IP6CB(skb)->hop = sizeof(struct ipv6hdr);
	if (ip6_parse_tlv(tlvprochopopt_lst, skb)) {
		skb->transport_header =
			static_cast<u16>(skb->transport_header + (skb_transport_header(skb)[1] + 1) * 8);
		IP6CB(skb)->nhoff = sizeof(struct ipv6hdr);
		return 1;
	}
	return -1;
}

bool ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
	       nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, u16 *frag_offp)
{
	u8 nexthdr = *nexthdrp;
	*frag_offp = 0;
	while (ipv6_ext_hdr(nexthdr)) {
		if (nexthdr == NEXTHDR_NONE)
			return -1;
		struct ipv6_opt_hdr buf;
		const auto *hp = static_cast<const struct ipv6_opt_hdr *>(skb_header_pointer(skb, start, sizeof(buf), &buf));
		if (!hp)
			return -1;
		int hdrlen;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			u16 frag_buf;
			const auto *fp = static_cast<const u16 *>(skb_header_pointer(
				skb, start + static_cast<int>(__builtin_offsetof(struct frag_hdr, frag_off)), sizeof(frag_buf),
				&frag_buf));
			if (!fp)
				return -1;
			*frag_offp = *fp;
			if (ntohs(*frag_offp) & ~0x7)
				break;
			hdrlen = 8;
		} else {
			hdrlen = ext_header_len(nexthdr, hp);
		}
		nexthdr = hp->nexthdr;
		start += hdrlen;
	}
	*nexthdrp = nexthdr;
	return start;
}

int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags)
{
	unsigned int start = static_cast<unsigned int>(skb_network_offset(skb)) + sizeof(struct ipv6hdr);
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	if (fragoff)
		*fragoff = 0;
	if (*offset) {
		struct ipv6hdr buf;
		const auto *ip6 = static_cast<const struct ipv6hdr *>(
			skb_header_pointer(skb, static_cast<int>(*offset), sizeof(buf), &buf));
		if (!ip6 || ip6->version != 6) {
			printk(KERN_ERR "IPv6 header not found\n");
			return -EBADMSG;
		}
		start = *offset + sizeof(struct ipv6hdr);
		nexthdr = ip6->nexthdr;
	}

	bool found;
	do {
		found = nexthdr == target;
		if ((!ipv6_ext_hdr(nexthdr)) || nexthdr == NEXTHDR_NONE) {
			if (target < 0 || found)
				break;
			return -ENOENT;
		}
		struct ipv6_opt_hdr buf;
		const auto *hp = static_cast<const struct ipv6_opt_hdr *>(
			skb_header_pointer(skb, static_cast<int>(start), sizeof(buf), &buf));
		if (!hp)
			return -EBADMSG;

		if (nexthdr == NEXTHDR_ROUTING) {
			struct ipv6_rt_hdr rbuf;
			const auto *rh = static_cast<const struct ipv6_rt_hdr *>(
				skb_header_pointer(skb, static_cast<int>(start), sizeof(rbuf), &rbuf));
			if (!rh)
				return -EBADMSG;
			if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh->segments_left == 0)
				found = false;
		}

		int hdrlen;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			if (flags)
				*flags |= IP6_FH_F_FRAG;
			u16 frag_buf;
			const auto *fp = static_cast<const u16 *>(skb_header_pointer(
				skb, static_cast<int>(start + __builtin_offsetof(struct frag_hdr, frag_off)),
				sizeof(frag_buf), &frag_buf));
			if (!fp)
				return -EBADMSG;
			const unsigned short off = ntohs(*fp) & 0xFFF8;
			if (off) {
				if (target < 0 && (!ipv6_ext_hdr(hp->nexthdr) || hp->nexthdr == NEXTHDR_NONE)) {
					if (fragoff)
						*fragoff = off;
					return hp->nexthdr;
				}
				return -ENOENT;
			}
			hdrlen = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
				break;
			hdrlen = ext_header_len(nexthdr, hp);
		} else {
			hdrlen = ext_header_len(nexthdr, hp);
		}

		if (!found) {
			nexthdr = hp->nexthdr;
			start += static_cast<unsigned int>(hdrlen);
		}
	} while (!found);

	*offset = start;
	return nexthdr;
}

int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type)
{
	const unsigned char *nh = skb_network_header(skb);
	const int packet_len = static_cast<int>(skb_tail_pointer(skb) - nh);
	if (offset + 2 > packet_len)
		return -1;
	const auto *hdr = reinterpret_cast<const struct ipv6_opt_hdr *>(nh + offset);
	int len = (hdr->hdrlen + 1) << 3;
	if (offset + len > packet_len)
		return -1;
	offset += 2;
	len -= 2;
	while (len > 0) {
		const int opttype = nh[offset];
		if (opttype == type)
			return offset;
		int optlen;
		if (opttype == 0) {
			optlen = 1;
		} else {
			if (len < 2)
				return -1;
			optlen = nh[offset + 1] + 2;
			if (optlen > len)
				return -1;
		}
		offset += optlen;
		len -= optlen;
	}
	return -1;
}

int ipv6_exthdrs_init(void)
{
	int ret = inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
	if (ret)
		return ret;
	ret = inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST);
	if (ret) {
		inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
		return ret;
	}
	ret = inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE);
	if (ret) {
		inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
		inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
	}
	return ret;
}

void ipv6_exthdrs_exit(void)
{
	inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
	inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
	inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

int ipv6_exthdrs_offload_init(void)
{
	int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
	if (ret)
		return ret;
	ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
	if (ret)
		inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
	return ret;
}

}

// ---------------------------------------------------------------- send side

namespace {

constexpr int align8(int n) { return (n + 7) & ~7; }

// Moves a header pointer of a copied record by the distance between the
// two blocks.
template <typename Header>
void relocate(Header *&ptr, long dif)
{
	if (ptr)
		ptr = reinterpret_cast<Header *>(reinterpret_cast<char *>(ptr) + dif);
}

// Prepends a copy of an options header; its next header takes *proto and
// *proto becomes type.
void ipv6_push_exthdr(struct sk_buff *skb, u8 *proto, u8 type, const struct ipv6_opt_hdr *opt)
{
	const int len = ipv6_optlen(opt);
	auto *h = reinterpret_cast<struct ipv6_opt_hdr *>(skb_push(skb, static_cast<unsigned int>(len)));
	memcpy(h, opt, static_cast<size_t>(len));
	h->nexthdr = *proto;
	*proto = type;
}

// Prepends the routing header with the first hop moved to the front: the
// addresses after the first move up one place and the final destination
// ends the list; *addr_p becomes the first hop.
void ipv6_push_rthdr(struct sk_buff *skb, u8 *proto, struct ipv6_rt_hdr *opt, struct in6_addr **addr_p)
{
	const int len = ipv6_optlen(opt);
	auto *ihdr = reinterpret_cast<struct rt0_hdr *>(opt);
	auto *phdr = reinterpret_cast<struct rt0_hdr *>(skb_push(skb, static_cast<unsigned int>(len)));
	const int hops = ihdr->rt_hdr.hdrlen >> 1;
	if (hops == 0) {
		// No address to route through: the header goes as it is.
		memcpy(phdr, ihdr, static_cast<size_t>(len));
	} else {
		memcpy(phdr, ihdr, sizeof(struct rt0_hdr));
		if (hops > 1)
			memcpy(phdr->addr, ihdr->addr + 1, (static_cast<size_t>(hops) - 1) * sizeof(struct in6_addr));
		memcpy(phdr->addr + (hops - 1), *addr_p, sizeof(struct in6_addr));
		*addr_p = ihdr->addr;
	}
	phdr->rt_hdr.nexthdr = *proto;
	*proto = NEXTHDR_ROUTING;
}

// Places one header of a renewed record at *p: the new one from the user
// when this is the replaced type, else the inherited one.
int ipv6_renew_option(const void *ohdr, struct ipv6_opt_hdr __user *newopt, int newoptlen, bool inherit,
		      struct ipv6_opt_hdr **hdr, char **p)
{
	if (inherit) {
		if (ohdr) {
			const int len = ipv6_optlen(ohdr);
			memcpy(*p, ohdr, static_cast<size_t>(len));
			*hdr = reinterpret_cast<struct ipv6_opt_hdr *>(*p);
			*p += len;
		}
		return 0;
	}
	if (newopt) {
		if (copy_from_user(*p, newopt, static_cast<unsigned long>(newoptlen)))
			return -EFAULT;
		*hdr = reinterpret_cast<struct ipv6_opt_hdr *>(*p);
		if (ipv6_optlen(*hdr) > newoptlen)
			return -EINVAL;
		*p += align8(newoptlen);
	}
	return 0;
}

} // namespace

extern "C" {

struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	auto *opt2 = static_cast<struct ipv6_txoptions *>(sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC));
	if (!opt2)
		return nullptr;
	memcpy(opt2, opt, static_cast<size_t>(opt->tot_len));
	const long dif = reinterpret_cast<char *>(opt2) - reinterpret_cast<char *>(opt);
	relocate(opt2->hopopt, dif);
	relocate(opt2->dst0opt, dif);
	relocate(opt2->srcrt, dif);
	relocate(opt2->dst1opt, dif);
	return opt2;
}

struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					  struct ipv6_opt_hdr __user *newopt, int newoptlen)
{
	int tot_len = 0;
	if (opt) {
		if (newtype != IPV6_HOPOPTS && opt->hopopt)
			tot_len += ipv6_optlen(opt->hopopt);
		if (newtype != IPV6_RTHDRDSTOPTS && opt->dst0opt)
			tot_len += ipv6_optlen(opt->dst0opt);
		if (newtype != IPV6_RTHDR && opt->srcrt)
			tot_len += ipv6_optlen(opt->srcrt);
		if (newtype != IPV6_DSTOPTS && opt->dst1opt)
			tot_len += ipv6_optlen(opt->dst1opt);
	}
	if (newopt && newoptlen)
		tot_len += align8(newoptlen);
	if (!tot_len)
		return nullptr;

	tot_len += static_cast<int>(sizeof(struct ipv6_txoptions));
	auto *opt2 = static_cast<struct ipv6_txoptions *>(sock_kmalloc(sk, tot_len, GFP_ATOMIC));
	if (!opt2)
		return static_cast<struct ipv6_txoptions *>(ERR_PTR(-ENOBUFS));
	memset(opt2, 0, static_cast<size_t>(tot_len));
	opt2->tot_len = tot_len;
	char *p = reinterpret_cast<char *>(opt2 + 1);

	struct ipv6_opt_hdr *srcrt = nullptr;
	int err = ipv6_renew_option(opt ? opt->hopopt : nullptr, newopt, newoptlen, newtype != IPV6_HOPOPTS,
				    &opt2->hopopt, &p);
	if (!err)
		err = ipv6_renew_option(opt ? opt->dst0opt : nullptr, newopt, newoptlen,
					newtype != IPV6_RTHDRDSTOPTS, &opt2->dst0opt, &p);
	if (!err)
		err = ipv6_renew_option(opt ? opt->srcrt : nullptr, newopt, newoptlen, newtype != IPV6_RTHDR, &srcrt,
					&p);
	opt2->srcrt = reinterpret_cast<struct ipv6_rt_hdr *>(srcrt);
	if (!err)
		err = ipv6_renew_option(opt ? opt->dst1opt : nullptr, newopt, newoptlen, newtype != IPV6_DSTOPTS,
					&opt2->dst1opt, &p);
	if (err) {
		sock_kfree_s(sk, opt2, opt2->tot_len);
		return static_cast<struct ipv6_txoptions *>(ERR_PTR(err));
	}

	opt2->opt_nflen = static_cast<u16>((opt2->hopopt ? ipv6_optlen(opt2->hopopt) : 0) +
					   (opt2->dst0opt ? ipv6_optlen(opt2->dst0opt) : 0) +
					   (opt2->srcrt ? ipv6_optlen(opt2->srcrt) : 0));
	opt2->opt_flen = static_cast<u16>(opt2->dst1opt ? ipv6_optlen(opt2->dst1opt) : 0);
	return opt2;
}

struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt)
{
	// Destination options meant for the hops of a routing header go
	// nowhere without one.
	if (opt && opt->dst0opt && !opt->srcrt) {
		if (opt_space != opt) {
			memcpy(opt_space, opt, sizeof(*opt_space));
			opt = opt_space;
		}
		opt->opt_nflen = static_cast<u16>(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
		opt->dst0opt = nullptr;
	}
	return opt;
}

void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto, struct in6_addr **daddr)
{
	if (opt->srcrt) {
		ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
		// Destination options before a routing header are read by its
		// hops; without one they are left out.
		if (opt->dst0opt)
			ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
	}
	if (opt->hopopt)
		ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto)
{
	if (opt->dst1opt)
		ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig)
{
	if (!opt || !opt->srcrt)
		return nullptr;
	*orig = fl6->daddr;
	memcpy(&fl6->daddr, reinterpret_cast<const struct rt0_hdr *>(opt->srcrt)->addr, sizeof(struct in6_addr));
	return orig;
}

}
