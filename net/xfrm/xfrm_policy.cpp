// The IPsec security policy database: per namespace, policies by
// selector (host-to-host ones hashed by address, the others in one
// priority-ordered list per direction) and by index, their insertion,
// replacement, deletion, flush and walks, lifetimes and table growth;
// matching flows to selectors; and the outbound lookup. No family has
// registered its policy routines yet, so the lookup leaves every flow
// untransformed on the route it was given.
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

constexpr unsigned int initial_hmask = 7; // 8 buckets
constexpr int policy_slots = XFRM_POLICY_MAX * 2;
constexpr unsigned long soft_repeat_seconds = 30;
// The hold queue: at most this many packets; retried first after the
// shortest delay, which doubles up to the longest.
constexpr unsigned int max_queue_len = 100;
constexpr unsigned long queue_tmo_min = HZ / 10;
constexpr unsigned long queue_tmo_max = 60 * HZ;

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

void xfrm_policy_queue_process(unsigned long data);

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

// Doubles a slot's selector table, keeping the order of the policies
// that land in one new bucket.
void resize_bydst(struct netns_xfrm *x, int dir)
{
	const unsigned int hmask = x->policy_bydst[dir].hmask;
	const unsigned int nhashmask = (hmask + 1) * 2 - 1;
	const unsigned int nsize = (nhashmask + 1) * sizeof(struct hlist_head);
	struct hlist_head *ndst = xfrm_hash_alloc(nsize);
	if (!ndst)
		return;
	struct hlist_head *odst;
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		odst = x->policy_bydst[dir].table;
		for (int i = static_cast<int>(hmask); i >= 0; i--) {
			// A bucket's policies land in bucket i or i + hmask + 1 of
			// the new table, each behind the one moved there before.
			struct hlist_node *last[2] = {nullptr, nullptr};
			struct xfrm_policy *pol;
			struct hlist_node *tmp;
			hlist_for_each_entry_safe(pol, tmp, &odst[i], bydst) {
				const unsigned int h = xfrm_rules::addr_hash(pol->family, words(pol->selector.daddr),
									     words(pol->selector.saddr), nhashmask);
				const int k = h == static_cast<unsigned int>(i) ? 0 : 1;
				hlist_del(&pol->bydst);
				if (last[k])
					hlist_add_behind(&pol->bydst, last[k]);
				else
					hlist_add_head(&pol->bydst, ndst + h);
				last[k] = &pol->bydst;
			}
		}
		x->policy_bydst[dir].table = ndst;
		x->policy_bydst[dir].hmask = nhashmask;
	}
	xfrm_hash_free(odst, (hmask + 1) * sizeof(struct hlist_head));
}

void resize_byidx(struct netns_xfrm *x)
{
	const unsigned int hmask = x->policy_idx_hmask;
	const unsigned int nhashmask = (hmask + 1) * 2 - 1;
	const unsigned int nsize = (nhashmask + 1) * sizeof(struct hlist_head);
	struct hlist_head *nidx = xfrm_hash_alloc(nsize);
	if (!nidx)
		return;
	struct hlist_head *oidx;
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		oidx = x->policy_byidx;
		for (int i = static_cast<int>(hmask); i >= 0; i--) {
			struct xfrm_policy *pol;
			struct hlist_node *tmp;
			hlist_for_each_entry_safe(pol, tmp, &oidx[i], byidx) {
				hlist_del(&pol->byidx);
				hlist_add_head(&pol->byidx, nidx + xfrm_rules::idx_hash(pol->index, nhashmask));
			}
		}
		x->policy_byidx = nidx;
		x->policy_idx_hmask = nhashmask;
	}
	xfrm_hash_free(oidx, (hmask + 1) * sizeof(struct hlist_head));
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

// The flow's addresses as transform addresses; NULL for other families.
const union xfrm_address_t *flowi_daddr(const struct flowi *fl, unsigned short family)
{
	switch (family) {
	case AF_INET:
		return reinterpret_cast<const union xfrm_address_t *>(&fl->u.ip4.daddr);
	case AF_INET6:
		return reinterpret_cast<const union xfrm_address_t *>(&fl->u.ip6.daddr);
	default:
		return nullptr;
	}
}

const union xfrm_address_t *flowi_saddr(const struct flowi *fl, unsigned short family)
{
	switch (family) {
	case AF_INET:
		return reinterpret_cast<const union xfrm_address_t *>(&fl->u.ip4.saddr);
	case AF_INET6:
		return reinterpret_cast<const union xfrm_address_t *>(&fl->u.ip6.saddr);
	default:
		return nullptr;
	}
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
	struct xfrm_policy *ret = nullptr;
	u32 priority = ~0U;
	struct xfrm_policy *pol;
	hlist_for_each_entry(pol, &h.table[xfrm_rules::addr_hash(family, daddr->a6, saddr->a6, h.hmask)], bydst) {
		const int err = xfrm_policy_match(pol, fl, type, family, dir);
		if (err == -ESRCH)
			continue;
		if (err)
			return ERR_PTR<struct xfrm_policy>(err);
		ret = pol;
		priority = pol->priority;
		break;
	}
	hlist_for_each_entry(pol, &x->policy_inexact[dir], bydst) {
		if (ret && pol->priority >= priority)
			break;
		const int err = xfrm_policy_match(pol, fl, type, family, dir);
		if (err == -ESRCH)
			continue;
		if (err)
			return ERR_PTR<struct xfrm_policy>(err);
		ret = pol;
		break;
	}
	if (ret)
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
	dst = xfrm_lookup(net, dst->path, &fl, sk, 0);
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
// start for an optional template left unmet, or -1 - the index of the
// state at which a required one failed (-1 alone: none identified).
int xfrm_policy_ok(const struct xfrm_tmpl *tmpl, const struct sec_path *sp, int start, unsigned short family)
{
	if (tmpl->optional && tmpl->mode == XFRM_MODE_TRANSPORT)
		return start;
	for (int idx = start; idx < sp->len; idx++) {
		if (xfrm_state_ok(tmpl, sp->xvec[idx], family))
			return idx + 1;
		if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
			if (!tmpl->optional)
				return -1 - idx;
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
	struct xfrm_policy *ret = nullptr;
	u32 priority = ~0U;
	struct xfrm_policy *pol;
	hlist_for_each_entry(pol, &h.table[xfrm_rules::addr_hash(sel->family, sel->daddr.a6, sel->saddr.a6, h.hmask)],
			     bydst) {
		if (migrate_selector_match(sel, &pol->selector) && pol->type == type) {
			ret = pol;
			priority = ret->priority;
			break;
		}
	}
	hlist_for_each_entry(pol, &x->policy_inexact[dir], bydst) {
		if (migrate_selector_match(sel, &pol->selector) && pol->type == type && pol->priority < priority) {
			ret = pol;
			break;
		}
	}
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

} // namespace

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
	struct xfrm_policy *ret = nullptr;
	*err = 0;
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		struct xfrm_policy *pol;
		hlist_for_each_entry(pol, policy_hash_bysel(x, sel, sel->family, dir), bydst) {
			if (pol->type != type || !mark_matches(mark, pol) || memcmp(sel, &pol->selector, sizeof(*sel)) ||
			    !sec_ctx_match(ctx, pol->security))
				continue;
			xfrm_pol_hold(pol);
			if (delete_it) {
				*err = security_xfrm_policy_delete(pol->security);
				if (*err)
					return pol;
				__xfrm_policy_unlink(pol, dir);
			}
			ret = pol;
			break;
		}
	}
	if (ret && delete_it)
		xfrm_policy_kill(ret);
	return ret;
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
	struct xfrm_policy *ret = nullptr;
	{
		WriteLockBhGuard guard(x->xfrm_policy_lock);
		struct xfrm_policy *pol;
		hlist_for_each_entry(pol, &x->policy_byidx[xfrm_rules::idx_hash(id, x->policy_idx_hmask)], byidx) {
			if (pol->type != type || pol->index != id || !mark_matches(mark, pol))
				continue;
			xfrm_pol_hold(pol);
			if (delete_it) {
				*err = security_xfrm_policy_delete(pol->security);
				if (*err)
					return pol;
				__xfrm_policy_unlink(pol, dir);
			}
			ret = pol;
			break;
		}
	}
	if (ret && delete_it)
		xfrm_policy_kill(ret);
	return ret;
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
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= xfrm_policy_afinfo_max)
		return -EAFNOSUPPORT;
	{
		SpinLockBhGuard guard(xfrm_policy_afinfo_lock);
		if (policy_afinfo[afinfo->family])
			return -ENOBUFS;
		struct dst_ops *ops = afinfo->dst_ops;
		if (!ops->kmem_cachep)
			ops->kmem_cachep = xfrm_dst_cache;
		if (!ops->check)
			ops->check = xfrm_dst_check;
		if (!ops->default_advmss)
			ops->default_advmss = xfrm_default_advmss;
		if (!ops->mtu)
			ops->mtu = xfrm_mtu;
		if (!ops->negative_advice)
			ops->negative_advice = xfrm_negative_advice;
		if (!ops->link_failure)
			ops->link_failure = xfrm_link_failure;
		if (!ops->neigh_lookup)
			ops->neigh_lookup = xfrm_neigh_lookup;
		if (!afinfo->garbage_collect)
			afinfo->garbage_collect = xfrm_garbage_collect_deferred;
		rcu_assign_pointer(policy_afinfo[afinfo->family], afinfo);
	}
	// Namespaces made before the family get its operations now.
	RtnlGuard rtnl;
	struct net *net;
	for_each_net(net) {
		if (afinfo->family == AF_INET)
			net_xfrm(net)->xfrm4_dst_ops = *afinfo->dst_ops;
		else if (afinfo->family == AF_INET6)
			net_xfrm(net)->xfrm6_dst_ops = *afinfo->dst_ops;
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_register_afinfo);

int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= xfrm_policy_afinfo_max)
		return -EAFNOSUPPORT;
	{
		SpinLockBhGuard guard(xfrm_policy_afinfo_lock);
		struct xfrm_policy_afinfo *now = policy_afinfo[afinfo->family];
		if (now && now != afinfo)
			return -EINVAL;
		rcu_assign_pointer(policy_afinfo[afinfo->family], static_cast<struct xfrm_policy_afinfo *>(nullptr));
	}
	synchronize_rcu();
	struct dst_ops *ops = afinfo->dst_ops;
	ops->kmem_cachep = nullptr;
	ops->check = nullptr;
	ops->negative_advice = nullptr;
	ops->link_failure = nullptr;
	afinfo->garbage_collect = nullptr;
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_unregister_afinfo);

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
			return reject(k == -1 ? -1 : -1 - k);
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
