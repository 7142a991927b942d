// IPv4 header identifiers and the inet peer store.
//
// Peers live in a per-namespace AVL tree. Lookups walk it without locks
// (RCU plus the base's sequence count, retried when a writer moved
// something); creation and collection hold the base's write lock. An entry
// whose count is switched from 0 to -1 is being freed and cannot be
// revived.

#include <uapi/varno/ip.h>
#include <varno/atomic.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/byteorder.h>
#include <varno/lockdep.h>
#include <varno/panic.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/inetpeer.h>
#include <varno/jiffies.h>
#include <varno/mm.h>
#include <varno/net_namespace.h>
#include <varno/prandom.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/workqueue.h>

extern "C" {
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
}

namespace {

constexpr int PEER_MAXDEPTH = 40;
constexpr unsigned int IP_IDENTS_SZ = 2048;

struct ip_ident_bucket {
	atomic_t id;
	u32 stamp32;
};

constinit struct ip_ident_bucket *ip_idents = nullptr;
constinit u32 ip_idents_hashrnd = 0;
constinit bool ip_idents_hashrnd_done = false;
DEFINE_SPINLOCK(ip_idents_hashrnd_lock);

// The shared empty child: every leaf points at it.
constinit struct inet_peer peer_fake_node = {.avl_left = &peer_fake_node, .avl_right = &peer_fake_node};

struct kmem_cache *peer_cachep;
constinit bool initpeers_done = false;

// Detached trees and entries waiting for their last user, under gc_lock.
LIST_HEAD(gc_list);
DEFINE_SPINLOCK(gc_lock);
struct delayed_work gc_work;

inline struct inet_peer *peer_avl_empty() { return &peer_fake_node; }
inline struct inet_peer *peer_avl_empty_rcu() { return &peer_fake_node; }

// A writer of a base: its sequence lock with bottom halves off, since
// lookups run from softirq context too.
class BaseWriteGuard {
public:
	[[nodiscard]] explicit BaseWriteGuard(seqlock_t &lock) : lock_(&lock)
	{
		local_bh_disable();
		write_seqlock(lock_);
	}
	~BaseWriteGuard()
	{
		write_sequnlock(lock_);
		local_bh_enable();
	}
	BaseWriteGuard(const BaseWriteGuard &) = delete;
	BaseWriteGuard &operator=(const BaseWriteGuard &) = delete;

private:
	seqlock_t *lock_;
};

// Compares addresses word by word as unsigned numbers: -1, 0 or 1.
int inetpeer_addr_cmp(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
	const int n = a->family == 2 ? 1 : 4;
	for (int i = 0; i < n; i++) {
		if (a->a4[i] == b->a4[i])
			continue;
		return a->a4[i] < b->a4[i] ? -1 : 1;
	}
	return 0;
}

u32 node_height(const struct inet_peer *p) { return p->avl_height; }

// A lock-free lookup: the entry with a reference, or NULL; *stack_count
// is PEER_MAXDEPTH + 1 when the walk gave up.
struct inet_peer *lookup_rcu(const struct inetpeer_addr *daddr, struct inet_peer_base *base)
{
	struct inet_peer *u = rcu_dereference(base->root);
	int count = 0;
	while (u != peer_avl_empty()) {
		const int cmp = inetpeer_addr_cmp(daddr, &u->daddr);
		if (cmp == 0) {
			// A count of -1 means the entry is being freed.
			if (!atomic_add_unless(&u->refcnt, 1, -1))
				u = nullptr;
			return u;
		}
		u = cmp < 0 ? rcu_dereference(u->avl_left) : rcu_dereference(u->avl_right);
		if (++count > PEER_MAXDEPTH)
			break;
	}
	return nullptr;
}

// The slow lookup under the write lock, recording the path in stack.
struct inet_peer *lookup_locked(const struct inetpeer_addr *daddr, struct inet_peer ***stack, int &depth,
				struct inet_peer_base *base)
{
	lockdep_assert_held(&base->lock.lock);
	struct inet_peer **v = &base->root;
	struct inet_peer *u = base->root;
	depth = 0;
	stack[depth++] = &base->root;
	while (u != peer_avl_empty()) {
		const int cmp = inetpeer_addr_cmp(daddr, &u->daddr);
		if (cmp == 0)
			return u;
		v = cmp < 0 ? &u->avl_left : &u->avl_right;
		stack[depth++] = v;
		u = *v;
	}
	return nullptr;
}

// Rotates the subtree at *nodep whose Heavy side is two levels taller than
// its other side (of height light_height): a single rotation when the
// heavy child leans outward or not at all, else a double one. Written for
// a left-heavy node; the right-heavy case swaps the two sides.
template <struct inet_peer *inet_peer::*Heavy, struct inet_peer *inet_peer::*Light>
void peer_avl_rotate(struct inet_peer **nodep, u32 light_height)
{
	struct inet_peer *node = *nodep;
	struct inet_peer *heavy = node->*Heavy;
	struct inet_peer *outer = heavy->*Heavy;
	struct inet_peer *inner = heavy->*Light;
	const u32 inner_height = node_height(inner);
	if (inner_height <= node_height(outer)) {
		rcu_assign_pointer(node->*Heavy, inner);
		node->avl_height = inner_height + 1;
		rcu_assign_pointer(heavy->*Light, node);
		heavy->avl_height = node->avl_height + 1;
		rcu_assign_pointer(*nodep, heavy);
	} else {
		struct inet_peer *inner_outer = inner->*Heavy;
		struct inet_peer *inner_inner = inner->*Light;
		rcu_assign_pointer(node->*Heavy, inner_inner);
		node->avl_height = light_height + 1;
		rcu_assign_pointer(heavy->*Light, inner_outer);
		heavy->avl_height = node_height(outer) + 1;
		rcu_assign_pointer(inner->*Heavy, heavy);
		rcu_assign_pointer(inner->*Light, node);
		inner->avl_height = light_height + 2;
		rcu_assign_pointer(*nodep, inner);
	}
}

// Rebalances along the recorded path, deepest first.
void peer_avl_rebalance(struct inet_peer ***stack, int depth)
{
	while (depth > 0) {
		struct inet_peer **nodep = stack[--depth];
		struct inet_peer *node = *nodep;
		const u32 lh = node_height(node->avl_left);
		const u32 rh = node_height(node->avl_right);
		if (lh > rh + 1)
			peer_avl_rotate<&inet_peer::avl_left, &inet_peer::avl_right>(nodep, rh);
		else if (rh > lh + 1)
			peer_avl_rotate<&inet_peer::avl_right, &inet_peer::avl_left>(nodep, lh);
		else
			node->avl_height = (lh > rh ? lh : rh) + 1;
	}
}

void inetpeer_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(peer_cachep, container_of(head, struct inet_peer, rcu));
}

// Unlinks p (found on the path) from the tree. Called with the write lock.
void unlink_from_pool(struct inet_peer *p, struct inet_peer_base *base, struct inet_peer ***stack)
{
	int depth;
	if (lookup_locked(&p->daddr, stack, depth, base) != p)
		BUG();
	struct inet_peer **delp = stack[depth - 1]; // where p hangs
	if (p->avl_left == peer_avl_empty_rcu()) {
		rcu_assign_pointer(*delp, p->avl_right);
		--depth;
	} else {
		// Replace p by the rightmost entry of its left subtree.
		const int pdepth = depth - 1;
		struct inet_peer **v = &p->avl_left;
		stack[depth++] = v;
		struct inet_peer *t = *v;
		while (t->avl_right != peer_avl_empty()) {
			v = &t->avl_right;
			stack[depth++] = v;
			t = *v;
		}
		// t is the rightmost; v points at it.
		rcu_assign_pointer(*v, t->avl_left);
		--depth;
		rcu_assign_pointer(t->avl_left, p->avl_left);
		rcu_assign_pointer(t->avl_right, p->avl_right);
		t->avl_height = p->avl_height;
		rcu_assign_pointer(*delp, t);
		// The path entry that pointed at p's left child now hangs off t.
		if (pdepth + 1 < depth)
			stack[pdepth + 1] = &t->avl_left;
	}
	peer_avl_rebalance(stack, depth);
	base->total--;
	call_rcu(&p->rcu, inetpeer_free_rcu);
}

// Collects unreferenced, idle entries on the recorded path. Called with
// the write lock.
int inet_peer_gc(struct inet_peer_base *base, struct inet_peer ***stack, int depth)
{
	const int ttl = inetpeer_math::gc_ttl(base->total, inet_peer_threshold, inet_peer_minttl, inet_peer_maxttl);
	struct inet_peer *gchead = nullptr;
	while (depth-- > 0) {
		struct inet_peer *p = *stack[depth];
		if (p == peer_avl_empty())
			continue;
		const u32 delta = static_cast<u32>(jiffies) - p->dtime;
		if (atomic_read(&p->refcnt) == 0 && delta >= static_cast<u32>(ttl) &&
		    atomic_cmpxchg(&p->refcnt, 0, -1) == 0) {
			p->gc_next = gchead;
			gchead = p;
		}
	}
	int cnt = 0;
	struct inet_peer **scratch[PEER_MAXDEPTH + 2];
	struct inet_peer *p;
	while ((p = gchead) != nullptr) {
		gchead = p->gc_next;
		cnt++;
		unlink_from_pool(p, base, scratch);
	}
	return cnt;
}

void inetpeer_gc_worker(struct work_struct *)
{
	LIST_HEAD(list);
	{
		LockGuard<lock_guard_ops::Spin, LockIrqMode::bh> g(gc_lock);
		list_replace_init(&gc_list, &list);
	}
	if (list_empty(&list))
		return;
	struct inet_peer *p;
	struct inet_peer *n;
	list_for_each_entry_safe(p, n, &list, gc_list) {
		cond_resched();
		if (p->avl_left != peer_avl_empty()) {
			list_add_tail(&p->avl_left->gc_list, &list);
			p->avl_left = peer_avl_empty();
		}
		if (p->avl_right != peer_avl_empty()) {
			list_add_tail(&p->avl_right->gc_list, &list);
			p->avl_right = peer_avl_empty();
		}
		// The walk reads n after p's children were appended.
		n = list_entry(p->gc_list.next, struct inet_peer, gc_list);
		if (atomic_read(&p->refcnt) == 0) {
			list_del(&p->gc_list);
			kmem_cache_free(peer_cachep, p);
		}
	}
	if (list_empty(&list))
		return;
	{
		LockGuard<lock_guard_ops::Spin, LockIrqMode::bh> g(gc_lock);
		list_splice(&list, &gc_list);
	}
	schedule_delayed_work(&gc_work, 60 * HZ);
}

void inetpeer_inval_rcu(struct rcu_head *head)
{
	struct inet_peer *p = container_of(head, struct inet_peer, gc_rcu);
	{
		LockGuard<lock_guard_ops::Spin, LockIrqMode::bh> g(gc_lock);
		list_add_tail(&p->gc_list, &gc_list);
	}
	schedule_delayed_work(&gc_work, 60 * HZ);
}

void ip_idents_hashrnd_init()
{
	if (__atomic_load_n(&ip_idents_hashrnd_done, __ATOMIC_ACQUIRE))
		return;
	LockGuard<lock_guard_ops::Spin, LockIrqMode::bh> g(ip_idents_hashrnd_lock);
	if (!ip_idents_hashrnd_done) {
		get_random_bytes(&ip_idents_hashrnd, sizeof(ip_idents_hashrnd));
		__atomic_store_n(&ip_idents_hashrnd_done, true, __ATOMIC_RELEASE);
	}
}

} // namespace

extern "C" {

struct inet_peer_base *net_ipv4_peers(struct net *net) { return net->ipv4_peers; }

void inet_peer_base_init(struct inet_peer_base *base)
{
	base->root = peer_avl_empty_rcu();
	seqlock_init(&base->lock);
	base->flush_seq = ~0U;
	base->total = 0;
}

void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
	struct inet_peer *root;
	{
		BaseWriteGuard g(base->lock);
		root = base->root;
		if (root != peer_avl_empty()) {
			base->root = peer_avl_empty_rcu();
			base->total = 0;
		}
	}
	if (root != peer_avl_empty())
		call_rcu(&root->gc_rcu, inetpeer_inval_rcu);
}

struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create)
{
	// A lock-free attempt first.
	rcu_read_lock();
	const unsigned int sequence = read_seqbegin(&base->lock);
	struct inet_peer *p = lookup_rcu(daddr, base);
	const int invalidated = read_seqretry(&base->lock, sequence);
	rcu_read_unlock();
	if (p)
		return p;
	if (!create && !invalidated)
		return nullptr;

	struct inet_peer **stack[PEER_MAXDEPTH + 2];
	int depth;
	bool gccnt_done = false;
	BaseWriteGuard g(base->lock);
	for (;;) {
		p = lookup_locked(daddr, stack, depth, base);
		if (p) {
			atomic_inc(&p->refcnt);
			return p;
		}
		if (gccnt_done)
			break;
		gccnt_done = true;
		if (!inet_peer_gc(base, stack, depth) || !create)
			break;
	}
	p = create ? static_cast<struct inet_peer *>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC)) : nullptr;
	if (p) {
		p->daddr = *daddr;
		atomic_set(&p->refcnt, 1);
		atomic_set(&p->rid, 0);
		p->metrics[INETPEER_METRICS_NEW] = ~0U;
		for (int i = 1; i < 15; i++)
			p->metrics[i] = 0;
		p->rate_tokens = 0;
		p->rate_last = jiffies - 60 * HZ;
		p->dtime = static_cast<u32>(jiffies);
		INIT_LIST_HEAD(&p->gc_list);
		p->avl_left = p->avl_right = peer_avl_empty_rcu();
		p->avl_height = 1;
		// Link where the lookup ended and rebalance the path.
		rcu_assign_pointer(*stack[depth - 1], p);
		peer_avl_rebalance(stack, depth - 1);
		base->total++;
	}
	return p;
}

void inet_putpeer(struct inet_peer *p)
{
	p->dtime = static_cast<u32>(jiffies);
	smp_mb__before_atomic();
	atomic_dec(&p->refcnt);
}

bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
	if (!peer)
		return true;
	return inetpeer_math::xrlim_allow(peer->rate_tokens, peer->rate_last, jiffies, timeout);
}

u32 ip_idents_reserve(u32 hash, int segs)
{
	struct ip_ident_bucket *bucket = ip_idents + hash % IP_IDENTS_SZ;
	const u32 old = READ_ONCE(bucket->stamp32);
	const u32 now = static_cast<u32>(jiffies);
	u32 delta = 0;
	u32 expected = old;
	if (old != now && __atomic_compare_exchange_n(&bucket->stamp32, &expected, now, false, __ATOMIC_SEQ_CST,
						      __ATOMIC_SEQ_CST))
		delta = inetpeer_math::ident_idle_delta(prandom_u32(), now - old);
	return static_cast<u32>(atomic_add_return(segs + static_cast<int>(delta), &bucket->id)) -
	       static_cast<u32>(segs);
}

void __ip_select_ident(struct iphdr *iph, int segs)
{
	ip_idents_hashrnd_init();
	const u32 hash = inetpeer_math::ident_hash(iph->daddr, iph->saddr, iph->protocol, ip_idents_hashrnd);
	const u32 id = ip_idents_reserve(hash, segs);
	iph->id = htons(static_cast<u16>(id));
}

void inet_initpeers(void)
{
	if (initpeers_done)
		return;
	initpeers_done = true;
	const unsigned long pages = totalram_pages;
	if (pages <= 2048)
		inet_peer_threshold >>= 4;
	else if (pages <= 4096)
		inet_peer_threshold >>= 2;
	else if (pages <= 8192)
		inet_peer_threshold >>= 1;
	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	INIT_DEFERRABLE_WORK(&gc_work, inetpeer_gc_worker);

	ip_idents = static_cast<struct ip_ident_bucket *>(
		kmalloc(IP_IDENTS_SZ * sizeof(struct ip_ident_bucket), GFP_KERNEL));
	if (!ip_idents)
		panic("IP: failed to allocate ip_idents\n");
	// Pseudo-random starting points suffice: the idle jumps of
	// ip_idents_reserve and the secret hash key make the sequences hard to
	// guess, and drawing 16 KiB through the entropy pool's hash would cost
	// the boot millions of instructions.
	prandom_bytes(ip_idents, IP_IDENTS_SZ * sizeof(struct ip_ident_bucket));
}

int ipv4_inetpeer_init(struct net *net)
{
	auto *bp = static_cast<struct inet_peer_base *>(kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL));
	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv4_peers = bp;
	return 0;
}

void ipv4_inetpeer_exit(struct net *net)
{
	struct inet_peer_base *bp = net->ipv4_peers;
	net->ipv4_peers = nullptr;
	if (!bp)
		return;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

} // extern "C"

namespace {

constinit struct pernet_operations inetpeer_net_ops = pernet_ops(ipv4_inetpeer_init, ipv4_inetpeer_exit);

int __init inetpeer_start(void)
{
	inet_initpeers();
	return register_pernet_subsys(&inetpeer_net_ops);
}
fs_initcall(inetpeer_start);

} // namespace
