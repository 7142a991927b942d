// IPsec policies: matching flows to selectors, and the outbound lookup. No policy can be
// configured in this system yet and no family has registered its policy
// routines, so every flow leaves untransformed on the route it was given.
#include <uapi/varno/socket.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/string.h>
#include <varno/xfrm.h>
#include <varno/xfrm_rules.h>

namespace {

// The bytes of a flow key that follow its addresses: ports, ICMP type and
// code, GRE key or mobility type, alike for both families.
xfrm_rules::flow_uli_bytes uli_of(const void *uli)
{
	xfrm_rules::flow_uli_bytes bytes;
	memcpy(bytes.b, uli, sizeof(bytes.b));
	return bytes;
}

bool ports_match(const struct xfrm_selector *sel, u8 proto, const xfrm_rules::flow_uli_bytes &uli)
{
	return xfrm_rules::port_match(xfrm_rules::flow_dport(proto, uli), sel->dport, sel->dport_mask) &&
	       xfrm_rules::port_match(xfrm_rules::flow_sport(proto, uli), sel->sport, sel->sport_mask) &&
	       (!sel->proto || sel->proto == proto);
}

} // namespace

extern "C" {

bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family)
{
	switch (family) {
	case AF_INET: {
		const struct flowi4 *fl4 = &fl->u.ip4;
		return xfrm_rules::addr4_match(fl4->daddr, sel->daddr.a4, sel->prefixlen_d) &&
		       xfrm_rules::addr4_match(fl4->saddr, sel->saddr.a4, sel->prefixlen_s) &&
		       ports_match(sel, fl4->flowi4_proto, uli_of(&fl4->fl4_dport)) &&
		       (!sel->ifindex || sel->ifindex == fl4->flowi4_oif);
	}
	case AF_INET6: {
		const struct flowi6 *fl6 = &fl->u.ip6;
		return xfrm_rules::addr6_match(fl6->daddr.s6_addr32, sel->daddr.a6, sel->prefixlen_d) &&
		       xfrm_rules::addr6_match(fl6->saddr.s6_addr32, sel->saddr.a6, sel->prefixlen_s) &&
		       ports_match(sel, fl6->flowi6_proto, uli_of(&fl6->uli)) &&
		       (!sel->ifindex || sel->ifindex == fl6->flowi6_oif);
	}
	default:
		return false;
	}
}
EXPORT_SYMBOL(xfrm_selector_match);


struct dst_entry *xfrm_lookup(struct net *, struct dst_entry *dst_orig, const struct flowi *, struct sock *,
			      int flags)
{
	// A flow without policy: its route, except that an ICMP error must
	// have a policy that lets it through.
	if (flags & XFRM_LOOKUP_ICMP) {
		if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
			dst_release(dst_orig);
		return ERR_PTR<struct dst_entry>(-ENOENT);
	}
	return dst_orig;
}
EXPORT_SYMBOL(xfrm_lookup);

int __xfrm_decode_session(struct sk_buff *, struct flowi *, unsigned int, int)
{
	// The families' flow decoders come with their policy routines.
	return -EAFNOSUPPORT;
}
EXPORT_SYMBOL(__xfrm_decode_session);

} // extern "C"
