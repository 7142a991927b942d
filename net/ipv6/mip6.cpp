// Mobile IPv6 route optimisation: the Home Address destination option and
// the type-2 routing header as two transform types of the IPsec framework
// (inserted on output, checked on input, in route-optimisation states),
// the report to key managers of a Home Address option no binding matched,
// and the filter raw Mobility Header sockets apply to what they receive.
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/ipv6.h>
#include <uapi/varno/socket.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/icmpv6.h>
#include <varno/inet6.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/ktime.h>
#include <varno/mip6.h>
#include <varno/mip6_rules.h>
#include <varno/net.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xfrm.h>

namespace {

using mip6_rules::IPV6_TLV_HAO;
using mip6_rules::MhVerdict;

constexpr u8 IP6_MH_TYPE_MAX = 7;
constexpr unsigned int HAO_OPTION_OFFSET = 6; // the option in the inserted header
constexpr unsigned int HAO_ADDR_OFFSET = 2;   // the address in the option, after type and length

const struct in6_addr *coaddr_of(const struct xfrm_state *x)
{
	static const struct in6_addr unspecified = {};
	return x->coaddr ? &x->coaddr->in6 : &unspecified;
}

// ---- the Mobility Header filter of raw sockets ----

int mip6_mh_filter(struct sock *, struct sk_buff *skb)
{
	u8 buf[6];
	const auto *mh = static_cast<const u8 *>(skb_header_pointer(skb, skb_transport_offset(skb), sizeof(buf), buf));
	if (!mh)
		return -1;
	const u8 proto = mh[0], hdrlen = mh[1], type = mh[2];
	const u32 nhlen = static_cast<u32>(skb_transport_header(skb) - skb_network_header(skb));
	switch (mip6_rules::mh_verdict(proto, hdrlen, type, skb->len)) {
	case MhVerdict::deliver:
		return 0;
	case MhVerdict::withhold:
		return -1;
	case MhVerdict::too_short:
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "mip6: MH message too short: %d vs >=%d\n", hdrlen,
			       mip6_rules::mh_min_hdrlen(type));
		icmpv6_send(skb, ICMPV6_PARAMPROB, 0, nhlen + 1);
		return -1;
	case MhVerdict::bad_payload:
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "mip6: MH invalid payload proto = %d\n", proto);
		icmpv6_send(skb, ICMPV6_PARAMPROB, 0, nhlen);
		return -1;
	}
	return -1;
}

// ---- state set-up, shared by both types ----

int init_state(struct xfrm_state *x, const char *fn)
{
	if (x->id.spi) {
		pr_info("mip6: %s: spi is not 0: %u\n", fn, ntohl(x->id.spi));
		return -EINVAL;
	}
	if (x->props.mode != XFRM_MODE_ROUTEOPTIMIZATION) {
		pr_info("mip6: %s: state's mode is not %u: %u\n", fn, XFRM_MODE_ROUTEOPTIMIZATION, x->props.mode);
		return -EINVAL;
	}
	x->props.header_len = mip6_rules::inserted_len;
	return 0;
}

int mip6_destopt_init_state(struct xfrm_state *x) { return init_state(x, "mip6_destopt_init_state"); }
int mip6_rthdr_init_state(struct xfrm_state *x) { return init_state(x, "mip6_rthdr_init_state"); }
void mip6_destopt_destroy(struct xfrm_state *) {}
void mip6_rthdr_destroy(struct xfrm_state *) {}

// The next-header byte of the extension header at the data pointer, when
// the address the packet travelled with is the state's care-of address
// (or the state names none).
int input_check(struct xfrm_state *x, struct sk_buff *skb, const struct in6_addr *travelled)
{
	if (skb_headlen(skb) < 1)
		return -ENOENT;
	const int next = skb->data[0];
	SpinLockGuard guard(x->lock);
	const struct in6_addr *coaddr = coaddr_of(x);
	if (!ipv6_addr_equal(travelled, coaddr) && !ipv6_addr_any(coaddr))
		return -ENOENT;
	return next;
}

int mip6_destopt_input(struct xfrm_state *x, struct sk_buff *skb)
{
	return input_check(x, skb, &ipv6_hdr(skb)->saddr);
}

int mip6_rthdr_input(struct xfrm_state *x, struct sk_buff *skb)
{
	return input_check(x, skb, &ipv6_hdr(skb)->daddr);
}

// Writes an inserted header of type nexthdr_value at the transport mark,
// naming what the byte at the link-layer mark named; the byte then names
// the inserted header. The returned header is where the home address goes.
u8 *insert_header(struct sk_buff *skb, u8 nexthdr_value)
{
	u8 *prevhdr = skb_mac_header(skb);
	const u8 next = *prevhdr;
	*prevhdr = nexthdr_value;
	skb_push(skb, static_cast<unsigned int>(-skb_network_offset(skb)));
	u8 *h = skb_transport_header(skb);
	h[0] = next;
	return h;
}

int mip6_destopt_output(struct xfrm_state *x, struct sk_buff *skb)
{
	u8 *h = insert_header(skb, NEXTHDR_DEST);
	struct ipv6hdr *iph = ipv6_hdr(skb);
	mip6_rules::write_hao_header(h, h[0], iph->saddr);
	h[1] = static_cast<u8>(x->props.header_len / 8 - 1);
	// The option must end where the state's header does.
	WARN_ON(HAO_OPTION_OFFSET + HAO_ADDR_OFFSET + 16 != static_cast<unsigned int>(x->props.header_len));
	SpinLockGuard guard(x->lock);
	iph->saddr = *coaddr_of(x);
	return 0;
}

int mip6_rthdr_output(struct xfrm_state *x, struct sk_buff *skb)
{
	u8 *h = insert_header(skb, NEXTHDR_ROUTING);
	struct ipv6hdr *iph = ipv6_hdr(skb);
	mip6_rules::write_rt2_header(h, h[0], iph->daddr);
	h[1] = static_cast<u8>(x->props.header_len / 8 - 1);
	WARN_ON(h[1] != 2);
	SpinLockBhGuard guard(x->lock);
	iph->daddr = *coaddr_of(x);
	return 0;
}

// Where a header goes: after hop-by-hop options and routing headers, and
// for the destination option before destination options that already
// carry a home address or follow a routing header. *nexthdr is left at
// the byte that names the header at the returned offset. A header whose
// length byte lies outside the data ends the walk there.
template <bool Destopt>
int hdr_offset(struct sk_buff *skb, u8 **nexthdr)
{
	const unsigned char *nh = skb_network_header(skb);
	const unsigned int packet_len = static_cast<unsigned int>(skb_tail_pointer(skb) - nh);
	unsigned int offset = sizeof(struct ipv6hdr);
	bool found_rhdr = false;
	*nexthdr = &ipv6_hdr(skb)->nexthdr;
	while (offset + 1 <= packet_len) {
		switch (**nexthdr) {
		case NEXTHDR_HOP:
			break;
		case NEXTHDR_ROUTING:
			if (!Destopt && offset + 3 <= packet_len && nh[offset + 2] != 0)
				return static_cast<int>(offset);
			found_rhdr = true;
			break;
		case NEXTHDR_DEST:
			if (ipv6_find_tlv(skb, static_cast<int>(offset), IPV6_TLV_HAO) >= 0) {
				if (Destopt && net_msg_warn && net_ratelimit())
					pr_warn("mip6: hao exists already, override\n");
				return static_cast<int>(offset);
			}
			if (found_rhdr)
				return static_cast<int>(offset);
			break;
		default:
			return static_cast<int>(offset);
		}
		if (offset + 2 > packet_len)
			return static_cast<int>(offset);
		*nexthdr = const_cast<u8 *>(nh + offset);
		offset += (nh[offset + 1] + 1U) * 8U;
	}
	return static_cast<int>(offset);
}

int mip6_destopt_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr) { return hdr_offset<true>(skb, nexthdr); }
int mip6_rthdr_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr) { return hdr_offset<false>(skb, nexthdr); }

// ---- reports of rejected packets ----

struct {
	spinlock_t lock;
	s64 stamp_us;
	int iif;
	struct in6_addr src;
	struct in6_addr dst;
} mip6_report_rl = {__SPIN_LOCK_UNLOCKED(mip6_report_rl.lock), 0, 0, {}, {}};

// Whether a rejected packet is reported: not when it is the one reported
// last.
bool mip6_report_rl_allow(s64 stamp_us, const struct in6_addr *dst, const struct in6_addr *src, int iif)
{
	SpinLockBhGuard guard(mip6_report_rl.lock);
	if (mip6_report_rl.stamp_us == stamp_us && mip6_report_rl.iif == iif &&
	    ipv6_addr_equal(&mip6_report_rl.src, src) && ipv6_addr_equal(&mip6_report_rl.dst, dst))
		return false;
	mip6_report_rl.stamp_us = stamp_us;
	mip6_report_rl.iif = iif;
	mip6_report_rl.src = *src;
	mip6_report_rl.dst = *dst;
	return true;
}

// The selector ports of a flow, as the framework derives them.
void selector_ports(u8 proto, const union flowi_uli *uli, u16 *sport, u16 *dport)
{
	*sport = *dport = 0;
	switch (proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_SCTP:
		*sport = uli->ports.sport;
		*dport = uli->ports.dport;
		break;
	case IPPROTO_ICMP:
	case NEXTHDR_ICMP:
		*sport = htons(uli->icmpt.type);
		*dport = htons(uli->icmpt.code);
		break;
	case NEXTHDR_MOBILITY:
		*sport = htons(uli->mht.type);
		break;
	case IPPROTO_GRE:
		*sport = htons(static_cast<u16>(ntohl(uli->gre_key) >> 16));
		*dport = htons(static_cast<u16>(ntohl(uli->gre_key) & 0xffff));
		break;
	default:
		break;
	}
}

int mip6_destopt_reject(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl)
{
	const struct flowi6 *fl6 = &fl->u.ip6;
	if (fl6->flowi6_proto == NEXTHDR_MOBILITY && fl6->uli.mht.type <= IP6_MH_TYPE_MAX)
		return 0;
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct inet6_skb_parm *opt = IP6CB(skb);
	const struct in6_addr *reported = &iph->saddr;
	union xfrm_address_t hao_addr;
	bool have_hao = false;
	if (opt->dsthao) {
		const int offset = ipv6_find_tlv(skb, opt->dsthao, IPV6_TLV_HAO);
		if (offset >= 0) {
			memcpy(&hao_addr.in6, skb_network_header(skb) + offset + HAO_ADDR_OFFSET, sizeof(hao_addr.in6));
			reported = &hao_addr.in6;
			have_hao = true;
		}
	}
	if (!mip6_report_rl_allow(ktime_to_us(skb->tstamp), &iph->daddr, reported, opt->iif))
		return 0;
	struct xfrm_selector sel = {};
	sel.daddr.in6 = iph->daddr;
	sel.prefixlen_d = 128;
	sel.saddr.in6 = iph->saddr;
	sel.prefixlen_s = 128;
	sel.family = AF_INET6;
	sel.proto = fl6->flowi6_proto;
	selector_ports(sel.proto, &fl6->uli, &sel.sport, &sel.dport);
	if (sel.sport)
		sel.sport_mask = 0xffff;
	if (sel.dport)
		sel.dport_mask = 0xffff;
	sel.ifindex = fl6->flowi6_oif;
	return km_report(x->xs_net, NEXTHDR_DEST, &sel, have_hao ? &hao_addr : nullptr);
}

const struct xfrm_type mip6_destopt_type = {
	.description = "MIP6DESTOPT",
	.proto = NEXTHDR_DEST,
	.flags = XFRM_TYPE_NON_FRAGMENT | XFRM_TYPE_LOCAL_COADDR,
	.init_state = mip6_destopt_init_state,
	.destructor = mip6_destopt_destroy,
	.input = mip6_destopt_input,
	.output = mip6_destopt_output,
	.reject = mip6_destopt_reject,
	.hdr_offset = mip6_destopt_offset,
	.get_mtu = nullptr,
};

const struct xfrm_type mip6_rthdr_type = {
	.description = "MIP6RT",
	.proto = NEXTHDR_ROUTING,
	.flags = XFRM_TYPE_NON_FRAGMENT | XFRM_TYPE_REMOTE_COADDR,
	.init_state = mip6_rthdr_init_state,
	.destructor = mip6_rthdr_destroy,
	.input = mip6_rthdr_input,
	.output = mip6_rthdr_output,
	.reject = nullptr,
	.hdr_offset = mip6_rthdr_offset,
	.get_mtu = nullptr,
};

} // namespace

extern "C" int mip6_init(void)
{
	pr_info("mip6: Mobile IPv6\n");
	if (xfrm_register_type(&mip6_destopt_type, AF_INET6) < 0) {
		pr_info("mip6: %s: can't add xfrm type(destopt)\n", "mip6_init");
		return -EAGAIN;
	}
	if (xfrm_register_type(&mip6_rthdr_type, AF_INET6) < 0) {
		pr_info("mip6: %s: can't add xfrm type(rthdr)\n", "mip6_init");
		xfrm_unregister_type(&mip6_destopt_type, AF_INET6);
		return -EAGAIN;
	}
	if (rawv6_mh_filter_register(mip6_mh_filter) < 0) {
		pr_info("mip6: %s: can't add rawv6 mh filter\n", "mip6_init");
		xfrm_unregister_type(&mip6_rthdr_type, AF_INET6);
		xfrm_unregister_type(&mip6_destopt_type, AF_INET6);
		return -EAGAIN;
	}
	return 0;
}
device_initcall(mip6_init);

extern "C" void mip6_fini(void)
{
	if (rawv6_mh_filter_unregister(mip6_mh_filter) < 0)
		pr_info("mip6: %s: can't remove rawv6 mh filter\n", "mip6_fini");
	if (xfrm_unregister_type(&mip6_rthdr_type, AF_INET6) < 0)
		pr_info("mip6: %s: can't remove xfrm type(rthdr)\n", "mip6_fini");
	if (xfrm_unregister_type(&mip6_destopt_type, AF_INET6) < 0)
		pr_info("mip6: %s: can't remove xfrm type(destopt)\n", "mip6_fini");
}
