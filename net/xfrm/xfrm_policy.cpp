// The IPsec security policy database: per namespace, policies by
// selector (host-to-host ones hashed by address, the others in one
// priority-ordered list per direction) and by index, their insertion,
// replacement, deletion, flush and walks, lifetimes and table growth;
// matching flows to selectors; the policy lookup; socket policies; and
// the families' policy routines. Bundles are built in xfrm_bundle.cpp,
// the inbound check is made in xfrm_policy_check.cpp and migration in
// xfrm_migrate.cpp.
//
// xfrm_policy_lock (bottom halves off) guards a namespace's tables,
// counts and list; policies are killed outside it. Growth allocates
// before it takes the lock, under hash_resize_mutex.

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

constexpr unsigned int initial_hmask = 7; // 8 buckets
constexpr int policy_slots = XFRM_POLICY_MAX * 2;
constexpr unsigned long soft_repeat_seconds = 30;

int xfrm_net_id;
// One generator for every namespace, under the namespace's write lock.
constinit u32 idx_generator = 0;
DEFINE_MUTEX(hash_resize_mutex);

const u32 *words(const union xfrm_address_t &a) { return a.a6; }

// The chain a selector's policies of a slot live in.
struct hlist_head *policy_hash_bysel(struct netns_xfrm *x, const struct xfrm_selector *sel, u16 family, int dir)
{
	if (!xfrm_rules::selector_is_exact(family, sel->prefixlen_d, sel->prefixlen_s))
		return &x->policy_inexact[dir];
	const struct xfrm_policy_hash &h = x->policy_bydst[dir];
	return &h.table[xfrm_rules::addr_hash(family, words(sel->daddr), words(sel->saddr), h.hmask)];
}

bool sec_ctx_match(const struct xfrm_sec_ctx *a, const struct xfrm_sec_ctx *b)
{
	if (!a || !b)
		return a == b;
	return a->ctx_sid == b->ctx_sid && a->ctx_doi == b->ctx_doi && a->ctx_alg == b->ctx_alg;
}

bool mark_matches(u32 mark, const struct xfrm_policy *pol) { return (mark & pol->mark.m) == pol->mark.v; }

// Whether growth is due for a slot or the index table.
bool grow_due(unsigned int count, unsigned int hmask)
{
	return count > hmask && hmask + 1 < xfrm_rules::policy_hashmax;
}

// Under the write lock.
u32 xfrm_gen_index(struct netns_xfrm *x, int dir, u32 index)
{
	for (;;) {
		u32 idx = index;
		index = 0;
		if (!idx) {
			const xfrm_rules::index_step step = xfrm_rules::next_index(idx_generator, static_cast<unsigned>(dir));
			idx = step.index;
			idx_generator = step.generator;
		}
		bool taken = false;
		struct xfrm_policy *p;
		hlist_for_each_entry(p, &x->policy_byidx[xfrm_rules::idx_hash(idx, x->policy_idx_hmask)], byidx) {
			if (p->index == idx) {
				taken = true;
				break;
			}
		}
		if (!taken)
			return idx;
	}
}

// Under the write lock: NULL when the policy is in no chain.
struct xfrm_policy *__xfrm_policy_unlink(struct xfrm_policy *pol, int dir)
{
	struct netns_xfrm *x = net_xfrm(pol->xp_net);
	if (hlist_unhashed(&pol->bydst))
		return nullptr;
	hlist_del_init(&pol->bydst);
	hlist_del(&pol->byidx);
	list_del(&pol->walk.all);
	x->policy_count[dir]--;
	return pol;
}

void xfrm_policy_kill(struct xfrm_policy *pol)
{
	pol->walk.dead = 1;
	atomic_inc(&pol->genid);
	if (del_timer(&pol->polq.hold_timer))
		xfrm_pol_put(pol);
	skb_queue_purge(&pol->polq.hold_queue);
	if (del_timer(&pol->timer))
		xfrm_pol_put(pol);
	xfrm_pol_put(pol);
}

// Under the write lock: links a policy in slot dir without ordering it
// among its chain (socket policies and their copies); whether the slot's
// table is due to grow.
bool __xfrm_policy_link(struct xfrm_policy *pol, int dir)
{
	struct netns_xfrm *x = net_xfrm(pol->xp_net);
	list_add(&pol->walk.all, &x->policy_all);
	hlist_add_head(&pol->bydst, policy_hash_bysel(x, &pol->selector, pol->family, dir));
	hlist_add_head(&pol->byidx, &x->policy_byidx[xfrm_rules::idx_hash(pol->index, x->policy_idx_hmask)]);
	x->policy_count[dir]++;
	xfrm_pol_hold(pol);
	return grow_due(x->policy_count[dir], x->policy_bydst[dir].hmask);
}

// The held packets of a policy being replaced go to its successor, which
// retries them at once.
void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *pol)
{
	struct sk_buff_head list;
	skb_queue_head_init(&list);
	{
		SpinLockBhGuard guard(old->polq.hold_queue.lock);
		skb_queue_splice_tail_init(&old->polq.hold_queue, &list);
		if (del_timer(&old->polq.hold_timer))
			xfrm_pol_put(old);
	}
	if (skb_queue_empty(&list))
		return;
	SpinLockBhGuard guard(pol->polq.hold_queue.lock);
	// The old policy's packets go first.
	skb_queue_splice_tail_init(&pol->polq.hold_queue, &list);
	skb_queue_splice_tail_init(&list, &pol->polq.hold_queue);
	pol->polq.timeout = queue_tmo_min;
	if (del_timer(&pol->polq.hold_timer))
		xfrm_pol_put(pol);
	xfrm_pol_hold(pol);
	mod_timer(&pol->polq.hold_timer, jiffies);
}

// Seconds as a timer delay: from 2^63 / HZ seconds on, the longest one.
unsigned long make_jiffies(u64 secs)
{
	constexpr u64 longest_seconds = (1ULL << 63) / HZ;
	if (secs >= longest_seconds)
		return (1UL << 63) - 2;
	return static_cast<unsigned long>(secs) * HZ;
}

void arm_lifetime_timer(struct xfrm_policy *pol, unsigned long delay)
{
	if (!mod_timer(&pol->timer, jiffies + delay))
		xfrm_pol_hold(pol);
}

void xfrm_policy_timer(unsigned long data)
{
	auto *pol = reinterpret_cast<struct xfrm_policy *>(data);
	bool warn = false;
	constexpr u64 infinite = ~0ULL;
	u64 next = infinite;
	const int dir = static_cast<int>(pol->index & 7);
	{
		ReadLockGuard guard(pol->lock);
		if (pol->walk.dead) {
			xfrm_pol_put(pol);
			return;
		}
		const u64 now = get_seconds();
		const u64 used = pol->curlft.use_time ? pol->curlft.use_time : pol->curlft.add_time;
		bool expired = false;
		auto hard = [&](u64 limit, u64 from) {
			if (!limit)
				return;
			const u64 at = from + limit;
			if (at <= now)
				expired = true;
			else if (at - now < next)
				next = at - now;
		};
		auto soft = [&](u64 limit, u64 from) {
			if (!limit)
				return;
			const u64 at = from + limit;
			u64 left = at > now ? at - now : 0;
			if (left == 0) {
				warn = true;
				left = soft_repeat_seconds;
			}
			if (left < next)
				next = left;
		};
		hard(pol->lft.hard_add_expires_seconds, pol->curlft.add_time);
		hard(pol->lft.hard_use_expires_seconds, used);
		if (expired) {
			warn = false;
			next = 0;
		} else {
			soft(pol->lft.soft_add_expires_seconds, pol->curlft.add_time);
			soft(pol->lft.soft_use_expires_seconds, used);
		}
	}
	if (next == 0) {
		if (!xfrm_policy_delete(pol, dir))
			km_policy_expired(pol, dir, 1, 0);
		xfrm_pol_put(pol);
		return;
	}
	if (warn)
		km_policy_expired(pol, dir, 0, 0);
	if (next != infinite)
		arm_lifetime_timer(pol, make_jiffies(next));
	xfrm_pol_put(pol);
}

// Doubles a hash table of policies, table and hmask being where the
// namespace keeps it: rehash(old bucket, its index, new table, new mask)
// moves one old bucket's policies over, under the policy lock.
template <typename Rehash>
void double_table(struct netns_xfrm *x, struct hlist_head *&table, unsigned int &hmask, Rehash rehash)
{
	const unsigned int ohmask = hmask;
	const unsigned int nhashmask = (ohmask + 1) * 2 - 1;
	struct hlist_head *ntable = xfrm_hash_alloc((nhashmask + 1) * sizeof(struct hlist_head));
	if (!ntable)
		return;
	struct hlist_head *otable;
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		otable = table;
		for (int i = static_cast<int>(ohmask); i >= 0; i--)
			rehash(&otable[i], static_cast<unsigned int>(i), ntable, nhashmask);
		table = ntable;
		hmask = nhashmask;
	}
	xfrm_hash_free(otable, (ohmask + 1) * sizeof(struct hlist_head));
}

// Doubles a slot's selector table, keeping the order of the policies
// that land in one new bucket.
void resize_bydst(struct netns_xfrm *x, int dir)
{
	double_table(x, x->policy_bydst[dir].table, x->policy_bydst[dir].hmask,
		     [](struct hlist_head *bucket, unsigned int i, struct hlist_head *ndst, unsigned int nhashmask) {
			     // A bucket's policies land in bucket i or i + hmask + 1 of
			     // the new table, each behind the one moved there before.
			     struct hlist_node *last[2] = {nullptr, nullptr};
			     struct xfrm_policy *pol;
			     struct hlist_node *tmp;
			     hlist_for_each_entry_safe(pol, tmp, bucket, bydst) {
				     const unsigned int h = xfrm_rules::addr_hash(
					     pol->family, words(pol->selector.daddr), words(pol->selector.saddr), nhashmask);
				     const int k = h == i ? 0 : 1;
				     hlist_del(&pol->bydst);
				     if (last[k])
					     hlist_add_behind(&pol->bydst, last[k]);
				     else
					     hlist_add_head(&pol->bydst, ndst + h);
				     last[k] = &pol->bydst;
			     }
		     });
}

void resize_byidx(struct netns_xfrm *x)
{
	double_table(x, x->policy_byidx, x->policy_idx_hmask,
		     [](struct hlist_head *bucket, unsigned int, struct hlist_head *nidx, unsigned int nhashmask) {
			     struct xfrm_policy *pol;
			     struct hlist_node *tmp;
			     hlist_for_each_entry_safe(pol, tmp, bucket, byidx) {
				     hlist_del(&pol->byidx);
				     hlist_add_head(&pol->byidx, nidx + xfrm_rules::idx_hash(pol->index, nhashmask));
			     }
		     });
}

void xfrm_hash_resize(struct work_struct *work)
{
	struct netns_xfrm *x = container_of(work, struct netns_xfrm, policy_hash_work);
	MutexGuard guard(hash_resize_mutex);
	unsigned int total = 0;
	for (int dir = 0; dir < policy_slots; dir++) {
		total += x->policy_count[dir];
		if (grow_due(x->policy_count[dir], x->policy_bydst[dir].hmask))
			resize_bydst(x, dir);
	}
	if (grow_due(total, x->policy_idx_hmask))
		resize_byidx(x);
}

// The first policy of type in a chain, or NULL.
struct xfrm_policy *first_of_type(struct hlist_head *chain, u8 type)
{
	struct xfrm_policy *pol;
	hlist_for_each_entry(pol, chain, bydst) {
		if (pol->type == type)
			return pol;
	}
	return nullptr;
}

// Under the write lock: the security module's refusal of any policy of
// type, with its audit record.
int flush_security_check(struct netns_xfrm *x, u8 type, bool task_valid)
{
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		struct xfrm_policy *pol;
		hlist_for_each_entry(pol, &x->policy_inexact[dir], bydst) {
			if (pol->type != type)
				continue;
			if (const int err = security_xfrm_policy_delete(pol->security)) {
				xfrm_audit_policy_delete(pol, 0, task_valid);
				return err;
			}
		}
		for (int i = static_cast<int>(x->policy_bydst[dir].hmask); i >= 0; i--) {
			hlist_for_each_entry(pol, &x->policy_bydst[dir].table[i], bydst) {
				if (pol->type != type)
					continue;
				if (const int err = security_xfrm_policy_delete(pol->security)) {
					xfrm_audit_policy_delete(pol, 0, task_valid);
					return err;
				}
			}
		}
	}
	return 0;
}

// Deletes the policies of type in the chain that chain_of gives under
// the lock (read again each time: growth may replace the table); how many.
template <typename ChainOf>
int flush_chain(struct netns_xfrm *x, int dir, u8 type, bool task_valid, ChainOf chain_of)
{
	int killed = 0;
	for (;;) {
		struct xfrm_policy *pol;
		{
			WriteLockBhGuard guard(x->xfrm_policy_lock);
			struct hlist_head *chain = chain_of();
			if (!chain)
				return killed;
			pol = first_of_type(chain, type);
			if (!pol)
				return killed;
			__xfrm_policy_unlink(pol, dir);
		}
		xfrm_audit_policy_delete(pol, 1, task_valid);
		xfrm_policy_kill(pol);
		killed++;
	}
}

// The bundles' objects, made with the initial namespace.
struct kmem_cache *xfrm_dst_cache;

// The families' policy routines, read under RCU.
struct xfrm_policy_afinfo *policy_afinfo[xfrm_policy_afinfo_max];

// A namespace starts with the bundle operations of the families
// registered so far.
void xfrm_dst_ops_init(struct netns_xfrm *x)
{
	RcuReadGuard guard;
	if (const struct xfrm_policy_afinfo *afinfo = rcu_dereference(policy_afinfo[AF_INET]))
		x->xfrm4_dst_ops = *afinfo->dst_ops;
	if (const struct xfrm_policy_afinfo *afinfo = rcu_dereference(policy_afinfo[AF_INET6]))
		x->xfrm6_dst_ops = *afinfo->dst_ops;
}

// A device going down: cached flows of its namespace may lead through it.
int xfrm_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_DOWN)
		flow_cache_flush(dev_net(netdev_notifier_info_to_dev(ptr)));
	return NOTIFY_DONE;
}

struct notifier_block xfrm_dev_notifier = {
	.notifier_call = xfrm_dev_event,
	.next = nullptr,
	.priority = 0,
};

int xfrm_net_init(struct net *net)
{
	struct netns_xfrm *x = net_xfrm(net);
	x->net = net;
	if (const int err = xfrm_state_init(net))
		return err;
	if (net == &init_net && !xfrm_dst_cache)
		xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(struct xfrm_dst), 0,
						   SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	rwlock_init(&x->xfrm_policy_lock);
	mutex_init(&x->xfrm_cfg_mutex);
	spin_lock_init(&x->xfrm_state_lock);
	INIT_LIST_HEAD(&x->policy_all);
	INIT_WORK(&x->policy_hash_work, xfrm_hash_resize);
	const unsigned int sz = (initial_hmask + 1) * sizeof(struct hlist_head);
	x->policy_byidx = xfrm_hash_alloc(sz);
	if (!x->policy_byidx) {
		xfrm_state_fini(net);
		return -ENOMEM;
	}
	x->policy_idx_hmask = initial_hmask;
	for (int dir = 0; dir < policy_slots; dir++) {
		INIT_HLIST_HEAD(&x->policy_inexact[dir]);
		x->policy_count[dir] = 0;
		x->policy_bydst[dir].table = xfrm_hash_alloc(sz);
		if (!x->policy_bydst[dir].table) {
			while (dir-- > 0)
				xfrm_hash_free(x->policy_bydst[dir].table, sz);
			xfrm_hash_free(x->policy_byidx, sz);
			xfrm_state_fini(net);
			return -ENOMEM;
		}
		x->policy_bydst[dir].hmask = initial_hmask;
	}
	if (net == &init_net)
		register_netdevice_notifier(&xfrm_dev_notifier);
	xfrm_dst_ops_init(x);
	if (const int err = xfrm_sysctl_init(net)) {
		for (int dir = 0; dir < policy_slots; dir++)
			xfrm_hash_free(x->policy_bydst[dir].table, sz);
		xfrm_hash_free(x->policy_byidx, sz);
		xfrm_state_fini(net);
		return err;
	}
	return 0;
}

void xfrm_policy_fini(struct net *net)
{
	struct netns_xfrm *x = net_xfrm(net);
	flush_work(&x->policy_hash_work);
	xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, false);
	xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
	WARN_ON(!list_empty(&x->policy_all));
	for (int dir = 0; dir < policy_slots; dir++) {
		WARN_ON(!hlist_empty(&x->policy_inexact[dir]));
		const struct xfrm_policy_hash &h = x->policy_bydst[dir];
		WARN_ON(!hlist_empty(h.table));
		xfrm_hash_free(h.table, (h.hmask + 1) * sizeof(struct hlist_head));
	}
	xfrm_hash_free(x->policy_byidx, (x->policy_idx_hmask + 1) * sizeof(struct hlist_head));
}

void xfrm_net_exit(struct net *net)
{
	xfrm_sysctl_fini(net);
	xfrm_policy_fini(net);
	xfrm_state_fini(net);
}

struct pernet_operations xfrm_net_ops = {
	.list = LIST_HEAD_INIT(xfrm_net_ops.list),
	.init = xfrm_net_init,
	.exit = xfrm_net_exit,
	.exit_batch = nullptr,
	.id = &xfrm_net_id,
	.size = sizeof(struct netns_xfrm),
};

// A policy in the flow cache: usable while alive.
struct flow_cache_object *xfrm_policy_flo_get(struct flow_cache_object *flo)
{
	struct xfrm_policy *pol = container_of(flo, struct xfrm_policy, flo);
	if (pol->walk.dead)
		return nullptr;
	xfrm_pol_hold(pol);
	return flo;
}
int xfrm_policy_flo_check(struct flow_cache_object *flo) { return !container_of(flo, struct xfrm_policy, flo)->walk.dead; }
void xfrm_policy_flo_delete(struct flow_cache_object *flo) { xfrm_pol_put(container_of(flo, struct xfrm_policy, flo)); }

const struct flow_cache_ops xfrm_policy_fc_ops = {
	.get = xfrm_policy_flo_get,
	.check = xfrm_policy_flo_check,
	.delete_obj = xfrm_policy_flo_delete,
};

// A copy of a socket's policy for dir (in or out), linked in the socket
// slot with the tables' reference as its only one; NULL when it cannot be
// made. The copy keeps the family too: a bundle is built for the
// policy's family, and a copy without one could never be used.
struct xfrm_policy *clone_policy(const struct xfrm_policy *old, int dir)
{
	struct xfrm_policy *newp = xfrm_policy_alloc(old->xp_net, GFP_ATOMIC);
	if (!newp)
		return nullptr;
	newp->selector = old->selector;
	if (security_xfrm_policy_clone(old->security, &newp->security)) {
		newp->walk.dead = 1; // never linked: the free finds it dead
		xfrm_policy_destroy(newp);
		return nullptr;
	}
	newp->lft = old->lft;
	newp->curlft = old->curlft;
	newp->mark = old->mark;
	newp->action = old->action;
	newp->flags = old->flags;
	newp->xfrm_nr = old->xfrm_nr;
	newp->index = old->index;
	newp->type = old->type;
	newp->family = old->family;
	memcpy(newp->xfrm_vec, old->xfrm_vec, newp->xfrm_nr * sizeof(struct xfrm_tmpl));
	struct netns_xfrm *x = net_xfrm(old->xp_net);
	bool grow;
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		grow = __xfrm_policy_link(newp, XFRM_POLICY_MAX + dir);
	}
	if (grow)
		schedule_work(&x->policy_hash_work);
	xfrm_pol_put(newp);
	return newp;
}


// ---------------------------------------------------------------- families

DEFINE_SPINLOCK(xfrm_policy_afinfo_lock);

// The namespace's bundle operations of a family, or NULL.
struct dst_ops *bundle_dst_ops(struct net *net, unsigned short family)
{
	switch (family) {
	case AF_INET:
		return &net_xfrm(net)->xfrm4_dst_ops;
	case AF_INET6:
		return &net_xfrm(net)->xfrm6_dst_ops;
	default:
		return nullptr;
	}
}

// One end of the flow as a transform address, named by its field in each
// family's flow; NULL for other families.
template <auto Ip4Field, auto Ip6Field>
static const union xfrm_address_t *flowi_addr(const struct flowi *fl, unsigned short family)
{
	switch (family) {
	case AF_INET:
		return reinterpret_cast<const union xfrm_address_t *>(&(fl->u.ip4.*Ip4Field));
	case AF_INET6:
		return reinterpret_cast<const union xfrm_address_t *>(&(fl->u.ip6.*Ip6Field));
	default:
		return nullptr;
	}
}

// The flow's addresses as transform addresses; NULL for other families.
const union xfrm_address_t *flowi_daddr(const struct flowi *fl, unsigned short family)
{
	return flowi_addr<&flowi4::daddr, &flowi6::daddr>(fl, family);
}

const union xfrm_address_t *flowi_saddr(const struct flowi *fl, unsigned short family)
{
	return flowi_addr<&flowi4::saddr, &flowi6::saddr>(fl, family);
}

bool addr_any(const union xfrm_address_t *a, unsigned short family)
{
	if (family == AF_INET6)
		return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
	return !a->a4;
}

// ---------------------------------------------------------------- policy lookup

// 0 when the policy applies to the flow, -ESRCH when not, or the security
// module's error.
int xfrm_policy_match(const struct xfrm_policy *pol, const struct flowi *fl, u8 type, u16 family, int dir)
{
	if (pol->family != family || (fl->u.__fl_common.flowic_mark & pol->mark.m) != pol->mark.v || pol->type != type)
		return -ESRCH;
	if (!xfrm_selector_match(&pol->selector, fl, family))
		return -ESRCH;
	return security_xfrm_policy_lookup(pol->security, fl->u.__fl_common.flowic_secid, static_cast<u8>(dir));
}

// The best policy of type for the flow, held; NULL; or an error pointer.
// An exact policy wins over inexact ones of equal priority.
struct xfrm_policy *xfrm_policy_lookup_bytype(struct net *net, u8 type, const struct flowi *fl, u16 family, u8 dir)
{
	const union xfrm_address_t *daddr = flowi_daddr(fl, family);
	const union xfrm_address_t *saddr = flowi_saddr(fl, family);
	if (!daddr || !saddr)
		return nullptr;
	struct netns_xfrm *x = net_xfrm(net);
	ReadLockBhGuard guard(x->xfrm_policy_lock);
	const struct xfrm_policy_hash &h = x->policy_bydst[dir];
	struct xfrm_policy *ret =
		best_policy(x, &h.table[xfrm_rules::addr_hash(family, daddr->a6, saddr->a6, h.hmask)], dir,
			    [&](const struct xfrm_policy *pol) { return xfrm_policy_match(pol, fl, type, family, dir); });
	if (!IS_ERR_OR_NULL(ret))
		xfrm_pol_hold(ret);
	return ret;
}

// Sub-policies first, then main ones.
struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir)
{
	struct xfrm_policy *pol = xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_SUB, fl, family, dir);
	if (pol)
		return pol;
	return xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
}

// The flow cache's resolver of plain policy lookups.
struct flow_cache_object *xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir,
					     struct flow_cache_object *old_obj, void *)
{
	if (old_obj)
		xfrm_pol_put(container_of(old_obj, struct xfrm_policy, flo));
	struct xfrm_policy *pol = __xfrm_policy_lookup(net, fl, family, dir);
	if (IS_ERR_OR_NULL(pol))
		return reinterpret_cast<struct flow_cache_object *>(pol);
	// One reference for the cache, one for the caller.
	xfrm_pol_hold(pol);
	return &pol->flo;
}

// Counts the transforms the policies need (-1: one blocks) and adds the
// main policy behind an allowing sub-policy.
int xfrm_expand_policies(const struct flowi *fl, u16 family, struct xfrm_policy **pols, int *num_pols,
			 int *num_xfrms)
{
	if (*num_pols == 0 || !pols[0]) {
		*num_pols = 0;
		*num_xfrms = 0;
		return 0;
	}
	if (IS_ERR(pols[0]))
		return static_cast<int>(PTR_ERR(pols[0]));
	*num_xfrms = pols[0]->xfrm_nr;
	if (pols[0]->action == XFRM_POLICY_ALLOW && pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
		pols[1] = xfrm_policy_lookup_bytype(pols[0]->xp_net, XFRM_POLICY_TYPE_MAIN, fl, family, XFRM_POLICY_OUT);
		if (pols[1]) {
			if (IS_ERR(pols[1])) {
				xfrm_pols_put(pols, *num_pols);
				return static_cast<int>(PTR_ERR(pols[1]));
			}
			(*num_pols)++;
			*num_xfrms += pols[1]->xfrm_nr;
		}
	}
	for (int i = 0; i < *num_pols; i++) {
		if (pols[i]->action != XFRM_POLICY_ALLOW) {
			*num_xfrms = -1;
			break;
		}
	}
	return 0;
}

// The policy find() picks under the policy lock, held for the caller;
// with delete_it it also leaves its lists and dies, unless the security
// module refuses (*err, the policy still returned). NULL when none.
template <typename Find>
struct xfrm_policy *xfrm_policy_take(struct netns_xfrm *x, int dir, int delete_it, int *err, Find &&find)
{
	struct xfrm_policy *pol;
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		pol = find();
		if (!pol)
			return nullptr;
		xfrm_pol_hold(pol);
		if (!delete_it)
			return pol;
		*err = security_xfrm_policy_delete(pol->security);
		if (*err)
			return pol;
		__xfrm_policy_unlink(pol, dir);
	}
	xfrm_policy_kill(pol);
	return pol;
}

} // namespace xfrm_policy_internal

using namespace xfrm_policy_internal;

extern "C" {

struct hlist_head *xfrm_hash_alloc(unsigned int sz)
{
	if (sz <= PAGE_SIZE)
		return static_cast<struct hlist_head *>(kzalloc(sz, GFP_KERNEL));
	if (hashdist)
		return static_cast<struct hlist_head *>(vzalloc(sz));
	return reinterpret_cast<struct hlist_head *>(
		__get_free_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN | GFP_ZERO, get_order(sz)));
}
EXPORT_SYMBOL(xfrm_hash_alloc);

void xfrm_hash_free(struct hlist_head *n, unsigned int sz)
{
	if (sz <= PAGE_SIZE)
		kfree(n);
	else if (hashdist)
		vfree(n);
	else
		free_pages(reinterpret_cast<unsigned long>(n), get_order(sz));
}
EXPORT_SYMBOL(xfrm_hash_free);

struct netns_xfrm *net_xfrm(struct net *net) { return static_cast<struct netns_xfrm *>(net_generic(net, xfrm_net_id)); }
EXPORT_SYMBOL(net_xfrm);

struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp)
{
	auto *policy = static_cast<struct xfrm_policy *>(kzalloc(sizeof(struct xfrm_policy), gfp));
	if (!policy)
		return nullptr;
	policy->xp_net = net;
	INIT_LIST_HEAD(&policy->walk.all);
	INIT_HLIST_NODE(&policy->bydst);
	INIT_HLIST_NODE(&policy->byidx);
	rwlock_init(&policy->lock);
	atomic_set(&policy->refcnt, 1);
	skb_queue_head_init(&policy->polq.hold_queue);
	setup_timer(&policy->timer, xfrm_policy_timer, reinterpret_cast<unsigned long>(policy));
	setup_timer(&policy->polq.hold_timer, xfrm_policy_queue_process, reinterpret_cast<unsigned long>(policy));
	policy->flo.ops = &xfrm_policy_fc_ops;
	return policy;
}
EXPORT_SYMBOL(xfrm_policy_alloc);

void xfrm_policy_destroy(struct xfrm_policy *policy)
{
	BUG_ON(!policy->walk.dead);
	if (del_timer(&policy->timer) || del_timer(&policy->polq.hold_timer))
		BUG();
	security_xfrm_policy_free(policy->security);
	kfree(policy);
}
EXPORT_SYMBOL(xfrm_policy_destroy);

int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl)
{
	struct net *net = policy->xp_net;
	struct netns_xfrm *x = net_xfrm(net);
	struct xfrm_policy *delpol = nullptr;
	bool grow = false;
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		struct hlist_head *chain = policy_hash_bysel(x, &policy->selector, policy->family, dir);
		struct hlist_node *newpos = nullptr;
		struct xfrm_policy *pol;
		hlist_for_each_entry(pol, chain, bydst) {
			const bool duplicate =
				pol->type == policy->type && !memcmp(&policy->selector, &pol->selector, sizeof(pol->selector)) &&
				sec_ctx_match(pol->security, policy->security) &&
				((policy->mark.v == pol->mark.v && policy->mark.m == pol->mark.m) ||
				 ((policy->mark.v & policy->mark.m & pol->mark.m) == pol->mark.v &&
				  policy->priority == pol->priority));
			if (duplicate && !WARN_ON(delpol)) {
				if (excl)
					return -EEXIST;
				delpol = pol;
				if (policy->priority > pol->priority)
					continue;
			} else if (policy->priority >= pol->priority) {
				newpos = &pol->bydst;
				continue;
			}
			if (delpol)
				break;
		}
		if (newpos)
			hlist_add_behind(&policy->bydst, newpos);
		else
			hlist_add_head(&policy->bydst, chain);
		xfrm_pol_hold(policy);
		x->policy_count[dir]++;
		atomic_inc(&net_flow_cache(net)->flow_cache_genid);
		if (policy->family == AF_INET)
			rt_cache_flush(net);
		else if (policy->family == AF_INET6)
			fib6_flush_trees(net);
		if (delpol) {
			xfrm_policy_requeue(delpol, policy);
			__xfrm_policy_unlink(delpol, dir);
			policy->index = delpol->index;
		} else {
			policy->index = xfrm_gen_index(x, dir, policy->index);
		}
		hlist_add_head(&policy->byidx,
			       &x->policy_byidx[xfrm_rules::idx_hash(policy->index, x->policy_idx_hmask)]);
		policy->curlft.add_time = get_seconds();
		policy->curlft.use_time = 0;
		arm_lifetime_timer(policy, HZ);
		list_add(&policy->walk.all, &x->policy_all);
		grow = !delpol && grow_due(x->policy_count[dir], x->policy_bydst[dir].hmask);
	}
	if (delpol)
		xfrm_policy_kill(delpol);
	else if (grow)
		schedule_work(&x->policy_hash_work);
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_insert);

struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir,
					  struct xfrm_selector *sel, struct xfrm_sec_ctx *ctx, int delete_it,
					  int *err)
{
	struct netns_xfrm *x = net_xfrm(net);
	*err = 0;
	return xfrm_policy_take(x, dir, delete_it, err, [&]() -> struct xfrm_policy * {
		struct xfrm_policy *pol;
		hlist_for_each_entry(pol, policy_hash_bysel(x, sel, sel->family, dir), bydst) {
			if (pol->type == type && mark_matches(mark, pol) && !memcmp(sel, &pol->selector, sizeof(*sel)) &&
			    sec_ctx_match(ctx, pol->security))
				return pol;
		}
		return nullptr;
	});
}
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);

struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir, u32 id, int delete_it,
				     int *err)
{
	*err = -ENOENT;
	if (static_cast<int>(id & 7) != dir)
		return nullptr;
	*err = 0;
	struct netns_xfrm *x = net_xfrm(net);
	return xfrm_policy_take(x, dir, delete_it, err, [&]() -> struct xfrm_policy * {
		struct xfrm_policy *pol;
		hlist_for_each_entry(pol, &x->policy_byidx[xfrm_rules::idx_hash(id, x->policy_idx_hmask)], byidx) {
			if (pol->type == type && pol->index == id && mark_matches(mark, pol))
				return pol;
		}
		return nullptr;
	});
}
EXPORT_SYMBOL(xfrm_policy_byid);

int xfrm_policy_delete(struct xfrm_policy *pol, int dir)
{
	struct netns_xfrm *x = net_xfrm(pol->xp_net);
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		if (!__xfrm_policy_unlink(pol, dir))
			return -ENOENT;
	}
	xfrm_policy_kill(pol);
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_delete);

int xfrm_policy_flush(struct net *net, u8 type, bool task_valid)
{
	struct netns_xfrm *x = net_xfrm(net);
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		if (const int err = flush_security_check(x, type, task_valid))
			return err;
	}
	int killed = 0;
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		killed += flush_chain(x, dir, type, task_valid, [&] { return &x->policy_inexact[dir]; });
		for (int i = static_cast<int>(x->policy_bydst[dir].hmask); i >= 0; i--) {
			killed += flush_chain(x, dir, type, task_valid, [&]() -> struct hlist_head * {
				const struct xfrm_policy_hash &h = x->policy_bydst[dir];
				return static_cast<unsigned int>(i) <= h.hmask ? &h.table[i] : nullptr;
			});
		}
	}
	return killed ? 0 : -ESRCH;
}
EXPORT_SYMBOL(xfrm_policy_flush);

void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type)
{
	INIT_LIST_HEAD(&walk->walk.all);
	walk->walk.dead = 1;
	walk->type = type;
	walk->seq = 0;
}
EXPORT_SYMBOL(xfrm_policy_walk_init);

int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
		     int (*func)(struct xfrm_policy *, int, int, void *), void *data)
{
	if (walk->type >= XFRM_POLICY_TYPE_MAX && walk->type != XFRM_POLICY_TYPE_ANY)
		return -EINVAL;
	if (list_empty(&walk->walk.all) && walk->seq != 0)
		return 0;
	struct netns_xfrm *x = net_xfrm(net);
	WriteLockBhGuard guard(x->xfrm_policy_lock);
	struct list_head *pos = list_empty(&walk->walk.all) ? x->policy_all.next : walk->walk.all.next;
	for (; pos != &x->policy_all; pos = pos->next) {
		auto *entry = list_entry(pos, struct xfrm_policy_walk_entry, all);
		if (entry->dead)
			continue;
		struct xfrm_policy *pol = container_of(entry, struct xfrm_policy, walk);
		if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type)
			continue;
		if (const int error = func(pol, static_cast<int>(pol->index & 7), static_cast<int>(walk->seq), data)) {
			// The next call begins with this policy again.
			list_move_tail(&walk->walk.all, &entry->all);
			return error;
		}
		walk->seq++;
	}
	if (walk->seq == 0)
		return -ENOENT;
	list_del_init(&walk->walk.all);
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_walk);

void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net)
{
	if (list_empty(&walk->walk.all))
		return;
	WriteLockBhGuard guard(net_xfrm(net)->xfrm_policy_lock);
	list_del(&walk->walk.all);
}
EXPORT_SYMBOL(xfrm_policy_walk_done);

void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si)
{
	struct netns_xfrm *x = net_xfrm(net);
	ReadLockBhGuard guard(x->xfrm_policy_lock);
	si->incnt = x->policy_count[XFRM_POLICY_IN];
	si->outcnt = x->policy_count[XFRM_POLICY_OUT];
	si->fwdcnt = x->policy_count[XFRM_POLICY_FWD];
	si->inscnt = x->policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX];
	si->outscnt = x->policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX];
	si->fwdscnt = x->policy_count[XFRM_POLICY_FWD + XFRM_POLICY_MAX];
	si->spdhcnt = x->policy_idx_hmask;
	si->spdhmcnt = xfrm_rules::policy_hashmax;
}
EXPORT_SYMBOL(xfrm_spd_getinfo);

int xfrm_init(void)
{
	if (const int err = register_pernet_subsys(&xfrm_net_ops))
		return err;
	xfrm_input_init();
	return 0;
}

int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol)
{
	if (pol && pol->type != XFRM_POLICY_TYPE_MAIN)
		return -EINVAL;
	struct net *net = sock_net(sk);
	struct netns_xfrm *x = net_xfrm(net);
	struct xfrm_policy *old;
	bool grow = false;
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		old = sk->sk_policy[dir];
		sk->sk_policy[dir] = pol;
		if (pol) {
			pol->curlft.add_time = get_seconds();
			pol->index = xfrm_gen_index(x, XFRM_POLICY_MAX + dir, 0);
			grow = __xfrm_policy_link(pol, XFRM_POLICY_MAX + dir);
		}
		if (old) {
			if (pol)
				xfrm_policy_requeue(old, pol);
			// Unlinked here, killed once the lock is dropped.
			__xfrm_policy_unlink(old, XFRM_POLICY_MAX + dir);
		}
	}
	if (old)
		xfrm_policy_kill(old);
	if (grow)
		schedule_work(&x->policy_hash_work);
	return 0;
}
EXPORT_SYMBOL(xfrm_sk_policy_insert);

struct xfrm_policy *xfrm_sk_policy_lookup(struct sock *sk, int dir, const struct flowi *fl)
{
	struct netns_xfrm *x = net_xfrm(sock_net(sk));
	ReadLockBhGuard guard(x->xfrm_policy_lock);
	struct xfrm_policy *pol = sk->sk_policy[dir];
	if (!pol)
		return nullptr;
	if (!xfrm_selector_match(&pol->selector, fl, sk->sk_family) || (pol->mark.m & sk->sk_mark) != pol->mark.v)
		return nullptr;
	const int err = security_xfrm_policy_lookup(pol->security, fl->u.__fl_common.flowic_secid,
						    static_cast<u8>(dir));
	if (err == -ESRCH)
		return nullptr;
	if (err)
		return ERR_PTR<struct xfrm_policy>(err);
	xfrm_pol_hold(pol);
	return pol;
}
EXPORT_SYMBOL(xfrm_sk_policy_lookup);

int __xfrm_sk_clone_policy(struct sock *sk)
{
	// The pointers are still the listener's: each is replaced by a copy
	// that this socket owns, and none is left pointing at the original.
	struct xfrm_policy *parent[2] = {sk->sk_policy[0], sk->sk_policy[1]};
	sk->sk_policy[0] = sk->sk_policy[1] = nullptr;
	for (int i = 0; i < 2; i++) {
		if (!parent[i])
			continue;
		struct xfrm_policy *copy = clone_policy(parent[i], i);
		if (!copy)
			return -ENOMEM;
		sk->sk_policy[i] = copy;
	}
	return 0;
}
EXPORT_SYMBOL(__xfrm_sk_clone_policy);

void xfrm_sk_free_policy(struct sock *sk)
{
	for (int i = 0; i < 2; i++) {
		if (struct xfrm_policy *pol = sk->sk_policy[i]) {
			sk->sk_policy[i] = nullptr;
			xfrm_policy_delete(pol, XFRM_POLICY_MAX + i);
		}
	}
}
EXPORT_SYMBOL(xfrm_sk_free_policy);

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


void xfrm_pols_put(struct xfrm_policy **pols, int npols)
{
	while (--npols >= 0)
		xfrm_pol_put(pols[npols]);
}
EXPORT_SYMBOL(xfrm_pols_put);

int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo)
{
	// The bundle operations the family leaves open are the generic ones.
	auto fill = [](struct xfrm_policy_afinfo *info) {
		auto default_to = [](auto &slot, auto generic) {
			if (!slot)
				slot = generic;
		};
		struct dst_ops *ops = info->dst_ops;
		default_to(ops->kmem_cachep, xfrm_dst_cache);
		default_to(ops->check, xfrm_dst_check);
		default_to(ops->default_advmss, xfrm_default_advmss);
		default_to(ops->mtu, xfrm_mtu);
		default_to(ops->negative_advice, xfrm_negative_advice);
		default_to(ops->link_failure, xfrm_link_failure);
		default_to(ops->neigh_lookup, xfrm_neigh_lookup);
		default_to(info->garbage_collect, xfrm_garbage_collect_deferred);
	};
	if (const int err = xfrm_afinfo_slot_register(&xfrm_policy_afinfo_lock, policy_afinfo, afinfo, fill))
		return err;
	// Namespaces made before the family get its operations now.
	RtnlGuard rtnl;
	struct net *net;
	for_each_net(net) {
		if (struct dst_ops *ops = bundle_dst_ops(net, afinfo->family))
			*ops = *afinfo->dst_ops;
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_register_afinfo);

int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo)
{
	if (const int err = xfrm_afinfo_slot_unregister(&xfrm_policy_afinfo_lock, policy_afinfo, afinfo))
		return err;
	struct dst_ops *ops = afinfo->dst_ops;
	ops->kmem_cachep = nullptr;
	ops->check = nullptr;
	ops->negative_advice = nullptr;
	ops->link_failure = nullptr;
	afinfo->garbage_collect = nullptr;
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_unregister_afinfo);

} // extern "C"
