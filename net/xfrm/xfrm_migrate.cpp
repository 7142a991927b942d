// Migration of a policy and its associations to new addresses.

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

// ---------------------------------------------------------------- migration

bool addr_equal_in(const union xfrm_address_t *a, const union xfrm_address_t *b, unsigned short family)
{
	return family == AF_INET6 ? !memcmp(a, b, sizeof(*a)) : a->a4 == b->a4;
}

int xfrm_migrate_check(const struct xfrm_migrate *m, int num_migrate)
{
	if (num_migrate < 1 || num_migrate > XFRM_MAX_DEPTH)
		return -EINVAL;
	for (int i = 0; i < num_migrate; i++) {
		if (addr_equal_in(&m[i].old_daddr, &m[i].new_daddr, m[i].old_family) &&
		    addr_equal_in(&m[i].old_saddr, &m[i].new_saddr, m[i].old_family))
			return -EINVAL;
		if (addr_any(&m[i].new_daddr, m[i].new_family) || addr_any(&m[i].new_saddr, m[i].new_family))
			return -EINVAL;
		for (int j = i + 1; j < num_migrate; j++) {
			if (!memcmp(&m[i].old_daddr, &m[j].old_daddr, sizeof(m[i].old_daddr)) &&
			    !memcmp(&m[i].old_saddr, &m[j].old_saddr, sizeof(m[i].old_saddr)) &&
			    m[i].proto == m[j].proto && m[i].mode == m[j].mode && m[i].reqid == m[j].reqid &&
			    m[i].old_family == m[j].old_family)
				return -EINVAL;
		}
	}
	return 0;
}

bool migrate_selector_match(const struct xfrm_selector *sel_cmp, const struct xfrm_selector *sel_tgt)
{
	if (sel_cmp->proto == IPSEC_PROTO_ANY)
		return sel_tgt->family == sel_cmp->family &&
		       addr_equal_in(&sel_tgt->daddr, &sel_cmp->daddr, sel_cmp->family) &&
		       addr_equal_in(&sel_tgt->saddr, &sel_cmp->saddr, sel_cmp->family) &&
		       sel_tgt->prefixlen_d == sel_cmp->prefixlen_d && sel_tgt->prefixlen_s == sel_cmp->prefixlen_s;
	return !memcmp(sel_tgt, sel_cmp, sizeof(*sel_tgt));
}

struct xfrm_policy *xfrm_migrate_policy_find(const struct xfrm_selector *sel, u8 dir, u8 type, struct net *net)
{
	struct netns_xfrm *x = net_xfrm(net);
	ReadLockBhGuard guard(x->xfrm_policy_lock);
	const struct xfrm_policy_hash &h = x->policy_bydst[dir];
	struct xfrm_policy *ret =
		best_policy(x, &h.table[xfrm_rules::addr_hash(sel->family, sel->daddr.a6, sel->saddr.a6, h.hmask)], dir,
			    [&](const struct xfrm_policy *pol) {
				    return migrate_selector_match(sel, &pol->selector) && pol->type == type ? 0 : -ESRCH;
			    });
	if (ret)
		xfrm_pol_hold(ret);
	return ret;
}

bool migrate_tmpl_match(const struct xfrm_migrate *m, const struct xfrm_tmpl *t)
{
	if (t->mode != m->mode || t->id.proto != m->proto || (m->reqid && t->reqid != m->reqid))
		return false;
	switch (t->mode) {
	case XFRM_MODE_TUNNEL:
	case XFRM_MODE_BEET:
		return addr_equal_in(&t->id.daddr, &m->old_daddr, m->old_family) &&
		       addr_equal_in(&t->saddr, &m->old_saddr, m->old_family);
	case XFRM_MODE_TRANSPORT:
		return true;
	default:
		return false;
	}
}

// Points the policy's tunnel templates at the new addresses; its bundles
// go stale.
int xfrm_policy_migrate(struct xfrm_policy *pol, const struct xfrm_migrate *m, int num_migrate)
{
	int n = 0;
	{
		WriteLockBhGuard guard(pol->lock);
		if (pol->walk.dead)
			return -ENOENT;
		for (int i = 0; i < pol->xfrm_nr; i++) {
			struct xfrm_tmpl *t = &pol->xfrm_vec[i];
			for (int j = 0; j < num_migrate; j++) {
				if (!migrate_tmpl_match(&m[j], t))
					continue;
				n++;
				if (t->mode != XFRM_MODE_TUNNEL && t->mode != XFRM_MODE_BEET)
					continue;
				t->id.daddr = m[j].new_daddr;
				t->saddr = m[j].new_saddr;
				t->encap_family = m[j].new_family;
				atomic_inc(&pol->genid);
			}
		}
	}
	return n ? 0 : -ENODATA;
}


} // namespace xfrm_policy_internal

using namespace xfrm_policy_internal;

extern "C" {

int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate,
		 struct xfrm_kmaddress *k, struct net *net)
{
	if (const int err = xfrm_migrate_check(m, num_migrate))
		return err;
	struct xfrm_policy *pol = xfrm_migrate_policy_find(sel, dir, type, net);
	if (!pol)
		return -ENOENT;
	struct xfrm_state *x_cur[XFRM_MAX_DEPTH];
	struct xfrm_state *x_new[XFRM_MAX_DEPTH];
	int nx_cur = 0, nx_new = 0;
	auto restore = [&](int err) {
		xfrm_pol_put(pol);
		for (int i = 0; i < nx_cur; i++)
			xfrm_state_release(x_cur[i]);
		for (int i = 0; i < nx_new; i++) {
			xfrm_state_delete(x_new[i]);
			xfrm_state_release(x_new[i]);
		}
		return err;
	};
	for (int i = 0; i < num_migrate; i++) {
		struct xfrm_state *x = xfrm_migrate_state_find(&m[i], net);
		if (!x)
			continue;
		x_cur[nx_cur++] = x;
		struct xfrm_state *xc = xfrm_state_migrate(x, &m[i]);
		if (!xc)
			return restore(-ENODATA);
		x_new[nx_new++] = xc;
	}
	if (const int err = xfrm_policy_migrate(pol, m, num_migrate))
		return restore(err);
	// The old associations go; the new ones stay with the tables.
	for (int i = 0; i < nx_cur; i++) {
		xfrm_state_delete(x_cur[i]);
		xfrm_state_release(x_cur[i]);
	}
	for (int i = 0; i < nx_new; i++)
		xfrm_state_release(x_new[i]);
	km_migrate(sel, dir, type, m, num_migrate, k);
	xfrm_pol_put(pol);
	return 0;
}
EXPORT_SYMBOL(xfrm_migrate);


} // extern "C"
