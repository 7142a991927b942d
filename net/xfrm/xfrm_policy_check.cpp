// Inbound: the check of a received packet's secure path against the
// policy of its flow, and the forwarding re-route.

#include <uapi/varno/socket.h>
#include <varno/bug.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/gfp.h>
#include <varno/ip6_route.h>
#include <varno/jiffies.h>
#include <varno/mmzone.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/notifier.h>
#include <varno/rcupdate.h>
#include <varno/sock.h>
#include <varno/net_namespace.h>
#include <varno/printk.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/vmalloc.h>
#include <varno/xfrm.h>
#include <varno/xfrm_rules.h>

#include "xfrm_policy_internal.h"

namespace xfrm_policy_internal {

// ---------------------------------------------------------------- inbound

// Whether a state of the secure path satisfies a template.
bool xfrm_state_ok(const struct xfrm_tmpl *tmpl, const struct xfrm_state *x, unsigned short family)
{
	auto addr_equal = [](const union xfrm_address_t *a, const union xfrm_address_t *b, unsigned short fam) {
		return fam == AF_INET6 ? !memcmp(a, b, sizeof(*a)) : a->a4 == b->a4;
	};
	if (atomic_read(&x->tunnel_users))
		return tmpl->optional &&
		       (addr_any(&tmpl->saddr, tmpl->encap_family) ||
			addr_equal(&tmpl->saddr, &x->props.saddr, tmpl->encap_family));
	const bool ipsec = x->id.proto == 50 || x->id.proto == 51 || x->id.proto == 108 || x->id.proto == 255;
	return tmpl->id.proto == x->id.proto && (tmpl->id.spi == x->id.spi || !tmpl->id.spi) &&
	       (tmpl->reqid == x->props.reqid || !tmpl->reqid) && x->props.mode == tmpl->mode &&
	       (tmpl->allalgs || (tmpl->aalgos & (1U << (x->props.aalgo & 31))) || !ipsec) &&
	       !(x->props.mode != XFRM_MODE_TRANSPORT && !addr_any(&tmpl->saddr, family) &&
		 !addr_equal(&tmpl->saddr, &x->props.saddr, family));
}

// The position after the state that satisfies the template (from start),
// start for an optional template left unmet, or, for a required one that
// failed, -2 - the index of the state at which it failed, or -1 when no
// state was identified. The two failures must stay apart: the first
// state of the path fails as -2, so that its type is still asked to
// reject the packet.
int xfrm_policy_ok(const struct xfrm_tmpl *tmpl, const struct sec_path *sp, int start, unsigned short family)
{
	if (tmpl->optional && tmpl->mode == XFRM_MODE_TRANSPORT)
		return start;
	for (int idx = start; idx < sp->len; idx++) {
		if (xfrm_state_ok(tmpl, sp->xvec[idx], family))
			return idx + 1;
		if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
			if (!tmpl->optional)
				return -2 - idx;
			break;
		}
	}
	return tmpl->optional ? start : -1;
}

// The first state from k on that is not in transport mode, or -1.
int secpath_has_nontransport(const struct sec_path *sp, int k)
{
	for (; k < sp->len; k++)
		if (sp->xvec[k]->props.mode != XFRM_MODE_TRANSPORT)
			return k;
	return -1;
}

// Lets the state's type answer a packet it let in that policy refuses.
void xfrm_secpath_reject(int idx, struct sk_buff *skb, const struct flowi *fl)
{
	if (!skb->sp || idx < 0 || idx >= skb->sp->len)
		return;
	struct xfrm_state *x = skb->sp->xvec[idx];
	if (x->type && x->type->reject)
		x->type->reject(x, skb, fl);
}


} // namespace xfrm_policy_internal

using namespace xfrm_policy_internal;

extern "C" {

int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse)
{
	if (!with_policy_afinfo(family,
				[&](struct xfrm_policy_afinfo *afinfo) { afinfo->decode_session(skb, fl, reverse); }))
		return -EAFNOSUPPORT;
	return security_xfrm_decode_session(skb, &fl->u.__fl_common.flowic_secid);
}
EXPORT_SYMBOL(__xfrm_decode_session);

int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
	struct net *net = dev_net(skb->dev);
	const int reverse = dir & ~XFRM_POLICY_MASK;
	dir &= XFRM_POLICY_MASK;
	struct flowi fl;
	memset(&fl, 0, sizeof(fl));
	if (__xfrm_decode_session(skb, &fl, family, reverse) < 0)
		return 0;
	if (nf_nat_decode_session_hook)
		nf_nat_decode_session_hook(skb, &fl);

	// Every association that took the packet in must cover its flow.
	if (const struct sec_path *sp = skb->sp) {
		for (int i = sp->len - 1; i >= 0; i--) {
			const struct xfrm_state *x = sp->xvec[i];
			if (!xfrm_selector_match(&x->sel, &fl, family))
				return 0;
		}
	}

	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX] = {};
	int npols = 0;
	if (sk && sk->sk_policy[dir]) {
		pols[0] = xfrm_sk_policy_lookup(sk, dir, &fl);
		if (IS_ERR(pols[0]))
			return 0;
	}
	if (!pols[0]) {
		struct flow_cache_object *flo =
			flow_cache_lookup(net, &fl, family, static_cast<u8>(dir), xfrm_policy_lookup, nullptr);
		if (IS_ERR(flo))
			return 0;
		if (flo)
			pols[0] = container_of(flo, struct xfrm_policy, flo);
	}
	if (!pols[0]) {
		// No policy: a packet a tunnel let in is refused all the same.
		if (skb->sp) {
			const int k = secpath_has_nontransport(skb->sp, 0);
			if (k >= 0) {
				xfrm_secpath_reject(k, skb, &fl);
				return 0;
			}
		}
		return 1;
	}
	npols = 1;
	auto reject = [&](int idx) {
		xfrm_secpath_reject(idx, skb, &fl);
		xfrm_pols_put(pols, npols);
		return 0;
	};
	pols[0]->curlft.use_time = get_seconds();
	if (pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
		pols[1] = xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, &fl, family, XFRM_POLICY_IN);
		if (IS_ERR(pols[1])) {
			pols[1] = nullptr;
			return reject(-1);
		}
		if (pols[1]) {
			pols[1]->curlft.use_time = get_seconds();
			npols++;
		}
	}
	if (pols[0]->action != XFRM_POLICY_ALLOW)
		return reject(-1);

	struct xfrm_tmpl *tp[XFRM_MAX_DEPTH];
	struct xfrm_tmpl *stp[XFRM_MAX_DEPTH];
	struct xfrm_tmpl **tpp = tp;
	int ti = 0;
	for (int pi = 0; pi < npols; pi++) {
		if (pols[pi] != pols[0] && pols[pi]->action != XFRM_POLICY_ALLOW)
			return reject(-1);
		if (ti + pols[pi]->xfrm_nr >= XFRM_MAX_DEPTH)
			return reject(-1);
		for (int i = 0; i < pols[pi]->xfrm_nr; i++)
			tpp[ti++] = &pols[pi]->xfrm_vec[i];
	}
	const int xfrm_nr = ti;
	if (npols > 1) {
		xfrm_tmpl_sort(stp, tpp, xfrm_nr, family, net);
		tpp = stp;
	}
	// From the last template to the first; k is the position in the path.
	static const struct sec_path empty = {};
	const struct sec_path *sp = skb->sp ? skb->sp : &empty;
	int k = 0;
	for (int i = xfrm_nr - 1; i >= 0; i--) {
		k = xfrm_policy_ok(tpp[i], sp, k, family);
		if (k < 0)
			return reject(k == -1 ? -1 : -2 - k);
	}
	if (const int left = secpath_has_nontransport(sp, k); left >= 0)
		return reject(left);
	xfrm_pols_put(pols, npols);
	return 1;
}
EXPORT_SYMBOL(__xfrm_policy_check);

int __xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
	struct net *net = dev_net(skb->dev);
	struct flowi fl;
	memset(&fl, 0, sizeof(fl));
	if (__xfrm_decode_session(skb, &fl, family, 0) < 0)
		return 0;
	skb_dst_force(skb);
	struct dst_entry *dst = xfrm_lookup(net, skb_dst(skb), &fl, nullptr, XFRM_LOOKUP_QUEUE);
	if (IS_ERR(dst)) {
		// The lookup took the route with it.
		skb->_skb_refdst = 0;
		return 0;
	}
	skb_dst_set(skb, dst);
	return 1;
}
EXPORT_SYMBOL(__xfrm_route_forward);


} // extern "C"
