// Neighbour tables: entries, lookup and creation with forced collection,
// the resolution state machine with its timer and queue, the output
// operations, periodic collection, proxy entries and the delayed-proxy
// queue, and per-device parameter sets.
//
// Lock order: neigh_tbl_lock, then a table's lock, then an entry's lock.
// Readers walk the chains under bottom-half RCU.

#include <varno/bug.h>
#include <varno/byteorder.h>
#include <varno/dump_stack.h>
#include <varno/lockdep.h>
#include <varno/panic.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/neighbour.h>
#include <varno/netevent.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/prandom.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/workqueue.h>

#include "neighbour_internal.h"

extern "C" {
struct neigh_table *neigh_tables = nullptr;
rwlock_t neigh_tbl_lock = __RW_LOCK_UNLOCKED(neigh_tbl_lock);
}

namespace {

using TableWrite = LockGuard<lock_guard_ops::Write, LockIrqMode::bh>;
using EntryWrite = LockGuard<lock_guard_ops::Write, LockIrqMode::bh>;
using EntryRead = LockGuard<lock_guard_ops::Read, LockIrqMode::bh>;
using QueueGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::bh>;

constexpr unsigned int NEIGH_INITIAL_SHIFT = 3;

template <typename Field>
void stat_inc(struct neigh_table *tbl, Field field)
{
	(this_cpu_ptr(tbl->stats)->*field)++;
}

void neigh_cleanup_and_release(struct neighbour *n)
{
	if (n->parms->neigh_cleanup)
		n->parms->neigh_cleanup(n);
	__neigh_notify(n, RTM_DELNEIGH, 0);
	neigh_release(n);
}

// The chain head of a key in the current hash table.
u32 neigh_bucket(const struct neigh_table *tbl, const struct neigh_hash_table *nht, const void *pkey,
		 const struct net_device *dev)
{
	const u32 h = tbl->hash(pkey, dev, const_cast<u32 *>(nht->hash_rnd));
	return h >> (32 - nht->hash_shift);
}

// Drops the timer's reference when the timer could be stopped.
bool neigh_del_timer(struct neighbour *n)
{
	if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
		neigh_release(n);
		return true;
	}
	return false;
}

void neigh_add_timer(struct neighbour *n, unsigned long when)
{
	neigh_hold(n);
	if (mod_timer(&n->timer, when)) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
		dump_stack();
	}
}

void neigh_connect(struct neighbour *n) { n->output = n->ops->connected_output; }
void neigh_suspect(struct neighbour *n) { n->output = n->ops->output; }

void neigh_purge_queue_locked(struct neighbour *n)
{
	lockdep_assert_held(&n->lock);
	while (struct sk_buff *skb = __skb_dequeue(&n->arp_queue))
		kfree_skb(skb);
	n->arp_queue_len_bytes = 0;
}

// Walks one chain with the table's lock held and unlinks each entry that
// `drop(n)`, asked under the entry's own lock, gives up; returns whether
// any went. Readers under RCU may still hold an unlinked entry: it is only
// marked dead here, and freed when its last reference goes.
template <typename Drop>
bool neigh_sweep_chain_locked(struct neigh_table *tbl, struct neighbour **np, Drop drop)
{
	lockdep_assert_held(&tbl->lock);
	bool swept = false;
	while (struct neighbour *n = *np) {
		bool gone = false;
		{
			LockGuard<lock_guard_ops::Write, LockIrqMode::plain> ng(n->lock);
			if (drop(n)) {
				rcu_assign_pointer(*np, n->next);
				n->dead = 1;
				gone = true;
			}
		}
		if (!gone) {
			np = &n->next;
			continue;
		}
		swept = true;
		neigh_cleanup_and_release(n);
	}
	return swept;
}

// Collection of entries only the chain refers to (forced collection).
int neigh_forced_gc(struct neigh_table *tbl)
{
	int shrunk = 0;
	stat_inc(tbl, &neigh_statistics::forced_gc_runs);
	TableWrite g(tbl->lock);
	struct neigh_hash_table *nht = tbl->nht;
	for (u32 i = 0; i < (1U << nht->hash_shift); i++) {
		if (neigh_sweep_chain_locked(tbl, &nht->hash_buckets[i], [](struct neighbour *n) {
			    return atomic_read(&n->refcnt) == 1 && !(n->nud_state & NUD_PERMANENT);
		    }))
			shrunk = 1;
	}
	tbl->last_flush = jiffies;
	return shrunk;
}

struct neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
	const size_t size = (size_t{1} << shift) * sizeof(struct neighbour *);
	auto *ret = static_cast<struct neigh_hash_table *>(kmalloc(sizeof(struct neigh_hash_table), GFP_ATOMIC));
	if (!ret)
		return nullptr;
	void *buckets;
	if (size <= PAGE_SIZE)
		buckets = kzalloc(size, GFP_ATOMIC);
	else
		buckets = reinterpret_cast<void *>(__get_free_pages(gfp_t{GFP_ATOMIC} | GFP_ZERO, get_order(size)));
	if (!buckets) {
		kfree(ret);
		return nullptr;
	}
	ret->hash_buckets = static_cast<struct neighbour **>(buckets);
	ret->hash_shift = shift;
	for (u32 &word : ret->hash_rnd) {
		get_random_bytes(&word, sizeof(word));
		word |= 1;
	}
	return ret;
}

void neigh_hash_free_rcu(struct rcu_head *head)
{
	struct neigh_hash_table *nht = container_of(head, struct neigh_hash_table, rcu);
	const size_t size = (size_t{1} << nht->hash_shift) * sizeof(struct neighbour *);
	if (size <= PAGE_SIZE)
		kfree(nht->hash_buckets);
	else
		free_pages(reinterpret_cast<unsigned long>(nht->hash_buckets), get_order(size));
	kfree(nht);
}

// Called with the table lock held for writing.
struct neigh_hash_table *neigh_hash_grow_locked(struct neigh_table *tbl, unsigned int new_shift)
{
	lockdep_assert_held(&tbl->lock);
	stat_inc(tbl, &neigh_statistics::hash_grows);
	struct neigh_hash_table *old_nht = tbl->nht;
	struct neigh_hash_table *new_nht = neigh_hash_alloc(new_shift);
	if (!new_nht)
		return old_nht;
	for (u32 i = 0; i < (1U << old_nht->hash_shift); i++) {
		struct neighbour *next;
		for (struct neighbour *n = old_nht->hash_buckets[i]; n; n = next) {
			const u32 hash = neigh_bucket(tbl, new_nht, n->primary_key, n->dev);
			next = n->next;
			rcu_assign_pointer(n->next, new_nht->hash_buckets[hash]);
			rcu_assign_pointer(new_nht->hash_buckets[hash], n);
		}
	}
	rcu_assign_pointer(tbl->nht, new_nht);
	call_rcu_sched(&old_nht->rcu, neigh_hash_free_rcu);
	return new_nht;
}

struct neighbour *neigh_alloc(struct neigh_table *tbl, struct net_device *dev)
{
	const unsigned long now = jiffies;
	const int entries = atomic_inc_return(&tbl->entries) - 1;
	if (entries >= tbl->gc_thresh3 ||
	    (entries >= tbl->gc_thresh2 && time_after(now, tbl->last_flush + 5 * HZ))) {
		if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
			atomic_dec(&tbl->entries);
			return nullptr;
		}
	}
	// The device's driver keeps its own bytes behind the key.
	const size_t size = static_cast<size_t>(tbl->entry_size) + dev->neigh_priv_len;
	auto *n = static_cast<struct neighbour *>(kzalloc(size, GFP_ATOMIC));
	if (!n) {
		atomic_dec(&tbl->entries);
		return nullptr;
	}
	skb_queue_head_init(&n->arp_queue);
	rwlock_init(&n->lock);
	seqlock_init(&n->ha_lock);
	seqlock_init(&n->hh.hh_lock);
	n->updated = n->used = now;
	n->nud_state = NUD_NONE;
	n->output = neigh_blackhole;
	n->parms = neigh_parms_clone(&tbl->parms);
	setup_timer(&n->timer, neigh_timer_handler, reinterpret_cast<unsigned long>(n));
	stat_inc(tbl, &neigh_statistics::allocs);
	n->tbl = tbl;
	atomic_set(&n->refcnt, 1);
	n->dead = 1;
	return n;
}

void neigh_rcu_free(struct rcu_head *head)
{
	kfree(container_of(head, struct neighbour, rcu));
}

// Re-sends what an entry queued while it was being resolved, each packet
// through the neighbour its route resolves to now. Called with the entry
// lock held by g; returns with it held.
void neigh_flush_queue(struct neighbour *n, EntryWrite &g)
{
	struct sk_buff *skb;
	while ((n->nud_state & NUD_VALID) && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
		n->arp_queue_len_bytes -= skb->truesize;
		g.call_unlocked([&] {
			struct dst_entry *dst = skb_dst(skb);
			struct neighbour *n2 = nullptr;
			struct neighbour *n1 = n;
			rcu_read_lock();
			if (dst && dst->obsolete != DST_OBSOLETE_DEAD && dst->ops->neigh_lookup) {
				n2 = dst->ops->neigh_lookup(dst, skb, nullptr);
				if (n2)
					n1 = n2;
			}
			n1->output(n1, skb);
			if (n2)
				neigh_release(n2);
			rcu_read_unlock();
		});
	}
	neigh_purge_queue_locked(n);
}

// Sends a solicitation with a copy of the newest queued packet. Entered
// with the entry lock held by g; returns with it released.
template <typename Guard>
void neigh_probe(struct neighbour *n, Guard &g)
{
	struct sk_buff *skb = skb_peek_tail(&n->arp_queue);
	if (skb)
		skb = skb_copy(skb, GFP_ATOMIC);
	g.unlock();
	if (n->ops->solicit)
		n->ops->solicit(n, skb);
	atomic_inc(&n->probes);
	kfree_skb(skb);
}

// Fails the resolution: each queued packet goes to the protocol's error
// report. Called with the entry lock held by g.
template <typename Guard>
void neigh_invalidate(struct neighbour *n, Guard &g)
{
	stat_inc(n->tbl, &neigh_statistics::res_failed);
	n->updated = jiffies;
	struct sk_buff *skb;
	while (n->nud_state == NUD_FAILED && (skb = __skb_dequeue(&n->arp_queue)) != nullptr) {
		n->arp_queue_len_bytes -= skb->truesize;
		g.call_unlocked([&] {
			if (n->ops->error_report)
				n->ops->error_report(n, skb);
			else
				kfree_skb(skb);
		});
	}
	neigh_purge_queue_locked(n);
}

void neigh_update_notify(struct neighbour *n)
{
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
	__neigh_notify(n, RTM_NEWNEIGH, 0);
}

void neigh_rand_reach_all_locked(struct neigh_table *tbl)
{
	lockdep_assert_held(&tbl->lock);
	for (struct neigh_parms *p = &tbl->parms; p; p = p->next)
		p->reachable_time = static_cast<int>(neigh_rand_reach_time(
			static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME))));
}

void neigh_periodic_work(struct work_struct *work)
{
	struct neigh_table *tbl = container_of(to_delayed_work(work), struct neigh_table, gc_work);
	stat_inc(tbl, &neigh_statistics::periodic_gc_runs);
	TableWrite g(tbl->lock);
	if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
		tbl->last_rand = jiffies;
		neigh_rand_reach_all_locked(tbl);
	}
	if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
		struct neigh_hash_table *nht = tbl->nht;
		for (u32 i = 0; i < (1U << nht->hash_shift); i++) {
			neigh_sweep_chain_locked(tbl, &nht->hash_buckets[i], [](struct neighbour *n) {
				const unsigned int state = n->nud_state;
				if (state & (NUD_PERMANENT | NUD_IN_TIMER))
					return false;
				if (time_before(n->used, n->confirmed))
					n->used = n->confirmed;
				const auto stale = static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_GC_STALETIME));
				return atomic_read(&n->refcnt) == 1 &&
				       (state == NUD_FAILED || time_after(jiffies, n->used + stale));
			});
			// A large table must not hold the processor; the table may
			// grow meanwhile.
			g.unlock();
			cond_resched();
			g.relock();
			nht = tbl->nht;
		}
	}
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
			   static_cast<unsigned long>(neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME)) / 2);
}

void neigh_proxy_process(unsigned long arg)
{
	auto *tbl = reinterpret_cast<struct neigh_table *>(arg);
	long sched_next = 0;
	const unsigned long now = jiffies;
	QueueGuard g(tbl->proxy_queue.lock);
	struct sk_buff *skb = skb_peek(&tbl->proxy_queue);
	while (skb && skb != reinterpret_cast<struct sk_buff *>(&tbl->proxy_queue)) {
		struct sk_buff *back = skb;
		skb = skb->next;
		const long tdif = static_cast<long>(NEIGH_CB(back)->sched_next - now);
		if (tdif <= 0) {
			struct net_device *dev = back->dev;
			__skb_unlink(back, &tbl->proxy_queue);
			if (tbl->proxy_redo && netif_running(dev)) {
				rcu_read_lock();
				tbl->proxy_redo(back);
				rcu_read_unlock();
			} else {
				kfree_skb(back);
			}
			dev_put(dev);
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
	}
	del_timer(&tbl->proxy_timer);
	if (sched_next)
		mod_timer(&tbl->proxy_timer, jiffies + static_cast<unsigned long>(sched_next));
}

// Drops every delayed proxy packet of list. Each queued packet holds a
// reference on its device (taken by pneigh_enqueue), which must go with it
// or the device could never be unregistered.
static void pneigh_queue_purge(struct sk_buff_head *list)
{
	while (struct sk_buff *skb = skb_dequeue(list)) {
		dev_put(skb->dev);
		kfree_skb(skb);
	}
}

// Stops the proxy timer and drops every delayed proxy packet.
void neigh_proxy_stop(struct neigh_table *tbl)
{
	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
}

u32 pneigh_hash(const void *pkey, int key_len)
{
	u32 hash_val;
	__builtin_memcpy(&hash_val, static_cast<const char *>(pkey) + key_len - 4, 4);
	hash_val ^= (hash_val >> 16);
	hash_val ^= hash_val >> 8;
	hash_val ^= hash_val >> 4;
	hash_val &= PNEIGH_HASHMASK;
	return hash_val;
}

struct pneigh_entry *__pneigh_lookup_1(struct pneigh_entry *n, struct net *net, const void *pkey, int key_len,
				       struct net_device *dev)
{
	while (n) {
		if (!memcmp(n->key, pkey, static_cast<size_t>(key_len)) && net_eq(pneigh_net(n), net) &&
		    (n->dev == dev || !n->dev))
			return n;
		n = n->next;
	}
	return nullptr;
}

// Drops every proxy entry of dev (of every device for NULL); called with
// the table lock held for writing.
void pneigh_ifdown_locked(struct neigh_table *tbl, struct net_device *dev)
{
	lockdep_assert_held(&tbl->lock);
	for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
		struct pneigh_entry **np = &tbl->phash_buckets[h];
		struct pneigh_entry *n;
		while ((n = *np) != nullptr) {
			if (!dev || n->dev == dev) {
				*np = n->next;
				if (tbl->pdestructor)
					tbl->pdestructor(n);
				if (n->dev)
					dev_put(n->dev);
				kfree(n);
				continue;
			}
			np = &n->next;
		}
	}
}

void neigh_flush_dev_locked(struct neigh_table *tbl, struct net_device *dev)
{
	lockdep_assert_held(&tbl->lock);
	struct neigh_hash_table *nht = tbl->nht;
	for (u32 h = 0; h < (1U << nht->hash_shift); h++) {
		struct neighbour **np = &nht->hash_buckets[h];
		struct neighbour *n;
		while ((n = *np) != nullptr) {
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			rcu_assign_pointer(*np, n->next);
			{
				LockGuard<lock_guard_ops::Write, LockIrqMode::plain> ng(n->lock);
				neigh_del_timer(n);
				n->dead = 1;
				if (atomic_read(&n->refcnt) != 1) {
					// Someone still uses it: make it harmless.
					neigh_purge_queue_locked(n);
					n->output = neigh_blackhole;
					n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
				}
			}
			neigh_cleanup_and_release(n);
		}
	}
}

void neigh_parms_destroy(struct neigh_parms *parms) { kfree(parms); }

void neigh_rcu_free_parms(struct rcu_head *head)
{
	struct neigh_parms *parms = container_of(head, struct neigh_parms, rcu_head);
	neigh_parms_put(parms);
}

// The entry of a key in the chain `dev` hashes to, held, among those that
// `match` accepts.
template <typename Match>
struct neighbour *neigh_lookup_matching(struct neigh_table *tbl, const void *pkey, const struct net_device *dev,
					Match match)
{
	const size_t key_len = static_cast<size_t>(tbl->key_len);
	struct neighbour *found = nullptr;
	stat_inc(tbl, &neigh_statistics::lookups);
	rcu_read_lock_bh();
	struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
	const u32 hash_val = neigh_bucket(tbl, nht, pkey, dev);
	for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[hash_val]); n;
	     n = rcu_dereference_bh(n->next)) {
		if (!memcmp(n->primary_key, pkey, key_len) && match(n)) {
			if (atomic_inc_not_zero(&n->refcnt))
				found = n;
			stat_inc(tbl, &neigh_statistics::hits);
			break;
		}
	}
	rcu_read_unlock_bh();
	return found;
}

} // namespace

extern "C" {

unsigned long neigh_rand_reach_time(unsigned long base)
{
	return base ? (prandom_u32() % base) + (base >> 1) : 0;
}

void neigh_parms_put(struct neigh_parms *parms)
{
	if (atomic_dec_and_test(&parms->refcnt))
		neigh_parms_destroy(parms);
}

int neigh_blackhole(struct neighbour *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	return neigh_lookup_matching(tbl, pkey, dev, [dev](const struct neighbour *n) { return n->dev == dev; });
}

struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey)
{
	return neigh_lookup_matching(tbl, pkey, nullptr,
				     [net](const struct neighbour *n) { return net_eq(dev_net(n->dev), net); });
}

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref)
{
	const size_t key_len = static_cast<size_t>(tbl->key_len);
	struct neighbour *n = neigh_alloc(tbl, dev);
	if (!n)
		return static_cast<struct neighbour *>(ERR_PTR(-ENOBUFS));

	memcpy(n->primary_key, pkey, key_len);
	n->dev = dev;
	dev_hold(dev);

	int error = 0;
	// The protocol, then the driver, then the parameter set; the first
	// refusal destroys the half-built entry (dead, so neigh_destroy
	// frees it).
	const struct net_device_ops *ops = dev->netdev_ops;
	if (tbl->constructor)
		error = tbl->constructor(n);
	if (error >= 0 && ops && ops->ndo_neigh_construct)
		error = ops->ndo_neigh_construct(n);
	if (error >= 0 && n->parms->neigh_setup)
		error = n->parms->neigh_setup(n);
	if (error < 0) {
		neigh_release(n);
		return static_cast<struct neighbour *>(ERR_PTR(error));
	}

	n->confirmed = jiffies - (static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME)) << 1);

	TableWrite g(tbl->lock);
	struct neigh_hash_table *nht = tbl->nht;
	if (static_cast<unsigned int>(atomic_read(&tbl->entries)) > (1U << nht->hash_shift))
		nht = neigh_hash_grow_locked(tbl, nht->hash_shift + 1);

	const u32 hash_val = neigh_bucket(tbl, nht, pkey, dev);
	if (n->parms->dead) {
		g.unlock();
		neigh_release(n);
		return static_cast<struct neighbour *>(ERR_PTR(-EINVAL));
	}
	for (struct neighbour *n1 = nht->hash_buckets[hash_val]; n1; n1 = n1->next) {
		if (dev == n1->dev && !memcmp(n1->primary_key, pkey, key_len)) {
			// A concurrent creation won: its entry serves.
			if (want_ref)
				neigh_hold(n1);
			g.unlock();
			neigh_release(n);
			return n1;
		}
	}
	n->dead = 0;
	if (want_ref)
		neigh_hold(n);
	rcu_assign_pointer(n->next, nht->hash_buckets[hash_val]);
	rcu_assign_pointer(nht->hash_buckets[hash_val], n);
	return n;
}

void neigh_destroy(struct neighbour *n)
{
	stat_inc(n->tbl, &neigh_statistics::destroys);
	if (!n->dead) {
		pr_warn("neighbour: Destroying alive neighbour %p\n", n);
		dump_stack();
		return;
	}
	if (neigh_del_timer(n))
		pr_warn("neighbour: Impossible event\n");
	{
		EntryWrite g(n->lock);
		neigh_purge_queue_locked(n);
	}
	struct net_device *dev = n->dev;
	if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_destroy)
		dev->netdev_ops->ndo_neigh_destroy(n);
	dev_put(dev);
	neigh_parms_put(n->parms);
	atomic_dec(&n->tbl->entries);
	call_rcu(&n->rcu, neigh_rcu_free);
}

void neigh_timer_handler(unsigned long arg)
{
	auto *n = reinterpret_cast<struct neighbour *>(arg);
	LockGuard<lock_guard_ops::Write, LockIrqMode::plain> g(n->lock);
	const struct neigh_fsm_parms parms = neigh_fsm_parms_of(n->parms);
	const struct neigh_fsm_entry entry = {n->nud_state, n->confirmed, n->used, atomic_read(&n->probes)};
	const unsigned long now = jiffies;
	const struct neigh_timer_result r = neigh_fsm_timer(&entry, &parms, now);

	if (!r.in_timer) {
		g.unlock();
		neigh_release(n);
		return;
	}
	n->nud_state = r.state;
	if (r.updated)
		n->updated = now;
	if (r.reset_probes)
		atomic_set(&n->probes, 0);
	if (r.output == neigh_fsm_output::connected)
		neigh_connect(n);
	else if (r.output == neigh_fsm_output::suspect)
		neigh_suspect(n);
	if (r.failed)
		neigh_invalidate(n, g);
	// The report above let the lock go: the entry may have been updated
	// meanwhile, and only a state still in the timer re-arms it.
	if (r.rearm && (n->nud_state & NUD_IN_TIMER)) {
		if (!mod_timer(&n->timer, r.next))
			neigh_hold(n);
	}
	if (r.probe && (n->nud_state & (NUD_INCOMPLETE | NUD_PROBE)))
		neigh_probe(n, g);
	else if (g.owns_lock())
		g.unlock();

	if (r.notify)
		neigh_update_notify(n);
	neigh_release(n);
}

int __neigh_event_send(struct neighbour *n, struct sk_buff *skb)
{
	EntryWrite g(n->lock);
	const struct neigh_fsm_parms parms = neigh_fsm_parms_of(n->parms);
	const struct neigh_fsm_entry entry = {n->nud_state, n->confirmed, n->used, atomic_read(&n->probes)};
	const unsigned long now = jiffies;
	const struct neigh_event_result r = neigh_fsm_event(&entry, &parms, now);

	n->nud_state = r.state;
	if (r.updated)
		n->updated = now;
	if (r.set_probes)
		atomic_set(&n->probes, parms.ucast_probes);
	if (r.arm)
		neigh_add_timer(n, r.next);
	if (r.drop) {
		g.unlock();
		kfree_skb(skb);
		return 1;
	}

	int rc = 0;
	if (r.queue) {
		if (skb) {
			const unsigned int limit = static_cast<unsigned int>(neigh_var(n->parms, NEIGH_VAR_QUEUE_LEN_BYTES));
			// The oldest packets make room; a single packet above the
			// limit is still kept.
			while (n->arp_queue_len_bytes + skb->truesize > limit) {
				struct sk_buff *buff = __skb_dequeue(&n->arp_queue);
				if (!buff)
					break;
				n->arp_queue_len_bytes -= buff->truesize;
				kfree_skb(buff);
				stat_inc(n->tbl, &neigh_statistics::unres_discards);
			}
			skb_dst_force(skb);
			__skb_queue_tail(&n->arp_queue, skb);
			n->arp_queue_len_bytes += skb->truesize;
		}
		rc = 1;
	}
	if (r.probe_now)
		neigh_probe(n, g);
	return rc;
}

// Called with the entry lock held for writing: it changes the state and
// arms the timer.
void __neigh_set_probe_once(struct neighbour *n)
{
	lockdep_assert_held(&n->lock);
	n->updated = jiffies;
	if (!(n->nud_state & NUD_FAILED))
		return;
	n->nud_state = NUD_INCOMPLETE;
	atomic_set(&n->probes, neigh_max_probes(n));
	neigh_add_timer(n, jiffies + static_cast<unsigned long>(neigh_var(n->parms, NEIGH_VAR_RETRANS_TIME)));
}

int neigh_update(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags)
{
	bool notify = false;
	struct net_device *dev = n->dev;
	EntryWrite g(n->lock);

	const u8 old = n->nud_state;
	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		return -EPERM;

	if (!(new_state & NUD_VALID)) {
		neigh_del_timer(n);
		if (old & NUD_CONNECTED)
			neigh_suspect(n);
		n->nud_state = new_state;
		notify = old & NUD_VALID;
		if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
			neigh_invalidate(n, g);
			notify = true;
		}
		g.unlock();
		if (notify)
			neigh_update_notify(n);
		return 0;
	}

	// The address to use.
	if (!dev->addr_len) {
		lladdr = n->ha;
	} else if (lladdr) {
		if ((old & NUD_VALID) && !memcmp(lladdr, n->ha, dev->addr_len))
			lladdr = n->ha;
	} else {
		if (!(old & NUD_VALID))
			return -EINVAL;
		lladdr = n->ha;
	}

	if (new_state & NUD_CONNECTED)
		n->confirmed = jiffies;
	n->updated = jiffies;

	// A refused address change leaves the router flag as it was, in the
	// weak form too: the answer that carried the flag was not believed.
	bool update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	if (old & NUD_VALID) {
		if (lladdr != n->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
			if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
				update_isrouter = false;
				lladdr = n->ha;
				new_state = NUD_STALE;
			} else {
				return 0;
			}
		} else if (lladdr == n->ha && new_state == NUD_STALE &&
			   ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
			new_state = old;
		}
	}

	if (new_state != old) {
		neigh_del_timer(n);
		if (new_state & NUD_IN_TIMER)
			neigh_add_timer(n, jiffies + ((new_state & NUD_REACHABLE)
							      ? static_cast<unsigned long>(n->parms->reachable_time)
							      : 0));
		n->nud_state = new_state;
		notify = true;
	}

	if (lladdr != n->ha) {
		write_seqlock(&n->ha_lock);
		memcpy(n->ha, lladdr, dev->addr_len);
		write_sequnlock(&n->ha_lock);
		if (n->hh.hh_len && dev->header_ops && dev->header_ops->cache_update) {
			write_seqlock(&n->hh.hh_lock);
			dev->header_ops->cache_update(&n->hh, dev, n->ha);
			write_sequnlock(&n->hh.hh_lock);
		}
		if (!(new_state & NUD_CONNECTED))
			n->confirmed = jiffies - (static_cast<unsigned long>(
							  neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME))
						  << 1);
		notify = true;
	}
	if (new_state != old) {
		if (new_state & NUD_CONNECTED)
			neigh_connect(n);
		else
			neigh_suspect(n);
		if (!(old & NUD_VALID))
			neigh_flush_queue(n, g);
	}
	if (update_isrouter)
		n->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (n->flags | NTF_ROUTER) : (n->flags & ~NTF_ROUTER);
	g.unlock();
	if (notify)
		neigh_update_notify(n);
	return 0;
}

struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev)
{
	struct neighbour *n = neigh_lookup(tbl, saddr, dev);
	if (!n && (lladdr || !dev->addr_len)) {
		n = __neigh_create(tbl, saddr, dev, true);
		if (IS_ERR(n))
			n = nullptr;
	}
	if (n)
		neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
	return n;
}

// Output operations.

int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	if (!dst) {
		pr_debug("neighbour: %s: dst=%p neigh=%p\n", __func__, static_cast<void *>(dst), n);
		kfree_skb(skb);
		return -EINVAL;
	}
	if (neigh_event_send(n, skb))
		return 0;

	struct net_device *dev = n->dev;
	if (dev->header_ops && dev->header_ops->cache && !n->hh.hh_len) {
		EntryWrite g(n->lock);
		// Built once; a concurrent builder may have won.
		if (!n->hh.hh_len)
			dev->header_ops->cache(n, &n->hh, dst->ops->protocol);
	}
	return neigh_connected_output(n, skb);
}

int neigh_connected_output(struct neighbour *n, struct sk_buff *skb)
{
	struct net_device *dev = n->dev;
	int err;
	unsigned int seq;
	do {
		skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
		seq = read_seqbegin(&n->ha_lock);
		err = dev_hard_header(skb, dev, ntohs(skb->protocol), n->ha, nullptr, skb->len);
	} while (read_seqretry(&n->ha_lock, seq));
	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dev_queue_xmit(skb);
}

int neigh_direct_output(struct neighbour *, struct sk_buff *skb) { return dev_queue_xmit(skb); }

int neigh_compat_output(struct neighbour *, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
	if (dev_hard_header(skb, dev, ntohs(skb->protocol), nullptr, nullptr, skb->len) < 0 && dev->header_ops &&
	    dev->header_ops->rebuild && dev->header_ops->rebuild(skb))
		return 0;
	return dev_queue_xmit(skb);
}

// Device flushes.

void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
	TableWrite g(tbl->lock);
	neigh_flush_dev_locked(tbl, dev);
}

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
	{
		TableWrite g(tbl->lock);
		neigh_flush_dev_locked(tbl, dev);
		pneigh_ifdown_locked(tbl, dev);
	}
	neigh_proxy_stop(tbl);
	return 0;
}

void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
	rcu_read_lock_bh();
	struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
	{
		LockGuard<lock_guard_ops::Read, LockIrqMode::plain> g(tbl->lock); // no resize meanwhile
		for (u32 chain = 0; chain < (1U << nht->hash_shift); chain++)
			for (struct neighbour *n = nht->hash_buckets[chain]; n; n = n->next)
				cb(n, cookie);
	}
	rcu_read_unlock_bh();
}

// Called with the table lock held for writing.
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
	lockdep_assert_held(&tbl->lock);
	struct neigh_hash_table *nht = tbl->nht;
	for (u32 chain = 0; chain < (1U << nht->hash_shift); chain++) {
		struct neighbour **np = &nht->hash_buckets[chain];
		struct neighbour *n;
		while ((n = *np) != nullptr) {
			int release;
			{
				LockGuard<lock_guard_ops::Write, LockIrqMode::plain> ng(n->lock);
				release = cb(n);
				if (release) {
					rcu_assign_pointer(*np, n->next);
					n->dead = 1;
				} else {
					np = &n->next;
				}
			}
			if (release)
				neigh_cleanup_and_release(n);
		}
	}
}

// Proxy entries.

struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				     struct net_device *dev)
{
	const int key_len = tbl->key_len;
	return __pneigh_lookup_1(tbl->phash_buckets[pneigh_hash(pkey, key_len)], net, pkey, key_len, dev);
}

struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				   struct net_device *dev, int creat)
{
	const int key_len = tbl->key_len;
	const u32 hash_val = pneigh_hash(pkey, key_len);
	{
		LockGuard<lock_guard_ops::Read, LockIrqMode::bh> g(tbl->lock);
		struct pneigh_entry *n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
		if (n || !creat)
			return n;
	}
	ASSERT_RTNL();
	auto *n = static_cast<struct pneigh_entry *>(
		kzalloc(sizeof(struct pneigh_entry) + static_cast<size_t>(key_len), GFP_KERNEL));
	if (!n)
		return nullptr;
	n->net = net;
	memcpy(n->key, pkey, static_cast<size_t>(key_len));
	n->dev = dev;
	if (dev)
		dev_hold(dev);
	if (tbl->pconstructor && tbl->pconstructor(n)) {
		if (dev)
			dev_put(dev);
		kfree(n);
		return nullptr;
	}
	TableWrite g(tbl->lock);
	n->next = tbl->phash_buckets[hash_val];
	tbl->phash_buckets[hash_val] = n;
	return n;
}

int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *pkey, struct net_device *dev)
{
	const int key_len = tbl->key_len;
	const u32 hash_val = pneigh_hash(pkey, key_len);
	struct pneigh_entry *found = nullptr;
	{
		TableWrite g(tbl->lock);
		for (struct pneigh_entry **np = &tbl->phash_buckets[hash_val]; *np; np = &(*np)->next) {
			struct pneigh_entry *n = *np;
			if (!memcmp(n->key, pkey, static_cast<size_t>(key_len)) && n->dev == dev &&
			    net_eq(pneigh_net(n), net)) {
				*np = n->next;
				found = n;
				break;
			}
		}
	}
	if (!found)
		return -ENOENT;
	if (tbl->pdestructor)
		tbl->pdestructor(found);
	if (found->dev)
		dev_put(found->dev);
	kfree(found);
	return 0;
}

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
	const unsigned long now = jiffies;
	const int delay = neigh_var(p, NEIGH_VAR_PROXY_DELAY);
	const unsigned long sched_next = now + (delay > 0 ? prandom_u32() % static_cast<u32>(delay) : 0);

	if (static_cast<int>(tbl->proxy_queue.qlen) > neigh_var(p, NEIGH_VAR_PROXY_QLEN)) {
		kfree_skb(skb);
		return;
	}
	NEIGH_CB(skb)->sched_next = sched_next;
	NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;

	QueueGuard g(tbl->proxy_queue.lock);
	unsigned long when = sched_next;
	if (del_timer(&tbl->proxy_timer) && time_before(tbl->proxy_timer.expires, sched_next))
		when = tbl->proxy_timer.expires;
	skb_dst_drop(skb);
	dev_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_queue, skb);
	mod_timer(&tbl->proxy_timer, when);
}

// Parameter sets.

struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
	auto *p = static_cast<struct neigh_parms *>(kmemdup(&tbl->parms, sizeof(tbl->parms), GFP_KERNEL));
	if (!p)
		return nullptr;
	p->tbl = tbl;
	atomic_set(&p->refcnt, 1);
	p->reachable_time = static_cast<int>(
		neigh_rand_reach_time(static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME))));
	dev_hold(dev);
	p->dev = dev;
	p->net = dev_net(dev);
	p->sysctl_table = nullptr;
	p->dead = 0;
	if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_setup && dev->netdev_ops->ndo_neigh_setup(dev, p)) {
		dev_put(dev);
		kfree(p);
		return nullptr;
	}
	{
		TableWrite g(tbl->lock);
		p->next = tbl->parms.next;
		tbl->parms.next = p;
	}
	p->data_state = 0;
	return p;
}

void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
	if (!parms || parms == &tbl->parms)
		return;
	bool found = false;
	{
		TableWrite g(tbl->lock);
		for (struct neigh_parms **p = &tbl->parms.next; *p; p = &(*p)->next) {
			if (*p == parms) {
				*p = parms->next;
				parms->dead = 1;
				found = true;
				break;
			}
		}
	}
	if (!found) {
		pr_debug("neighbour: %s: not found\n", __func__);
		return;
	}
	if (parms->dev)
		dev_put(parms->dev);
	call_rcu_sched(&parms->rcu_head, neigh_rcu_free_parms);
}

// Tables.

void neigh_table_init(struct neigh_table *tbl)
{
	tbl->parms.net = &init_net;
	atomic_set(&tbl->parms.refcnt, 1);
	tbl->parms.reachable_time = static_cast<int>(
		neigh_rand_reach_time(static_cast<unsigned long>(neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME))));
	tbl->stats = alloc_percpu(struct neigh_statistics);
	if (!tbl->stats)
		panic("cannot create neighbour cache statistics");
	if (neigh_stat_file_create(tbl))
		panic("cannot create neighbour proc dir entry");

	tbl->nht = neigh_hash_alloc(NEIGH_INITIAL_SHIFT);
	tbl->phash_buckets =
		static_cast<struct pneigh_entry **>(kzalloc((PNEIGH_HASHMASK + 1) * sizeof(struct pneigh_entry *), GFP_KERNEL));
	if (!tbl->nht || !tbl->phash_buckets)
		panic("cannot allocate neighbour cache hashes");

	const int key_offset = static_cast<int>(__builtin_offsetof(struct neighbour, primary_key));
	if (!tbl->entry_size)
		tbl->entry_size = (key_offset + tbl->key_len + 7) & ~7;
	else
		WARN_ON(tbl->entry_size % 8);

	rwlock_init(&tbl->lock);
	INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, static_cast<unsigned long>(tbl->parms.reachable_time));
	setup_timer(&tbl->proxy_timer, neigh_proxy_process, reinterpret_cast<unsigned long>(tbl));
	skb_queue_head_init(&tbl->proxy_queue);
	tbl->last_flush = jiffies;
	tbl->last_rand = jiffies + static_cast<unsigned long>(tbl->parms.reachable_time) * 20;

	LockGuard<lock_guard_ops::Write, LockIrqMode::plain> g(neigh_tbl_lock);
	for (struct neigh_table *tmp = neigh_tables; tmp; tmp = tmp->next) {
		if (tmp->family == tbl->family) {
			pr_err("neighbour: Registering multiple tables for family %d\n", tbl->family);
			dump_stack();
			break;
		}
	}
	tbl->next = neigh_tables;
	neigh_tables = tbl;
}

int neigh_table_clear(struct neigh_table *tbl)
{
	cancel_delayed_work_sync(&tbl->gc_work);
	neigh_proxy_stop(tbl);
	neigh_ifdown(tbl, nullptr);
	if (atomic_read(&tbl->entries))
		pr_crit("neighbour: neighbour leakage\n");
	{
		LockGuard<lock_guard_ops::Write, LockIrqMode::plain> g(neigh_tbl_lock);
		for (struct neigh_table **tp = &neigh_tables; *tp; tp = &(*tp)->next) {
			if (*tp == tbl) {
				*tp = tbl->next;
				break;
			}
		}
	}
	call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
	tbl->nht = nullptr;
	kfree(tbl->phash_buckets);
	tbl->phash_buckets = nullptr;
	neigh_stat_file_remove(tbl);
	free_percpu(tbl->stats);
	tbl->stats = nullptr;
	return 0;
}

} // extern "C"
