// Outbound: resolution of a flow's policies into associations, bundles
// and their routes, the hold queue, and the lookup that hands a route
// or bundle to the IP layer.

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

// ---------------------------------------------------------------- resolution

int xfrm_get_saddr(struct net *net, union xfrm_address_t *local, union xfrm_address_t *remote,
		   unsigned short family)
{
	int err = -EINVAL;
	with_policy_afinfo(family, [&](struct xfrm_policy_afinfo *afinfo) { err = afinfo->get_saddr(net, local, remote); });
	return err;
}

// The states of one policy's templates, in order, from the flow's
// addresses through each tunnel's; how many, or an error with none held.
int xfrm_tmpl_resolve_one(struct xfrm_policy *policy, const struct flowi *fl, struct xfrm_state **xfrm,
			  unsigned short family)
{
	const union xfrm_address_t *daddr = flowi_daddr(fl, family);
	const union xfrm_address_t *saddr = flowi_saddr(fl, family);
	union xfrm_address_t tmp[XFRM_MAX_DEPTH];
	int nx = 0;
	for (int i = 0; i < policy->xfrm_nr; i++) {
		struct xfrm_tmpl *tmpl = &policy->xfrm_vec[i];
		const union xfrm_address_t *remote = daddr;
		const union xfrm_address_t *local = saddr;
		int error = 0;
		if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
			remote = &tmpl->id.daddr;
			local = &tmpl->saddr;
			if (addr_any(local, tmpl->encap_family)) {
				tmp[i] = {};
				error = xfrm_get_saddr(policy->xp_net, &tmp[i], &tmpl->id.daddr, tmpl->encap_family);
				if (error) {
					while (nx > 0)
						xfrm_state_release(xfrm[--nx]);
					return error;
				}
				local = &tmp[i];
			}
		}
		struct xfrm_state *x = xfrm_state_find(remote, local, fl, tmpl, policy, &error, family);
		if (x && x->km.state == XFRM_STATE_VALID) {
			xfrm[nx++] = x;
			daddr = remote;
			saddr = local;
			continue;
		}
		if (x) {
			error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
			xfrm_state_release(x);
		} else if (error == -ESRCH) {
			error = -EAGAIN;
		}
		if (!tmpl->optional) {
			while (nx > 0)
				xfrm_state_release(xfrm[--nx]);
			return error;
		}
	}
	return nx;
}

// The states of all the policies, at most five; sorted for output when
// two policies contribute.
int xfrm_tmpl_resolve(struct xfrm_policy **pols, int npols, const struct flowi *fl, struct xfrm_state **xfrm,
		      unsigned short family)
{
	struct xfrm_state *tp[XFRM_MAX_DEPTH];
	struct xfrm_state **tpp = npols > 1 ? tp : xfrm;
	int cnx = 0;
	auto fail = [&](int error) {
		while (cnx > 0)
			xfrm_state_release(tpp[--cnx]);
		return error;
	};
	for (int i = 0; i < npols; i++) {
		if (cnx + pols[i]->xfrm_nr >= XFRM_MAX_DEPTH)
			return fail(-ENOBUFS);
		const int ret = xfrm_tmpl_resolve_one(pols[i], fl, &tpp[cnx], family);
		if (ret < 0)
			return fail(ret);
		cnx += ret;
	}
	if (npols > 1)
		xfrm_state_sort(xfrm, tpp, cnx, family);
	return cnx;
}

// ---------------------------------------------------------------- bundles

const struct flow_cache_ops *bundle_fc_ops();

// A zeroed bundle level of family from the namespace's operations.
struct xfrm_dst *xfrm_alloc_dst(struct net *net, unsigned short family)
{
	struct dst_ops *ops = bundle_dst_ops(net, family);
	if (!ops || !ops->kmem_cachep)
		return ERR_PTR<struct xfrm_dst>(-EINVAL);
	auto *xdst = static_cast<struct xfrm_dst *>(dst_alloc(ops, nullptr, 0, DST_OBSOLETE_NONE, 0));
	if (!xdst)
		return ERR_PTR<struct xfrm_dst>(-ENOBUFS);
	struct dst_entry *dst = &xdst->u.dst;
	memset(dst + 1, 0, sizeof(*xdst) - sizeof(*dst));
	xdst->flo.ops = bundle_fc_ops();
	with_policy_afinfo(family, [&](struct xfrm_policy_afinfo *afinfo) {
		if (afinfo->init_dst)
			afinfo->init_dst(net, xdst);
	});
	return xdst;
}

int xfrm_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
	int err = -EINVAL;
	with_policy_afinfo(dst->ops->family,
			   [&](struct xfrm_policy_afinfo *afinfo) { err = afinfo->init_path(path, dst, nfheader_len); });
	return err;
}

int xfrm_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
	int err = -EINVAL;
	with_policy_afinfo(xdst->u.dst.ops->family,
			   [&](struct xfrm_policy_afinfo *afinfo) { err = afinfo->fill_dst(xdst, dev, fl); });
	return err;
}

// The MTU of each level, from the innermost outwards: what its state
// leaves of its child's, at most its own route's.
void xfrm_init_pmtu(struct dst_entry *dst)
{
	do {
		auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
		u32 pmtu = dst_mtu(dst->child);
		xdst->child_mtu_cached = pmtu;
		pmtu = xfrm_state_mtu(dst->xfrm, static_cast<int>(pmtu));
		const u32 route_mtu = dst_mtu(xdst->route);
		xdst->route_mtu_cached = route_mtu;
		if (pmtu > route_mtu)
			pmtu = route_mtu;
		dst_metric_set(dst, RTAX_MTU, pmtu);
	} while ((dst = dst->next));
}

// The route to a tunnel's far end, with the addresses the next level
// starts from.
struct dst_entry *xfrm_dst_lookup(struct xfrm_state *x, int tos, union xfrm_address_t *prev_saddr,
				  union xfrm_address_t *prev_daddr, unsigned short family)
{
	union xfrm_address_t *saddr = &x->props.saddr;
	union xfrm_address_t *daddr = &x->id.daddr;
	if (x->type->flags & XFRM_TYPE_LOCAL_COADDR) {
		saddr = x->coaddr;
		daddr = prev_daddr;
	}
	if (x->type->flags & XFRM_TYPE_REMOTE_COADDR) {
		saddr = prev_saddr;
		daddr = x->coaddr;
	}
	struct dst_entry *dst = ERR_PTR<struct dst_entry>(-EAFNOSUPPORT);
	with_policy_afinfo(family, [&](struct xfrm_policy_afinfo *afinfo) {
		dst = afinfo->dst_lookup(x->xs_net, tos, saddr, daddr);
	});
	if (!IS_ERR(dst)) {
		if (prev_saddr != saddr)
			*prev_saddr = *saddr;
		if (prev_daddr != daddr)
			*prev_daddr = *daddr;
	}
	return dst;
}

// The chain of levels for the states, ending in the route the last one
// leaves by; states not yet placed in a level are released on failure.
struct dst_entry *xfrm_bundle_create(struct xfrm_policy *policy, struct xfrm_state **xfrm, int nx,
				     const struct flowi *fl, struct dst_entry *dst)
{
	struct net *net = policy->xp_net;
	unsigned short family = policy->selector.family;
	union xfrm_address_t saddr = *flowi_saddr(fl, family);
	union xfrm_address_t daddr = *flowi_daddr(fl, family);
	struct dst_entry *dst0 = nullptr;
	struct dst_entry *dst_prev = nullptr;
	int header_len = 0, nfheader_len = 0, trailer_len = 0;
	int i = 0;
	auto fail = [&](int err) {
		for (; i < nx; i++)
			xfrm_state_release(xfrm[i]);
		if (dst0)
			dst_free(dst0);
		return ERR_PTR<struct dst_entry>(err);
	};
	int tos = -EINVAL;
	with_policy_afinfo(family, [&](struct xfrm_policy_afinfo *afinfo) { tos = afinfo->get_tos(fl); });
	if (tos < 0)
		return fail(tos);
	dst_hold(dst);
	for (; i < nx; i++) {
		struct xfrm_dst *xdst = xfrm_alloc_dst(net, family);
		if (IS_ERR(xdst)) {
			dst_release(dst);
			return fail(static_cast<int>(PTR_ERR(xdst)));
		}
		struct dst_entry *dst1 = &xdst->u.dst;
		struct xfrm_mode *inner_mode = xfrm[i]->inner_mode;
		if (xfrm[i]->sel.family == AF_UNSPEC) {
			const bool same = (family == AF_INET && xfrm[i]->props.family == AF_INET) ||
					  (family == AF_INET6 && xfrm[i]->props.family == AF_INET6);
			inner_mode = same ? xfrm[i]->inner_mode : xfrm[i]->inner_mode_iaf;
		}
		if (!inner_mode) {
			dst_release(dst);
			dst_free(dst1);
			return fail(-EAFNOSUPPORT);
		}
		if (!dst_prev) {
			dst0 = dst1;
		} else {
			dst_hold(dst1);
			dst_prev->child = dst1;
			dst1->flags |= DST_NOHASH;
		}
		// The level's route takes the current route's reference.
		xdst->route = dst;
		dst_copy_metrics(dst1, dst);
		if (xfrm[i]->props.mode != XFRM_MODE_TRANSPORT) {
			family = xfrm[i]->props.family;
			dst = xfrm_dst_lookup(xfrm[i], tos, &saddr, &daddr, family);
			if (IS_ERR(dst))
				return fail(static_cast<int>(PTR_ERR(dst)));
		} else {
			dst_hold(dst);
		}
		dst1->xfrm = xfrm[i];
		xdst->xfrm_genid = xfrm[i]->genid;
		dst1->obsolete = DST_OBSOLETE_FORCE_CHK;
		dst1->flags |= DST_HOST;
		dst1->lastuse = jiffies;
		dst1->input = dst_discard;
		dst1->output = inner_mode->afinfo && inner_mode->afinfo->output ? inner_mode->afinfo->output
										   : dst_discard_sk;
		dst1->next = dst_prev;
		dst_prev = dst1;
		header_len += xfrm[i]->props.header_len;
		if (xfrm[i]->type->flags & XFRM_TYPE_NON_FRAGMENT)
			nfheader_len += xfrm[i]->props.header_len;
		trailer_len += xfrm[i]->props.trailer_len;
	}
	dst_prev->child = dst;
	dst0->path = dst;
	struct net_device *dev = dst->dev;
	if (!dev)
		return fail(-ENODEV);
	xfrm_init_path(reinterpret_cast<struct xfrm_dst *>(dst0), dst, nfheader_len);
	xfrm_init_pmtu(dst_prev);
	for (dst_prev = dst0; dst_prev != dst; dst_prev = dst_prev->child) {
		auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst_prev);
		if (const int err = xfrm_fill_dst(xdst, dev, fl))
			return fail(err);
		dst_prev->header_len = static_cast<u16>(header_len);
		dst_prev->trailer_len = static_cast<u16>(trailer_len);
		header_len -= xdst->u.dst.xfrm->props.header_len;
		trailer_len -= xdst->u.dst.xfrm->props.trailer_len;
	}
	return dst0;
}

struct xfrm_dst *xfrm_resolve_and_create_bundle(struct xfrm_policy **pols, int num_pols, const struct flowi *fl,
						unsigned short family, struct dst_entry *dst_orig)
{
	struct xfrm_state *xfrm[XFRM_MAX_DEPTH];
	const int nx = xfrm_tmpl_resolve(pols, num_pols, fl, xfrm, family);
	if (nx <= 0)
		return nx ? ERR_PTR<struct xfrm_dst>(nx) : nullptr;
	struct dst_entry *dst = xfrm_bundle_create(pols[0], xfrm, nx, fl, dst_orig);
	if (IS_ERR(dst))
		return reinterpret_cast<struct xfrm_dst *>(dst);
	auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
	xdst->num_xfrms = nx;
	if (num_pols > 1) {
		xdst->partner = static_cast<struct xfrm_selector *>(kmemdup(&pols[1]->selector, sizeof(struct xfrm_selector), GFP_ATOMIC));
		if (!xdst->partner) {
			dst_free(dst);
			return ERR_PTR<struct xfrm_dst>(-ENOMEM);
		}
	} else {
		xdst->origin = static_cast<struct flowi *>(kmemdup(fl, sizeof(*fl), GFP_ATOMIC));
		if (!xdst->origin) {
			dst_free(dst);
			return ERR_PTR<struct xfrm_dst>(-ENOMEM);
		}
	}
	xdst->num_pols = num_pols;
	memcpy(xdst->pols, pols, sizeof(struct xfrm_policy *) * num_pols);
	xdst->policy_genid = static_cast<u32>(atomic_read(&pols[0]->genid));
	return xdst;
}

bool xfrm_bundle_ok(struct xfrm_dst *first)
{
	struct dst_entry *dst = &first->u.dst;
	if (!dst_check(dst->path, first->path_cookie) || (dst->dev && !netif_running(dst->dev)))
		return false;
	if (dst->flags & DST_XFRM_QUEUE)
		return true;
	struct xfrm_dst *last = nullptr;
	do {
		auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
		if (dst->xfrm->km.state != XFRM_STATE_VALID || xdst->xfrm_genid != dst->xfrm->genid)
			return false;
		if (xdst->num_pols > 0 && xdst->policy_genid != static_cast<u32>(atomic_read(&xdst->pols[0]->genid)))
			return false;
		u32 mtu = dst_mtu(dst->child);
		if (xdst->child_mtu_cached != mtu) {
			last = xdst;
			xdst->child_mtu_cached = mtu;
		}
		if (!dst_check(xdst->route, xdst->route_cookie))
			return false;
		mtu = dst_mtu(xdst->route);
		if (xdst->route_mtu_cached != mtu) {
			last = xdst;
			xdst->route_mtu_cached = mtu;
		}
		dst = dst->child;
	} while (dst->xfrm);
	if (!last)
		return true;
	// From the deepest change back to the first level.
	u32 mtu = last->child_mtu_cached;
	for (;;) {
		dst = &last->u.dst;
		mtu = xfrm_state_mtu(dst->xfrm, static_cast<int>(mtu));
		if (mtu > last->route_mtu_cached)
			mtu = last->route_mtu_cached;
		dst_metric_set(dst, RTAX_MTU, mtu);
		if (last == first)
			break;
		last = reinterpret_cast<struct xfrm_dst *>(last->u.dst.next);
		last->child_mtu_cached = mtu;
	}
	return true;
}

struct flow_cache_object *xfrm_bundle_flo_get(struct flow_cache_object *flo)
{
	struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);
	struct dst_entry *dst = &xdst->u.dst;
	if (!xdst->route) {
		// Associations were missing: resolve again.
		if (xdst->num_xfrms > 0)
			return nullptr;
	} else if (dst->flags & DST_XFRM_QUEUE) {
		return nullptr;
	} else if (!xfrm_bundle_ok(xdst)) {
		return nullptr;
	}
	dst_hold(dst);
	return flo;
}

int xfrm_bundle_flo_check(struct flow_cache_object *flo)
{
	struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);
	return xdst->route && xfrm_bundle_ok(xdst);
}

void xfrm_bundle_flo_delete(struct flow_cache_object *flo)
{
	dst_free(&container_of(flo, struct xfrm_dst, flo)->u.dst);
}

const struct flow_cache_ops xfrm_bundle_fc_ops = {
	.get = xfrm_bundle_flo_get,
	.check = xfrm_bundle_flo_check,
	.delete_obj = xfrm_bundle_flo_delete,
};

const struct flow_cache_ops *bundle_fc_ops() { return &xfrm_bundle_fc_ops; }

// What a cached bundle lookup needs of its caller.
struct xfrm_flo {
	struct dst_entry *dst_orig;
	u8 flags;
};

// The output of a bundle that holds packets while associations are
// negotiated.
int xdst_queue_output(struct sock *, struct sk_buff *skb)
{
	struct xfrm_dst *xdst = reinterpret_cast<struct xfrm_dst *>(skb_dst(skb));
	struct xfrm_policy *pol = xdst->pols[0];
	struct xfrm_policy_queue *pq = &pol->polq;
	// The sender retransmits a packet whose clone is still out.
	if (skb_fclone_busy(skb->sk, skb)) {
		kfree_skb(skb);
		return 0;
	}
	if (pq->hold_queue.qlen > max_queue_len) {
		kfree_skb(skb);
		return -EAGAIN;
	}
	skb_dst_force(skb);
	SpinLockBhGuard guard(pq->hold_queue.lock);
	if (!pq->timeout)
		pq->timeout = queue_tmo_min;
	unsigned long sched_next = jiffies + pq->timeout;
	if (del_timer(&pq->hold_timer)) {
		if (time_before(pq->hold_timer.expires, sched_next))
			sched_next = pq->hold_timer.expires;
		xfrm_pol_put(pol);
	}
	__skb_queue_tail(&pq->hold_queue, skb);
	if (!mod_timer(&pq->hold_timer, sched_next))
		xfrm_pol_hold(pol);
	return 0;
}

// A bundle for policies without usable transforms: plain, or one that
// holds packets when queueing is allowed and larval drop is off.
struct xfrm_dst *xfrm_create_dummy_bundle(struct net *net, const struct xfrm_flo *xflo, const struct flowi *fl,
					  int num_xfrms, unsigned short family)
{
	struct xfrm_dst *xdst = xfrm_alloc_dst(net, family);
	if (IS_ERR(xdst))
		return xdst;
	if (!(xflo->flags & XFRM_LOOKUP_QUEUE) || net_xfrm(net)->sysctl_larval_drop || num_xfrms <= 0)
		return xdst;
	struct dst_entry *dst = xflo->dst_orig;
	struct dst_entry *dst1 = &xdst->u.dst;
	dst_hold(dst);
	xdst->route = dst;
	dst_copy_metrics(dst1, dst);
	dst1->obsolete = DST_OBSOLETE_FORCE_CHK;
	dst1->flags |= DST_HOST | DST_XFRM_QUEUE;
	dst1->lastuse = jiffies;
	dst1->input = dst_discard;
	dst1->output = xdst_queue_output;
	dst_hold(dst);
	dst1->child = dst;
	dst1->path = dst;
	xfrm_init_path(xdst, dst, 0);
	int err = -ENODEV;
	if (dst->dev)
		err = xfrm_fill_dst(xdst, dst->dev, fl);
	if (err) {
		// Nobody holds it yet: freed at once.
		dst_free(dst1);
		return ERR_PTR<struct xfrm_dst>(err);
	}
	return xdst;
}

// The flow cache's resolver of bundles.
struct flow_cache_object *xfrm_bundle_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir,
					     struct flow_cache_object *oldflo, void *ctx)
{
	const auto *xflo = static_cast<const struct xfrm_flo *>(ctx);
	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX] = {};
	struct xfrm_dst *xdst = nullptr;
	int num_pols = 0, num_xfrms = 0;
	// The old bundle's policies serve unless one has died.
	if (oldflo) {
		xdst = container_of(oldflo, struct xfrm_dst, flo);
		num_pols = xdst->num_pols;
		num_xfrms = xdst->num_xfrms;
		bool pol_dead = false;
		for (int i = 0; i < num_pols; i++) {
			pols[i] = xdst->pols[i];
			pol_dead |= pols[i]->walk.dead;
		}
		if (pol_dead) {
			dst_free(&xdst->u.dst);
			xdst = nullptr;
			num_pols = 0;
			num_xfrms = 0;
			oldflo = nullptr;
		}
	}
	auto make_dummy = [&]() -> struct flow_cache_object * {
		struct xfrm_dst *dummy = xfrm_create_dummy_bundle(net, xflo, fl, num_xfrms, family);
		if (IS_ERR(dummy)) {
			xfrm_pols_put(pols, num_pols);
			return reinterpret_cast<struct flow_cache_object *>(dummy);
		}
		dummy->num_pols = num_pols;
		dummy->num_xfrms = num_xfrms;
		memcpy(dummy->pols, pols, sizeof(struct xfrm_policy *) * num_pols);
		dst_hold(&dummy->u.dst);
		return &dummy->flo;
	};
	auto fail = [&](int err) {
		if (xdst)
			dst_free(&xdst->u.dst);
		else
			xfrm_pols_put(pols, num_pols);
		return ERR_PTR<struct flow_cache_object>(err);
	};
	if (!xdst) {
		num_pols = 1;
		pols[0] = __xfrm_policy_lookup(net, fl, family, dir);
		if (const int err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms)) {
			num_pols = 0; // nothing is held
			return fail(err);
		}
		if (num_pols == 0)
			return nullptr;
		if (num_xfrms <= 0)
			return make_dummy();
	}
	struct xfrm_dst *new_xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, xflo->dst_orig);
	if (IS_ERR(new_xdst)) {
		const int err = static_cast<int>(PTR_ERR(new_xdst));
		if (err != -EAGAIN)
			return fail(err);
		if (!oldflo)
			return make_dummy();
		dst_hold(&xdst->u.dst);
		return oldflo;
	}
	if (!new_xdst) {
		num_xfrms = 0;
		if (!oldflo)
			return make_dummy();
		xdst->num_xfrms = 0;
		dst_hold(&xdst->u.dst);
		return oldflo;
	}
	// The new bundle took the policies from the old one.
	if (xdst) {
		xdst->num_pols = 0;
		dst_free(&xdst->u.dst);
	}
	// The cache frees with dst_free and holds no count; the caller gets one.
	dst_hold(&new_xdst->u.dst);
	return &new_xdst->flo;
}

// Before a route is handed back: a level whose association tunnels says so.
struct dst_entry *mark_tunnel(struct dst_entry *dst)
{
	if (dst && dst->xfrm && dst->xfrm->props.mode == XFRM_MODE_TUNNEL)
		dst->flags |= DST_XFRM_TUNNEL;
	return dst;
}

// ---------------------------------------------------------------- bundle routes

struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32)
{
	if (dst->obsolete < 0 && xfrm_bundle_ok(reinterpret_cast<struct xfrm_dst *>(dst)))
		return dst;
	return nullptr;
}

unsigned int xfrm_default_advmss(const struct dst_entry *dst) { return dst_metric_advmss(dst->path); }

unsigned int xfrm_mtu(const struct dst_entry *dst)
{
	const unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
	return mtu ? mtu : dst_mtu(dst->path);
}

struct dst_entry *xfrm_negative_advice(struct dst_entry *dst)
{
	if (dst && dst->obsolete) {
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

void xfrm_link_failure(struct sk_buff *) {}

struct neighbour *xfrm_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	return dst->path->ops->neigh_lookup(dst, skb, daddr);
}

void xfrm_garbage_collect_deferred(struct net *net) { flow_cache_flush_deferred(net); }

// Packets waiting on a policy: retried when its association may have
// come, with a doubling delay; given up when it reached the longest.
void xfrm_policy_queue_process(unsigned long data)
{
	auto *pol = reinterpret_cast<struct xfrm_policy *>(data);
	struct xfrm_policy_queue *pq = &pol->polq;
	struct net *net = pol->xp_net;
	struct flowi fl;
	auto purge = [&] {
		pq->timeout = 0;
		skb_queue_purge(&pq->hold_queue);
		xfrm_pol_put(pol);
	};
	struct dst_entry *dst;
	struct sock *sk;
	{
		SpinLockGuard guard(pq->hold_queue.lock);
		struct sk_buff *skb = skb_peek(&pq->hold_queue);
		if (!skb) {
			// Dropped after the lock: the put may free the queue.
			dst = nullptr;
			sk = nullptr;
		} else {
			dst = skb_dst(skb);
			sk = skb->sk;
			memset(&fl, 0, sizeof(fl));
			__xfrm_decode_session(skb, &fl, dst->ops->family, 0);
		}
	}
	if (!dst) {
		xfrm_pol_put(pol);
		return;
	}
	dst_hold(dst->path);
	// Asked as a lookup that may queue: the flow cache is per processor,
	// and where this timer runs it may hold no queueing bundle to keep,
	// so that a plain lookup would fail with -EAGAIN and purge packets
	// whose associations are merely still on their way.
	dst = xfrm_lookup(net, dst->path, &fl, sk, XFRM_LOOKUP_QUEUE);
	if (IS_ERR(dst))
		return purge();
	if (dst->flags & DST_XFRM_QUEUE) {
		dst_release(dst);
		if (pq->timeout >= queue_tmo_max)
			return purge();
		pq->timeout <<= 1;
		if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout))
			xfrm_pol_hold(pol);
		xfrm_pol_put(pol);
		return;
	}
	dst_release(dst);
	struct sk_buff_head list;
	skb_queue_head_init(&list);
	{
		SpinLockGuard guard(pq->hold_queue.lock);
		pq->timeout = 0;
		skb_queue_splice_tail_init(&pq->hold_queue, &list);
	}
	while (struct sk_buff *skb = __skb_dequeue(&list)) {
		memset(&fl, 0, sizeof(fl));
		__xfrm_decode_session(skb, &fl, skb_dst(skb)->ops->family, 0);
		dst_hold(skb_dst(skb)->path);
		dst = xfrm_lookup(net, skb_dst(skb)->path, &fl, skb->sk, 0);
		if (IS_ERR(dst)) {
			kfree_skb(skb);
			continue;
		}
		// Its connection-tracking and bridge references go before it
		// takes the bundle's route, as for every packet a transform
		// sends on.
		nf_reset(skb);
		skb_dst_drop(skb);
		skb_dst_set(skb, dst);
		dst_output(skb);
	}
	xfrm_pol_put(pol);
}

// The blackhole route a flow gets while its associations are negotiated
// and packets may not wait; takes over dst_orig.
struct dst_entry *make_blackhole(struct net *net, u16 family, struct dst_entry *dst_orig)
{
	struct dst_entry *ret = nullptr;
	if (!with_policy_afinfo(family,
				[&](struct xfrm_policy_afinfo *afinfo) { ret = afinfo->blackhole_route(net, dst_orig); })) {
		dst_release(dst_orig);
		return ERR_PTR<struct dst_entry>(-EINVAL);
	}
	return ret;
}


} // namespace xfrm_policy_internal

using namespace xfrm_policy_internal;

extern "C" {

void xfrm_garbage_collect(struct net *net) { flow_cache_flush(net); }
EXPORT_SYMBOL(xfrm_garbage_collect);

void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev)
{
	while ((dst = dst->child) && dst->xfrm && dst->dev == dev) {
		dst->dev = dev_net(dev)->loopback_dev;
		dev_hold(dst->dev);
		dev_put(dev);
	}
}
EXPORT_SYMBOL(xfrm_dst_ifdown);

struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl, struct sock *sk,
			      int flags)
{
	// No policy of the socket's own, and none that could apply from the
	// namespace: the route passes as it is, which is what the walk below
	// ends in for this case, without setting up its state.
	if (!(sk && sk->sk_policy[XFRM_POLICY_OUT]) &&
	    ((dst_orig->flags & DST_NOXFRM) || !net_xfrm(net)->policy_count[XFRM_POLICY_OUT])) {
		if (unlikely(flags & XFRM_LOOKUP_ICMP)) {
			if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
				dst_release(dst_orig);
			return ERR_PTR<struct dst_entry>(-ENOENT);
		}
		return mark_tunnel(dst_orig);
	}
	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX] = {};
	int num_pols = 0, num_xfrms = 0, drop_pols = 0;
	const u16 family = dst_orig->ops->family;
	constexpr u8 dir = XFRM_POLICY_OUT;
	struct xfrm_dst *xdst = nullptr;
	struct dst_entry *dst = nullptr;
	struct dst_entry *route = nullptr;

	auto dropdst = [&](int err) {
		if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
			dst_release(dst_orig);
		xfrm_pols_put(pols, drop_pols);
		return ERR_PTR<struct dst_entry>(err);
	};
	auto error = [&](int err) {
		dst_release(dst);
		return dropdst(err);
	};
	auto ok = [&](struct dst_entry *result) {
		xfrm_pols_put(pols, drop_pols);
		return mark_tunnel(result);
	};
	auto nopol = [&]() {
		// An ICMP error needs a policy that lets it through.
		if (flags & XFRM_LOOKUP_ICMP)
			return error(-ENOENT);
		return ok(dst_orig);
	};
	auto no_transform = [&]() {
		if (num_pols == 0)
			return nopol();
		if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP))
			return error(-ENOENT);
		for (int i = 0; i < num_pols; i++)
			pols[i]->curlft.use_time = get_seconds();
		if (num_xfrms < 0)
			return error(-EPERM);
		if (num_xfrms > 0) {
			dst_release(dst_orig);
			return ok(dst);
		}
		// The flow passes untransformed.
		dst_release(dst);
		return ok(dst_orig);
	};

	if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
		num_pols = 1;
		pols[0] = xfrm_sk_policy_lookup(sk, dir, fl);
		if (const int err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms))
			return dropdst(err);
		if (num_pols) {
			if (num_xfrms <= 0) {
				drop_pols = num_pols;
				return no_transform();
			}
			xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, dst_orig);
			if (IS_ERR(xdst)) {
				xfrm_pols_put(pols, num_pols);
				return dropdst(static_cast<int>(PTR_ERR(xdst)));
			}
			if (!xdst) {
				num_xfrms = 0;
				drop_pols = num_pols;
				return no_transform();
			}
			// The socket's own bundle is not cached.
			dst_hold(&xdst->u.dst);
			xdst->u.dst.flags |= DST_NOCACHE;
			route = xdst->route;
		}
	}
	if (!xdst) {
		if ((dst_orig->flags & DST_NOXFRM) || !net_xfrm(net)->policy_count[XFRM_POLICY_OUT])
			return nopol();
		struct xfrm_flo xflo = {dst_orig, static_cast<u8>(flags)};
		struct flow_cache_object *flo = flow_cache_lookup(net, fl, family, dir, xfrm_bundle_lookup, &xflo);
		if (!flo)
			return nopol();
		if (IS_ERR(flo))
			return dropdst(static_cast<int>(PTR_ERR(flo)));
		xdst = container_of(flo, struct xfrm_dst, flo);
		num_pols = xdst->num_pols;
		num_xfrms = xdst->num_xfrms;
		memcpy(pols, xdst->pols, sizeof(struct xfrm_policy *) * num_pols);
		route = xdst->route;
	}
	dst = &xdst->u.dst;
	// A bundle without route for transforms: its associations are still
	// being negotiated.
	if (!route && num_xfrms > 0)
		return error(net_xfrm(net)->sysctl_larval_drop ? -EREMOTE : -EAGAIN);
	return no_transform();
}
EXPORT_SYMBOL(xfrm_lookup);

struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
				    struct sock *sk, int flags)
{
	struct dst_entry *dst =
		xfrm_lookup(net, dst_orig, fl, sk, flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);
	if (IS_ERR(dst) && PTR_ERR(dst) == -EREMOTE)
		return make_blackhole(net, dst_orig->ops->family, dst_orig);
	// Any other error: the route goes too, so that no caller leaks it.
	if (IS_ERR(dst))
		dst_release(dst_orig);
	return dst;
}
EXPORT_SYMBOL(xfrm_lookup_route);

} // extern "C"
