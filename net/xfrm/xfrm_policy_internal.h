// What the policy database, the outbound bundles, the inbound check and
// migration share; private to net/xfrm.
#pragma once

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/xfrm.h>

namespace xfrm_policy_internal {

// The hold queue: at most this many packets; retried first after the
// shortest delay, which doubles up to the longest.
constexpr unsigned int max_queue_len = 100;
constexpr unsigned long queue_tmo_min = HZ / 10;
constexpr unsigned long queue_tmo_max = 60 * HZ;

// The families' policy routines, read under RCU; written under
// xfrm_policy_afinfo_lock.
extern struct xfrm_policy_afinfo *policy_afinfo[xfrm_policy_afinfo_max];

// Runs fn on a family's policy routines inside an RCU read section; false
// when the family has none.
template <typename Fn>
bool with_policy_afinfo(unsigned int family, Fn fn)
{
	if (family >= xfrm_policy_afinfo_max)
		return false;
	RcuReadGuard guard;
	struct xfrm_policy_afinfo *afinfo = rcu_dereference(policy_afinfo[family]);
	if (!afinfo)
		return false;
	fn(afinfo);
	return true;
}

// The namespace's bundle operations of a family, or NULL.
struct dst_ops *bundle_dst_ops(struct net *net, unsigned short family);
// The flow's addresses as transform addresses; NULL for other families.
const union xfrm_address_t *flowi_daddr(const struct flowi *fl, unsigned short family);
const union xfrm_address_t *flowi_saddr(const struct flowi *fl, unsigned short family);
bool addr_any(const union xfrm_address_t *a, unsigned short family);

// The best policy for a lookup in direction dir: the first of the exact
// chain that match takes, replaced by the first of the inexact chain that
// it takes with a strictly lower priority (any it takes when the exact
// chain gave none). Both chains are in priority order, so an exact policy
// wins a tie. match answers 0 (taken), -ESRCH (passed over) or another
// error, which ends the search as an error pointer. Not held; the caller
// holds xfrm_policy_lock for reading.
template <typename Match>
struct xfrm_policy *best_policy(struct netns_xfrm *x, struct hlist_head *exact, u8 dir, Match match)
{
	struct xfrm_policy *ret = nullptr;
	struct xfrm_policy *pol;
	hlist_for_each_entry(pol, exact, bydst) {
		const int err = match(pol);
		if (err == -ESRCH)
			continue;
		if (err)
			return ERR_PTR<struct xfrm_policy>(err);
		ret = pol;
		break;
	}
	const u32 priority = ret ? ret->priority : 0;
	hlist_for_each_entry(pol, &x->policy_inexact[dir], bydst) {
		if (ret && pol->priority >= priority)
			break;
		const int err = match(pol);
		if (err == -ESRCH)
			continue;
		if (err)
			return ERR_PTR<struct xfrm_policy>(err);
		return pol;
	}
	return ret;
}

// The policy lookups (xfrm_policy.cpp).
struct xfrm_policy *xfrm_policy_lookup_bytype(struct net *net, u8 type, const struct flowi *fl, u16 family, u8 dir);
struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir);
struct flow_cache_object *xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir,
					     struct flow_cache_object *old_obj, void *ctx);
int xfrm_expand_policies(const struct flowi *fl, u16 family, struct xfrm_policy **pols, int *num_pols,
			 int *num_xfrms);

// The hold queue's timer (xfrm_bundle.cpp).
void xfrm_policy_queue_process(unsigned long data);

// The operations of bundle routes that a family leaves to the framework
// (xfrm_bundle.cpp).
struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32 cookie);
unsigned int xfrm_default_advmss(const struct dst_entry *dst);
unsigned int xfrm_mtu(const struct dst_entry *dst);
struct dst_entry *xfrm_negative_advice(struct dst_entry *dst);
void xfrm_link_failure(struct sk_buff *skb);
struct neighbour *xfrm_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
void xfrm_garbage_collect_deferred(struct net *net);

} // namespace xfrm_policy_internal
