// The forwarding trie: every IPv4 routing table keeps its routes in a
// level-compressed binary trie keyed by the destination in host order.
// Internal nodes index `bits` bits of the key from bit `pos` (bit 0 is the
// most significant); leaves hold the routes of one masked destination, one
// leaf info per prefix length, longest first.
//
// Writers hold RTNL and publish every pointer with release semantics after
// the record behind it is complete; lookups, dumps and the proc files read
// under RCU and take no lock. Replaced records are freed after a grace
// period.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/flow.h>
#include <varno/init.h>
#include <varno/inetdevice.h>
#include <varno/ip_fib.h>
#include <varno/route.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/fs.h>
#include <varno/net_namespace.h>

#include "fib_lookup.h"

using t_key = u32;
constexpr unsigned int KEYLENGTH = 32;

// The low bit of a node's parent word is its type.
constexpr unsigned long NODE_TYPE_MASK = 1;
constexpr unsigned long T_TNODE = 0;
constexpr unsigned long T_LEAF = 1;

struct rt_trie_node {
	unsigned long parent;
	t_key key;
	struct rcu_head rcu; // for the free after a grace period
};

struct leaf : rt_trie_node {
	struct hlist_head list; // leaf infos, longest prefix first
};

struct leaf_info {
	struct hlist_node hlist;
	int plen;
	u32 mask_plen; // host order
	struct list_head falh;
	struct rcu_head rcu;
};

struct tnode : rt_trie_node {
	unsigned char pos;  // first bit indexed
	unsigned char bits; // bits indexed; 2^bits child slots
	unsigned int full_children;  // children that are tnodes skipping no bits
	unsigned int empty_children; // empty slots
	struct tnode *tnode_free; // on the deferred-free list
	struct rt_trie_node *child[];
};

constexpr int MAX_WORK = 10;
constexpr unsigned int inflate_threshold = 50;
constexpr unsigned int halve_threshold = 25;
constexpr unsigned int inflate_threshold_root = 30;
constexpr unsigned int halve_threshold_root = 15;
// Bytes of replaced nodes after which a writer waits for a grace period,
// so bulk rebuilds do not pile up memory waiting to be freed.
constexpr size_t sync_pages = 128;

// The error a lookup returns for each route type, and the least scope its
// routes may have.
extern "C" constinit const struct fib_prop fib_props[RTN_MAX + 1] = {
	{0, RT_SCOPE_NOWHERE},               // RTN_UNSPEC
	{0, RT_SCOPE_UNIVERSE},              // RTN_UNICAST
	{0, RT_SCOPE_HOST},                  // RTN_LOCAL
	{0, RT_SCOPE_LINK},                  // RTN_BROADCAST
	{0, RT_SCOPE_LINK},                  // RTN_ANYCAST
	{0, RT_SCOPE_UNIVERSE},              // RTN_MULTICAST
	{-EINVAL, RT_SCOPE_UNIVERSE},        // RTN_BLACKHOLE
	{-EHOSTUNREACH, RT_SCOPE_UNIVERSE},  // RTN_UNREACHABLE
	{-EACCES, RT_SCOPE_UNIVERSE},        // RTN_PROHIBIT
	{-EAGAIN, RT_SCOPE_UNIVERSE},        // RTN_THROW
	{-EINVAL, RT_SCOPE_NOWHERE},         // RTN_NAT
	{-EINVAL, RT_SCOPE_NOWHERE},         // RTN_XRESOLVE
};

static constinit struct kmem_cache *fn_alias_kmem;
static constinit struct kmem_cache *trie_leaf_kmem;

// The deferred-free list; under RTNL.
static constinit struct tnode *tnode_free_head;
static constinit size_t tnode_free_size;

static inline unsigned long node_type(const struct rt_trie_node *n) { return n->parent & NODE_TYPE_MASK; }
static inline bool IS_TNODE(const struct rt_trie_node *n) { return !(n->parent & T_LEAF); }
static inline bool IS_LEAF(const struct rt_trie_node *n) { return n->parent & T_LEAF; }

static inline struct tnode *node_parent(const struct rt_trie_node *node)
{
	return reinterpret_cast<struct tnode *>(node->parent & ~NODE_TYPE_MASK);
}
static inline struct tnode *node_parent_rcu(const struct rt_trie_node *node)
{
	return reinterpret_cast<struct tnode *>(__atomic_load_n(&node->parent, __ATOMIC_ACQUIRE) & ~NODE_TYPE_MASK);
}
// Keeps the node's type bit.
static inline void node_set_parent(struct rt_trie_node *node, struct tnode *ptr)
{
	__atomic_store_n(&node->parent, reinterpret_cast<unsigned long>(ptr) | node_type(node), __ATOMIC_RELEASE);
}

template <typename T>
static inline void publish(T *&slot, T *value)
{
	__atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}

static inline unsigned int tnode_child_length(const struct tnode *tn) { return 1U << tn->bits; }

static inline struct rt_trie_node *tnode_get_child(const struct tnode *tn, unsigned int i)
{
	BUG_ON(i >= tnode_child_length(tn));
	return tn->child[i];
}
static inline struct rt_trie_node *tnode_get_child_rcu(const struct tnode *tn, unsigned int i)
{
	BUG_ON(i >= tnode_child_length(tn));
	return rcu_dereference(tn->child[i]);
}

static inline t_key mask_pfx(t_key k, unsigned int l)
{
	return l ? k & static_cast<t_key>(~0ULL << (KEYLENGTH - l)) : 0;
}

static inline t_key tkey_extract_bits(t_key a, unsigned int offset, unsigned int bits)
{
	if (offset >= KEYLENGTH || bits == 0)
		return 0;
	return static_cast<t_key>(a << offset) >> (KEYLENGTH - bits);
}

static inline bool tkey_sub_equals(t_key a, int offset, int bits, t_key b)
{
	if (bits == 0 || offset >= static_cast<int>(KEYLENGTH))
		return true;
	if (bits > static_cast<int>(KEYLENGTH))
		bits = KEYLENGTH;
	t_key diff = a ^ b;
	diff <<= offset;
	diff >>= KEYLENGTH - bits;
	return diff == 0;
}

static inline unsigned int tkey_mismatch(t_key a, unsigned int offset, t_key b)
{
	t_key diff = a ^ b;
	if (!diff)
		return 0;
	unsigned int i = offset;
	while (i < KEYLENGTH && !((diff << i) & 0x80000000U))
		i++;
	return i;
}

static void check_tnode(const struct tnode *tn)
{
	if (tn && tn->pos + tn->bits > KEYLENGTH)
		WARN(1, "fib_trie: tnode %p pos %d bits %d beyond the key\n", tn, tn->pos, tn->bits);
}

// A child that indexes exactly the bits after tn's.
static inline bool tnode_full(const struct tnode *tn, const struct rt_trie_node *n)
{
	return n && IS_TNODE(n) && static_cast<const struct tnode *>(n)->pos == tn->pos + tn->bits;
}

// ---------------------------------------------------------------- memory

static size_t tnode_size(unsigned int bits) { return sizeof(struct tnode) + (sizeof(struct rt_trie_node *) << bits); }

static struct tnode *tnode_new(t_key key, int pos, int bits)
{
	size_t size = tnode_size(bits);
	void *mem = size <= PAGE_SIZE ? kzalloc(size, GFP_KERNEL) : vzalloc(size);
	auto *tn = static_cast<struct tnode *>(mem);
	if (tn) {
		tn->parent = T_TNODE;
		tn->pos = static_cast<unsigned char>(pos);
		tn->bits = static_cast<unsigned char>(bits);
		tn->key = key;
		tn->full_children = 0;
		tn->empty_children = 1U << bits;
	}
	return tn;
}

static void tnode_free_now(struct tnode *tn)
{
	if (tnode_size(tn->bits) <= PAGE_SIZE)
		kfree(tn);
	else
		vfree(tn);
}

static void __leaf_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(trie_leaf_kmem, static_cast<struct leaf *>(container_of(head, struct rt_trie_node, rcu)));
}

static void free_leaf(struct leaf *l) { call_rcu(&l->rcu, __leaf_free_rcu); }

static void __leaf_info_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct leaf_info, rcu)); }

static void free_leaf_info(struct leaf_info *li) { call_rcu(&li->rcu, __leaf_info_free_rcu); }

static void __tnode_free_rcu(struct rcu_head *head)
{
	tnode_free_now(static_cast<struct tnode *>(container_of(head, struct rt_trie_node, rcu)));
}

static void tnode_free(struct rt_trie_node *n)
{
	if (IS_LEAF(n))
		free_leaf(static_cast<struct leaf *>(n));
	else
		call_rcu(&static_cast<struct tnode *>(n)->rcu, __tnode_free_rcu);
}

static void __alias_free_mem(struct rcu_head *head)
{
	kmem_cache_free(fn_alias_kmem, container_of(head, struct fib_alias, rcu));
}

static void alias_free_mem_rcu(struct fib_alias *fa) { call_rcu(&fa->rcu, __alias_free_mem); }

static void tnode_free_safe(struct tnode *tn)
{
	BUG_ON(IS_LEAF(tn));
	tn->tnode_free = tnode_free_head;
	tnode_free_head = tn;
	tnode_free_size += tnode_size(tn->bits);
}

static void tnode_free_flush()
{
	while (struct tnode *tn = tnode_free_head) {
		tnode_free_head = tn->tnode_free;
		tn->tnode_free = nullptr;
		tnode_free(tn);
	}
	if (tnode_free_size >= PAGE_SIZE * sync_pages) {
		tnode_free_size = 0;
		synchronize_rcu();
	}
}

// Frees a node that was never published, with the children placed in it.
static void tnode_clean_free(struct tnode *tn)
{
	for (unsigned int i = 0; i < tnode_child_length(tn); i++)
		if (struct rt_trie_node *c = tn->child[i])
			tnode_free(c);
	tnode_free(tn);
}

static struct leaf *leaf_new(t_key key)
{
	auto *l = static_cast<struct leaf *>(kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL));
	if (l) {
		l->parent = T_LEAF;
		l->key = key;
		INIT_HLIST_HEAD(&l->list);
	}
	return l;
}

static struct leaf_info *leaf_info_new(int plen)
{
	auto *li = static_cast<struct leaf_info *>(kmalloc(sizeof(struct leaf_info), GFP_KERNEL));
	if (li) {
		li->plen = plen;
		li->mask_plen = mask_pfx(~0U, plen);
		INIT_LIST_HEAD(&li->falh);
	}
	return li;
}

// ---------------------------------------------------------------- leaves

static struct leaf_info *find_leaf_info(struct leaf *l, int plen)
{
	struct leaf_info *li;
	hlist_for_each_entry_rcu(li, &l->list, hlist)
		if (li->plen == plen)
			return li;
	return nullptr;
}

static struct list_head *get_fa_head(struct leaf *l, int plen)
{
	struct leaf_info *li = find_leaf_info(l, plen);
	return li ? &li->falh : nullptr;
}

// Keeps the infos ordered longest prefix first.
static void insert_leaf_info(struct hlist_head *head, struct leaf_info *new_li)
{
	struct leaf_info *li = nullptr, *last = nullptr;
	if (hlist_empty(head)) {
		hlist_add_head_rcu(&new_li->hlist, head);
		return;
	}
	hlist_for_each_entry(li, head, hlist) {
		if (new_li->plen > li->plen)
			break;
		last = li;
	}
	if (last)
		hlist_add_behind_rcu(&new_li->hlist, &last->hlist);
	else
		hlist_add_before_rcu(&new_li->hlist, &li->hlist);
}

extern "C" struct fib_alias *fib_find_alias(struct list_head *fah, u8 tos, u32 prio)
{
	if (!fah)
		return nullptr;
	struct fib_alias *fa;
	list_for_each_entry(fa, fah, fa_list) {
		if (fa->fa_tos > tos)
			continue;
		if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
			return fa;
	}
	return nullptr;
}

static struct leaf *fib_find_node(struct trie *t, t_key key)
{
	int pos = 0;
	struct rt_trie_node *n = rcu_dereference(t->trie);
	while (n && IS_TNODE(n)) {
		auto *tn = static_cast<struct tnode *>(n);
		check_tnode(tn);
		if (!tkey_sub_equals(tn->key, pos, tn->pos - pos, key))
			break;
		pos = tn->pos + tn->bits;
		n = tnode_get_child_rcu(tn, tkey_extract_bits(key, tn->pos, tn->bits));
	}
	if (n && IS_LEAF(n) && n->key == key)
		return static_cast<struct leaf *>(n);
	return nullptr;
}

// ---------------------------------------------------------------- rebalancing

static void tnode_put_child_reorg(struct tnode *tn, unsigned int i, struct rt_trie_node *n, int wasfull)
{
	BUG_ON(i >= tnode_child_length(tn));
	struct rt_trie_node *chi = tn->child[i];
	if (!n && chi)
		tn->empty_children++;
	else if (n && !chi)
		tn->empty_children--;
	if (wasfull == -1)
		wasfull = tnode_full(tn, chi);
	bool isfull = tnode_full(tn, n);
	if (wasfull && !isfull)
		tn->full_children--;
	else if (!wasfull && isfull)
		tn->full_children++;
	if (n)
		node_set_parent(n, tn);
	publish(tn->child[i], n);
}

static inline void put_child(struct tnode *tn, unsigned int i, struct rt_trie_node *n)
{
	tnode_put_child_reorg(tn, i, n, -1);
}

static struct rt_trie_node *resize(struct trie *t, struct tnode *tn);

static struct tnode *inflate(struct trie *t, struct tnode *oldtnode)
{
	unsigned int olen = tnode_child_length(oldtnode);
	struct tnode *tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits + 1);
	if (!tn)
		return static_cast<struct tnode *>(ERR_PTR(-ENOMEM));

	// Allocate every pair of halves first so that failing leaves the old
	// node untouched.
	for (unsigned int i = 0; i < olen; i++) {
		struct rt_trie_node *c = tnode_get_child(oldtnode, i);
		if (!c || !IS_TNODE(c))
			continue;
		auto *inode = static_cast<struct tnode *>(c);
		if (inode->pos != oldtnode->pos + oldtnode->bits || inode->bits <= 1)
			continue;
		t_key m = 0x80000000U >> inode->pos;
		struct tnode *left = tnode_new(inode->key & ~m, inode->pos + 1, inode->bits - 1);
		if (!left)
			goto nomem;
		struct tnode *right = tnode_new(inode->key | m, inode->pos + 1, inode->bits - 1);
		if (!right) {
			tnode_free_now(left);
			goto nomem;
		}
		put_child(tn, 2 * i, left);
		put_child(tn, 2 * i + 1, right);
	}

	for (unsigned int i = 0; i < olen; i++) {
		struct rt_trie_node *node = tnode_get_child(oldtnode, i);
		if (!node)
			continue;
		if (IS_LEAF(node) || static_cast<struct tnode *>(node)->pos > tn->pos + tn->bits - 1) {
			put_child(tn, tkey_extract_bits(node->key, oldtnode->pos, oldtnode->bits + 1), node);
			continue;
		}
		auto *inode = static_cast<struct tnode *>(node);
		if (inode->bits == 1) {
			put_child(tn, 2 * i, inode->child[0]);
			put_child(tn, 2 * i + 1, inode->child[1]);
			tnode_free_safe(inode);
			continue;
		}
		auto *left = static_cast<struct tnode *>(tnode_get_child(tn, 2 * i));
		put_child(tn, 2 * i, nullptr);
		BUG_ON(!left);
		auto *right = static_cast<struct tnode *>(tnode_get_child(tn, 2 * i + 1));
		put_child(tn, 2 * i + 1, nullptr);
		BUG_ON(!right);
		unsigned int size = tnode_child_length(left);
		for (unsigned int j = 0; j < size; j++) {
			put_child(left, j, inode->child[j]);
			put_child(right, j, inode->child[j + size]);
		}
		put_child(tn, 2 * i, resize(t, left));
		put_child(tn, 2 * i + 1, resize(t, right));
		tnode_free_safe(inode);
	}
	tnode_free_safe(oldtnode);
	return tn;
nomem:
	tnode_clean_free(tn);
	return static_cast<struct tnode *>(ERR_PTR(-ENOMEM));
}

static struct tnode *halve(struct trie *t, struct tnode *oldtnode)
{
	unsigned int olen = tnode_child_length(oldtnode);
	struct tnode *tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits - 1);
	if (!tn)
		return static_cast<struct tnode *>(ERR_PTR(-ENOMEM));

	for (unsigned int i = 0; i < olen; i += 2) {
		struct rt_trie_node *left = tnode_get_child(oldtnode, i);
		struct rt_trie_node *right = tnode_get_child(oldtnode, i + 1);
		if (left && right) {
			struct tnode *newn = tnode_new(left->key, tn->pos + tn->bits, 1);
			if (!newn) {
				tnode_clean_free(tn);
				return static_cast<struct tnode *>(ERR_PTR(-ENOMEM));
			}
			put_child(tn, i / 2, newn);
		}
	}

	for (unsigned int i = 0; i < olen; i += 2) {
		struct rt_trie_node *left = tnode_get_child(oldtnode, i);
		struct rt_trie_node *right = tnode_get_child(oldtnode, i + 1);
		if (!left) {
			put_child(tn, i / 2, right);
			continue;
		}
		if (!right) {
			put_child(tn, i / 2, left);
			continue;
		}
		auto *bin = static_cast<struct tnode *>(tnode_get_child(tn, i / 2));
		put_child(tn, i / 2, nullptr);
		put_child(bin, 0, left);
		put_child(bin, 1, right);
		put_child(tn, i / 2, resize(t, bin));
	}
	tnode_free_safe(oldtnode);
	return tn;
}

static struct rt_trie_node *resize(struct trie *t, struct tnode *tn)
{
	if (!tn)
		return nullptr;
	if (tn->empty_children == tnode_child_length(tn)) {
		tnode_free_safe(tn);
		return nullptr;
	}
	if (tn->empty_children != tnode_child_length(tn) - 1) {
		bool root = !node_parent(tn);
		unsigned int inflate_use = root ? inflate_threshold_root : inflate_threshold;
		unsigned int halve_use = root ? halve_threshold_root : halve_threshold;

		int max_work = MAX_WORK;
		while (tn->full_children > 0 && max_work-- > 0 &&
		       50 * (tn->full_children + tnode_child_length(tn) - tn->empty_children) >=
			       inflate_use * tnode_child_length(tn)) {
			struct tnode *old = tn;
			tn = inflate(t, tn);
			if (IS_ERR(tn)) {
				tn = old;
				t->stats.resize_node_skipped++;
				break;
			}
		}
		check_tnode(tn);
		// A node with a full child is not halved in the same call.
		if (max_work != MAX_WORK)
			return tn;

		max_work = MAX_WORK;
		while (tn->bits > 1 && max_work-- > 0 &&
		       100 * (tnode_child_length(tn) - tn->empty_children) < halve_use * tnode_child_length(tn)) {
			struct tnode *old = tn;
			tn = halve(t, tn);
			if (IS_ERR(tn)) {
				tn = old;
				t->stats.resize_node_skipped++;
				break;
			}
		}
	}
	// One child left: the node collapses into it.
	if (tn->empty_children == tnode_child_length(tn) - 1) {
		for (unsigned int i = 0; i < tnode_child_length(tn); i++) {
			struct rt_trie_node *n = tn->child[i];
			if (!n)
				continue;
			node_set_parent(n, nullptr);
			tnode_free_safe(tn);
			return n;
		}
	}
	return tn;
}

static void trie_rebalance(struct trie *t, struct tnode *tn)
{
	while (struct tnode *tp = node_parent(tn)) {
		unsigned int cindex = tkey_extract_bits(tn->key, tp->pos, tp->bits);
		int wasfull = tnode_full(tp, tnode_get_child(tp, cindex));
		struct rt_trie_node *n = resize(t, tn);
		tnode_put_child_reorg(tp, cindex, n, wasfull);
		tnode_free_flush();
		tn = tp;
	}
	struct rt_trie_node *root = resize(t, tn);
	publish(t->trie, root);
	tnode_free_flush();
}

// Adds the leaf info for (key, plen), and the leaf when needed; returns
// its alias list.
static struct list_head *fib_insert_node(struct trie *t, t_key key, int plen)
{
	int pos = 0;
	struct tnode *tp = nullptr;
	struct rt_trie_node *n = t->trie;

	while (n && IS_TNODE(n)) {
		auto *tn = static_cast<struct tnode *>(n);
		check_tnode(tn);
		if (!tkey_sub_equals(tn->key, pos, tn->pos - pos, key))
			break;
		tp = tn;
		pos = tn->pos + tn->bits;
		n = tnode_get_child(tn, tkey_extract_bits(key, tn->pos, tn->bits));
		BUG_ON(n && node_parent(n) != tn);
	}

	if (n && IS_LEAF(n) && n->key == key) {
		struct leaf_info *li = leaf_info_new(plen);
		if (!li)
			return nullptr;
		insert_leaf_info(&static_cast<struct leaf *>(n)->list, li);
		return &li->falh;
	}

	struct leaf *l = leaf_new(key);
	if (!l)
		return nullptr;
	struct leaf_info *li = leaf_info_new(plen);
	if (!li) {
		kmem_cache_free(trie_leaf_kmem, l);
		return nullptr;
	}
	insert_leaf_info(&l->list, li);

	if (t->trie && !n) {
		put_child(tp, tkey_extract_bits(key, tp->pos, tp->bits), l);
	} else {
		pos = tp ? tp->pos + tp->bits : 0;
		struct tnode *tn;
		unsigned int newpos;
		if (n) {
			newpos = tkey_mismatch(key, pos, n->key);
			tn = tnode_new(n->key, newpos, 1);
		} else {
			newpos = 0;
			tn = tnode_new(key, newpos, 1);
		}
		if (!tn) {
			kfree(li);
			kmem_cache_free(trie_leaf_kmem, l);
			return nullptr;
		}
		node_set_parent(tn, tp);
		unsigned int missbit = tkey_extract_bits(key, newpos, 1);
		put_child(tn, missbit, l);
		put_child(tn, 1 - missbit, n);
		if (tp) {
			put_child(tp, tkey_extract_bits(key, tp->pos, tp->bits), tn);
		} else {
			publish(t->trie, static_cast<struct rt_trie_node *>(tn));
			tp = tn;
		}
	}
	if (tp && tp->pos + tp->bits > 32)
		pr_warn("fib_trie tp=%p pos=%d, bits=%d, key=%0x plen=%d\n", tp, tp->pos, tp->bits, key, plen);
	trie_rebalance(t, tp);
	return &li->falh;
}

static void trie_leaf_remove(struct trie *t, struct leaf *l)
{
	if (struct tnode *tp = node_parent(l)) {
		put_child(tp, tkey_extract_bits(l->key, tp->pos, tp->bits), nullptr);
		trie_rebalance(t, tp);
	} else {
		publish(t->trie, static_cast<struct rt_trie_node *>(nullptr));
	}
	free_leaf(l);
}

// ---------------------------------------------------------------- insert, delete

// The key of a route request: false when the prefix is longer than 32 bits
// or the destination has bits beyond it.
static bool fib_config_key(const struct fib_config *cfg, t_key *key)
{
	const int plen = cfg->fc_dst_len;
	if (plen > 32)
		return false;
	*key = ntohl(cfg->fc_dst);
	return !(*key & ~ntohl(inet_make_mask(plen)));
}

extern "C" int fib_table_insert(struct fib_table *tb, struct fib_config *cfg)
{
	struct trie *t = &tb->tb_data;
	const int plen = cfg->fc_dst_len;
	const u8 tos = cfg->fc_tos;
	t_key key;
	if (!fib_config_key(cfg, &key))
		return -EINVAL;

	struct fib_info *fi = fib_create_info(cfg);
	if (IS_ERR(fi))
		return static_cast<int>(PTR_ERR(fi));
	FibInfoRef fi_ref(fi);

	struct list_head *fa_head = nullptr;
	struct fib_alias *fa = nullptr;
	// The alias the new one goes in front of; none: the list end.
	struct fib_alias *before = nullptr;
	if (struct leaf *l = fib_find_node(t, key)) {
		fa_head = get_fa_head(l, plen);
		fa = fib_find_alias(fa_head, tos, fi->fib_priority);
	}
	before = fa;

	if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
		if (cfg->fc_nlflags & NLM_F_EXCL)
			return -EEXIST;
		struct fib_alias *fa_first = fa, *fa_match = nullptr, *after = nullptr;
		for (struct list_head *p = &fa->fa_list; p != fa_head; p = p->next) {
			struct fib_alias *g = list_entry(p, struct fib_alias, fa_list);
			if (g->fa_tos != tos || g->fa_info->fib_priority != fi->fib_priority) {
				after = g;
				break;
			}
			if (g->fa_type == cfg->fc_type && g->fa_info == fi) {
				fa_match = g;
				break;
			}
		}
		if (cfg->fc_nlflags & NLM_F_REPLACE) {
			// Replacing a route by itself changes nothing.
			if (fa_match)
				return fa_first == fa_match ? 0 : -EEXIST;
			auto *new_fa = static_cast<struct fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
			if (!new_fa)
				return -ENOBUFS;
			fi_ref.release();
			struct fib_info *fi_drop = fa_first->fa_info;
			u8 state = fa_first->fa_state;
			new_fa->fa_tos = fa_first->fa_tos;
			new_fa->fa_info = fi;
			new_fa->fa_type = cfg->fc_type;
			new_fa->fa_state = state & ~FA_S_ACCESSED;
			list_replace_rcu(&fa_first->fa_list, &new_fa->fa_list);
			alias_free_mem_rcu(fa_first);
			fib_release_info(fi_drop);
			if (state & FA_S_ACCESSED)
				rt_cache_flush(cfg->fc_nlinfo.nl_net);
			rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo, NLM_F_REPLACE);
			return 0;
		}
		if (fa_match)
			return -EEXIST;
		if (cfg->fc_nlflags & NLM_F_APPEND) {
			// The end of the group; an exact match would have stopped
			// the scan above, so `after` is the first alias past it.
			before = after;
		} else {
			before = fa_first;
		}
	}

	if (!(cfg->fc_nlflags & NLM_F_CREATE))
		return -ENOENT;
	auto *new_fa = static_cast<struct fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
	if (!new_fa)
		return -ENOBUFS;
	new_fa->fa_info = fi;
	new_fa->fa_tos = tos;
	new_fa->fa_type = cfg->fc_type;
	new_fa->fa_state = 0;
	if (!fa_head) {
		fa_head = fib_insert_node(t, key, plen);
		if (!fa_head) {
			kmem_cache_free(fn_alias_kmem, new_fa);
			return -ENOMEM;
		}
	}
	fi_ref.release();
	if (!plen)
		tb->tb_num_default++;
	list_add_tail_rcu(&new_fa->fa_list, before ? &before->fa_list : fa_head);
	rt_cache_flush(cfg->fc_nlinfo.nl_net);
	rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
	return 0;
}

extern "C" int fib_table_delete(struct fib_table *tb, struct fib_config *cfg)
{
	struct trie *t = &tb->tb_data;
	const int plen = cfg->fc_dst_len;
	const u8 tos = cfg->fc_tos;
	t_key key;
	if (!fib_config_key(cfg, &key))
		return -EINVAL;

	struct leaf *l = fib_find_node(t, key);
	if (!l)
		return -ESRCH;
	struct leaf_info *li = find_leaf_info(l, plen);
	if (!li)
		return -ESRCH;
	struct list_head *fa_head = &li->falh;
	struct fib_alias *fa = fib_find_alias(fa_head, tos, 0);
	if (!fa)
		return -ESRCH;

	struct fib_alias *victim = nullptr;
	for (struct list_head *p = &fa->fa_list; p != fa_head; p = p->next) {
		struct fib_alias *g = list_entry(p, struct fib_alias, fa_list);
		struct fib_info *fi = g->fa_info;
		if (g->fa_tos != tos)
			break;
		if ((!cfg->fc_type || g->fa_type == cfg->fc_type) &&
		    (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
		    (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
		    (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(cfg, fi) == 0) {
			victim = g;
			break;
		}
	}
	if (!victim)
		return -ESRCH;

	rtmsg_fib(RTM_DELROUTE, htonl(key), victim, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
	list_del_rcu(&victim->fa_list);
	if (!plen)
		tb->tb_num_default--;
	if (list_empty(fa_head)) {
		hlist_del_rcu(&li->hlist);
		free_leaf_info(li);
	}
	if (hlist_empty(&l->list))
		trie_leaf_remove(t, l);
	if (victim->fa_state & FA_S_ACCESSED)
		rt_cache_flush(cfg->fc_nlinfo.nl_net);
	fib_release_info(victim->fa_info);
	alias_free_mem_rcu(victim);
	return 0;
}

// ---------------------------------------------------------------- walks

// The next leaf after child c of p (from the first slot when c is none),
// climbing as nodes are exhausted; leaves come in ascending key order.
static struct leaf *leaf_walk_rcu(struct tnode *p, struct rt_trie_node *c)
{
	do {
		unsigned int idx = c ? tkey_extract_bits(c->key, p->pos, p->bits) + 1 : 0;
		while (idx < tnode_child_length(p)) {
			c = tnode_get_child_rcu(p, idx++);
			if (!c)
				continue;
			if (IS_LEAF(c))
				return static_cast<struct leaf *>(c);
			p = static_cast<struct tnode *>(c);
			idx = 0;
		}
		c = p;
	} while ((p = node_parent_rcu(c)) != nullptr);
	return nullptr;
}

static struct leaf *trie_firstleaf(struct trie *t)
{
	struct rt_trie_node *n = rcu_dereference(t->trie);
	if (!n)
		return nullptr;
	if (IS_LEAF(n))
		return static_cast<struct leaf *>(n);
	return leaf_walk_rcu(static_cast<struct tnode *>(n), nullptr);
}

static struct leaf *trie_nextleaf(struct leaf *l)
{
	struct tnode *p = node_parent_rcu(l);
	if (!p)
		return nullptr;
	return leaf_walk_rcu(p, l);
}

static struct leaf *trie_leafindex(struct trie *t, long index)
{
	struct leaf *l = trie_firstleaf(t);
	while (l && index-- > 0)
		l = trie_nextleaf(l);
	return l;
}

static int trie_flush_list(struct fib_table *tb, struct list_head *head, int plen)
{
	int found = 0;
	struct fib_alias *fa, *fa_node;
	list_for_each_entry_safe(fa, fa_node, head, fa_list) {
		struct fib_info *fi = fa->fa_info;
		if (fi && (fi->fib_flags & RTNH_F_DEAD)) {
			list_del_rcu(&fa->fa_list);
			if (!plen)
				tb->tb_num_default--;
			fib_release_info(fi);
			alias_free_mem_rcu(fa);
			found++;
		}
	}
	return found;
}

static int trie_flush_leaf(struct fib_table *tb, struct leaf *l)
{
	int found = 0;
	struct leaf_info *li;
	struct hlist_node *tmp;
	hlist_for_each_entry_safe(li, tmp, &l->list, hlist) {
		found += trie_flush_list(tb, &li->falh, li->plen);
		if (list_empty(&li->falh)) {
			hlist_del_rcu(&li->hlist);
			free_leaf_info(li);
		}
	}
	return found;
}

extern "C" int fib_table_flush(struct fib_table *tb)
{
	struct trie *t = &tb->tb_data;
	struct leaf *ll = nullptr;
	int found = 0;
	// An emptied leaf is removed only once the walk has left it.
	for (struct leaf *l = trie_firstleaf(t); l; l = trie_nextleaf(l)) {
		found += trie_flush_leaf(tb, l);
		if (ll && hlist_empty(&ll->list))
			trie_leaf_remove(t, ll);
		ll = l;
	}
	if (ll && hlist_empty(&ll->list))
		trie_leaf_remove(t, ll);
	pr_debug("trie_flush found=%d\n", found);
	return found;
}

// ---------------------------------------------------------------- lookup

extern "C" void fib_alias_accessed(struct fib_alias *fa)
{
	if (!(fa->fa_state & FA_S_ACCESSED))
		fa->fa_state |= FA_S_ACCESSED;
}

static int check_leaf(struct fib_table *tb, struct trie *t, struct leaf *l, t_key key, const struct flowi4 *flp,
		      struct fib_result *res, int fib_flags)
{
	struct leaf_info *li;
	hlist_for_each_entry_rcu(li, &l->list, hlist) {
		if (l->key != (key & li->mask_plen))
			continue;
		struct fib_alias *fa;
		list_for_each_entry_rcu(fa, &li->falh, fa_list) {
			struct fib_info *fi = fa->fa_info;
			if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
				continue;
			if (fi->fib_dead)
				continue;
			if (fi->fib_scope < flp->flowi4_scope)
				continue;
			fib_alias_accessed(fa);
			if (int err = fib_props[fa->fa_type].error) {
				t->stats.semantic_match_passed++;
				return err;
			}
			if (fi->fib_flags & RTNH_F_DEAD)
				continue;
			for (int nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
				const struct fib_nh *nh = &fi->fib_nh[nhsel];
				if (nh->nh_flags & RTNH_F_DEAD)
					continue;
				if (flp->flowi4_oif && flp->flowi4_oif != nh->nh_oif)
					continue;
				t->stats.semantic_match_passed++;
				res->prefixlen = static_cast<unsigned char>(li->plen);
				res->nh_sel = static_cast<unsigned char>(nhsel);
				res->type = fa->fa_type;
				res->scope = fi->fib_scope;
				res->fi = fi;
				res->table = tb;
				res->fa_head = &li->falh;
				if (!(fib_flags & FIB_LOOKUP_NOREF))
					atomic_inc(&fi->fib_clntref);
				return 0;
			}
		}
		t->stats.semantic_match_miss++;
	}
	return 1;
}

extern "C" int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res,
				int fib_flags)
{
	struct trie *t = &tb->tb_data;
	t_key key = ntohl(flp->daddr);

	struct rt_trie_node *n = rcu_dereference(t->trie);
	if (!n)
		return 1;
	t->stats.gets++;
	if (IS_LEAF(n))
		return check_leaf(tb, t, static_cast<struct leaf *>(n), key, flp, res, fib_flags);

	auto *pn = static_cast<struct tnode *>(n);
	unsigned int chopped_off = 0;
	t_key cindex = 0;
	int current_prefix_length = KEYLENGTH;

	for (;;) {
		int pos = pn->pos;
		int bits = pn->bits;
		if (!chopped_off)
			cindex = tkey_extract_bits(mask_pfx(key, current_prefix_length), pos, bits);
		n = tnode_get_child_rcu(pn, cindex);
		if (!n) {
			t->stats.null_node_hit++;
			goto backtrace;
		}
		if (IS_LEAF(n)) {
			int ret = check_leaf(tb, t, static_cast<struct leaf *>(n), key, flp, res, fib_flags);
			if (ret > 0)
				goto backtrace;
			return ret;
		}
		{
			auto *cn = static_cast<struct tnode *>(n);
			if (current_prefix_length < pos + bits) {
				if (tkey_extract_bits(cn->key, current_prefix_length, cn->pos - current_prefix_length) ||
				    !rcu_dereference(cn->child[0]))
					goto backtrace;
			}
			t_key pref_mismatch = mask_pfx(cn->key ^ key, cn->pos);
			if (pref_mismatch) {
				int mp = 31 - (31 - __builtin_clz(pref_mismatch));
				if (tkey_extract_bits(cn->key, mp, cn->pos - mp) != 0)
					goto backtrace;
				if (current_prefix_length >= cn->pos)
					current_prefix_length = mp;
			}
			pn = cn;
			chopped_off = 0;
			continue;
		}
backtrace:
		for (;;) {
			chopped_off++;
			// Zero bits do not change the index.
			while (chopped_off <= pn->bits && !(cindex & (1U << (chopped_off - 1))))
				chopped_off++;
			if (current_prefix_length > static_cast<int>(pn->pos + pn->bits - chopped_off))
				current_prefix_length = pn->pos + pn->bits - chopped_off;
			if (chopped_off <= pn->bits) {
				cindex &= ~(1U << (chopped_off - 1));
				break;
			}
			struct tnode *parent = node_parent_rcu(pn);
			if (!parent)
				return 1;
			cindex = tkey_extract_bits(pn->key, parent->pos, parent->bits);
			pn = parent;
			chopped_off = 0;
			t->stats.backtrack++;
		}
	}
}

struct leaf *fib_trie_first_leaf(struct trie *t) { return trie_firstleaf(t); }
struct leaf *fib_trie_next_leaf(struct leaf *l) { return trie_nextleaf(l); }
struct leaf *fib_trie_find_leaf(struct trie *t, u32 key) { return fib_find_node(t, key); }
u32 fib_leaf_key(const struct leaf *l) { return l->key; }

void fib_leaf_for_each_route(struct leaf *l, void (*fn)(void *arg, int plen, struct fib_alias *fa), void *arg)
{
	struct leaf_info *li;
	hlist_for_each_entry_rcu(li, &l->list, hlist) {
		struct fib_alias *fa;
		list_for_each_entry_rcu(fa, &li->falh, fa_list)
			fn(arg, li->plen, fa);
	}
}

// ---------------------------------------------------------------- dump

static int fn_trie_dump_fa(t_key key, int plen, struct list_head *fah, struct fib_table *tb, struct sk_buff *skb,
			   struct netlink_callback *cb)
{
	long s_i = cb->args[5], i = 0;
	struct fib_alias *fa;
	list_for_each_entry_rcu(fa, fah, fa_list) {
		if (i < s_i) {
			i++;
			continue;
		}
		if (fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, tb->tb_id,
				  fa->fa_type, htonl(key), plen, fa->fa_tos, fa->fa_info, NLM_F_MULTI) < 0) {
			cb->args[5] = i;
			return -1;
		}
		i++;
	}
	cb->args[5] = i;
	return static_cast<int>(skb->len);
}

static int fn_trie_dump_leaf(struct leaf *l, struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb)
{
	long s_i = cb->args[4], i = 0;
	struct leaf_info *li;
	hlist_for_each_entry_rcu(li, &l->list, hlist) {
		if (i < s_i) {
			i++;
			continue;
		}
		if (i > s_i)
			cb->args[5] = 0;
		if (list_empty(&li->falh))
			continue;
		if (fn_trie_dump_fa(l->key, li->plen, &li->falh, tb, skb, cb) < 0) {
			cb->args[4] = i;
			return -1;
		}
		i++;
	}
	cb->args[4] = i;
	return static_cast<int>(skb->len);
}

extern "C" int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct trie *t = &tb->tb_data;
	t_key key = static_cast<t_key>(cb->args[2]);
	long count = cb->args[3];

	RcuReadGuard rcu;
	struct leaf *l;
	if (count == 0) {
		l = trie_firstleaf(t);
	} else {
		// The leaf we stopped in may be gone; then go by position, from
		// the first route of the leaf that took its place.
		l = fib_find_node(t, key);
		if (!l) {
			l = trie_leafindex(t, count);
			cb->args[4] = 0;
			cb->args[5] = 0;
		}
	}
	while (l) {
		cb->args[2] = l->key;
		if (fn_trie_dump_leaf(l, tb, skb, cb) < 0) {
			cb->args[3] = count;
			return -1;
		}
		++count;
		l = trie_nextleaf(l);
		cb->args[4] = 0;
		cb->args[5] = 0;
	}
	cb->args[3] = count;
	return static_cast<int>(skb->len);
}

// ---------------------------------------------------------------- tables

extern "C" struct fib_table *fib_trie_table(u32 id)
{
	auto *tb = static_cast<struct fib_table *>(kzalloc(sizeof(struct fib_table), GFP_KERNEL));
	if (!tb)
		return nullptr;
	tb->tb_id = id;
	tb->tb_default = -1;
	tb->tb_num_default = 0;
	return tb;
}

extern "C" void fib_free_table(struct fib_table *tb) { kfree(tb); }

extern "C" void __init fib_trie_init(void)
{
	fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0, SLAB_PANIC, nullptr);
	size_t leaf_size = sizeof(struct leaf) > sizeof(struct leaf_info) ? sizeof(struct leaf) : sizeof(struct leaf_info);
	trie_leaf_kmem = kmem_cache_create("ip_fib_trie", leaf_size, 0, SLAB_PANIC, nullptr);
}

// ---------------------------------------------------------------- test hooks

#ifdef VARNO_HOST_TEST
// The shape checks a test runs after every change: parent links, child
// counts, the key prefixes nodes promise, and leaf-info order.
static bool check_node(const struct rt_trie_node *n, const struct tnode *parent, int *leaves)
{
	if (node_parent(n) != parent)
		return false;
	if (IS_LEAF(n)) {
		const auto *l = static_cast<const struct leaf *>(n);
		int last = 33;
		struct leaf_info *li;
		hlist_for_each_entry(li, &l->list, hlist) {
			if (li->plen >= last || list_empty(&li->falh))
				return false;
			last = li->plen;
		}
		++*leaves;
		return last != 33;
	}
	const auto *tn = static_cast<const struct tnode *>(n);
	if (tn->pos + tn->bits > 32 || tn->bits == 0)
		return false;
	unsigned int empty = 0, full = 0, present = 0;
	for (unsigned int i = 0; i < tnode_child_length(tn); i++) {
		const struct rt_trie_node *c = tn->child[i];
		if (!c) {
			empty++;
			continue;
		}
		present++;
		if (tnode_full(tn, c))
			full++;
		// Everything under slot i shares the node's prefix and index i.
		if (mask_pfx(c->key ^ tn->key, tn->pos) || tkey_extract_bits(c->key, tn->pos, tn->bits) != i)
			return false;
		if (!IS_LEAF(c) && static_cast<const struct tnode *>(c)->pos < tn->pos + tn->bits)
			return false;
		if (!check_node(c, tn, leaves))
			return false;
	}
	return empty == tn->empty_children && full == tn->full_children && present >= 2;
}

extern "C" bool fib_trie_check(struct fib_table *tb, int *leaves)
{
	*leaves = 0;
	const struct rt_trie_node *root = tb->tb_data.trie;
	return !root || check_node(root, nullptr, leaves);
}

extern "C" bool fib_trie_root_shape(struct fib_table *tb, int *pos, int *bits)
{
	const struct rt_trie_node *n = tb->tb_data.trie;
	if (!n || IS_LEAF(n))
		return false;
	*pos = static_cast<const struct tnode *>(n)->pos;
	*bits = static_cast<const struct tnode *>(n)->bits;
	return true;
}
#endif

// ---------------------------------------------------------------- node walk for the proc files

// The first node of the table: the root. An internal root starts the walk
// at its first slot, one level down; a leaf root is all there is.
struct rt_trie_node *fib_trie_get_first(struct fib_trie_iter *iter, struct trie *t)
{
	struct rt_trie_node *n = rcu_dereference(t->trie);
	if (!n)
		return nullptr;
	if (IS_TNODE(n)) {
		iter->tnode = static_cast<struct tnode *>(n);
		iter->index = 0;
		iter->depth = 1;
	} else {
		iter->tnode = nullptr;
		iter->index = 0;
		iter->depth = 0;
	}
	return n;
}

// The next node in pre-order, children by index; none at the table's end.
struct rt_trie_node *fib_trie_get_next(struct fib_trie_iter *iter)
{
	struct tnode *tn = iter->tnode;
	if (!tn)
		return nullptr;
	unsigned int cindex = iter->index;
	for (;;) {
		while (cindex < tnode_child_length(tn)) {
			struct rt_trie_node *n = tnode_get_child_rcu(tn, cindex);
			if (n) {
				if (IS_LEAF(n)) {
					iter->tnode = tn;
					iter->index = cindex + 1;
				} else {
					iter->tnode = static_cast<struct tnode *>(n);
					iter->index = 0;
					++iter->depth;
				}
				return n;
			}
			++cindex;
		}
		struct tnode *p = node_parent_rcu(tn);
		if (!p)
			break;
		cindex = tkey_extract_bits(tn->key, p->pos, p->bits) + 1;
		tn = p;
		--iter->depth;
	}
	return nullptr;
}

void fib_trie_node_describe(const struct rt_trie_node *n, struct fib_trie_node_view *view)
{
	view->is_leaf = IS_LEAF(n);
	view->is_root = node_parent_rcu(n) == nullptr;
	view->key = n->key;
	view->leaf = nullptr;
	view->pos = view->bits = 0;
	view->full_children = view->empty_children = 0;
	if (view->is_leaf) {
		view->leaf = static_cast<struct leaf *>(const_cast<struct rt_trie_node *>(n));
		return;
	}
	auto *tn = static_cast<const struct tnode *>(n);
	view->pos = tn->pos;
	view->bits = tn->bits;
	view->full_children = tn->full_children;
	view->empty_children = tn->empty_children;
}

void trie_collect_stats(struct trie *t, struct trie_stat *s)
{
	memset(s, 0, sizeof(*s));
	struct fib_trie_iter iter = {};
	for (struct rt_trie_node *n = fib_trie_get_first(&iter, t); n; n = fib_trie_get_next(&iter)) {
		if (IS_LEAF(n)) {
			auto *l = static_cast<struct leaf *>(n);
			s->leaves++;
			s->totdepth += iter.depth;
			if (iter.depth > s->maxdepth)
				s->maxdepth = iter.depth;
			struct leaf_info *li;
			hlist_for_each_entry_rcu(li, &l->list, hlist)
				++s->prefixes;
		} else {
			auto *tn = static_cast<const struct tnode *>(n);
			s->tnodes++;
			if (tn->bits < TRIE_STAT_MAX_BITS)
				s->nodesizes[tn->bits]++;
			for (unsigned int i = 0; i < tnode_child_length(tn); i++)
				if (!tn->child[i])
					s->nullpointers++;
		}
	}
}

void fib_trie_record_sizes(size_t *leaf_size, size_t *leaf_info_size, size_t *tnode_size)
{
	*leaf_size = sizeof(struct leaf);
	*leaf_info_size = sizeof(struct leaf_info);
	*tnode_size = sizeof(struct tnode);
}
