// The IPv6 routing tree: tables of radix trees keyed by destination
// prefix, whose nodes may hang a second tree keyed by source prefix;
// insertion with its ordering and multipath rules, deletion with repair of
// the tree, longest-prefix lookup with backtracking, exact location, and
// the resumable walker with the cleaners built on it.
//
// Lock order: a table's tb6_lock (bottom halves off), then
// fib6_walker_lock. Every tree change runs under the table's write lock;
// allocations there are atomic.
#include <varno/addrconf.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/netns_ipv6.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/jiffies.h>
#include <varno/ndisc.h>
#include <varno/neighbour.h>
#include <uapi/varno/neighbour.h>
#include <varno/proc_net_file.h>
#include <varno/seq_file.h>
#include <varno/rculist.h>
#include <varno/slab.h>

static struct kmem_cache *fib6_node_kmem;

// Active walkers, so that tree changes can move them.
static DEFINE_RWLOCK(fib6_walker_lock);
static LIST_HEAD(fib6_walkers);

// The serial-number source: 1 to 0x7fffffff, changed under the table locks.
static constinit u32 rt_sernum = 0;

extern "C" u32 fib6_new_sernum(void)
{
	u32 n = ++rt_sernum;
	if (static_cast<s32>(n) <= 0)
		n = rt_sernum = 1;
	return n;
}

namespace {

using Rt6Key = struct rt6key rt6_info::*;

struct rt6_info *null_route(const struct net *net) { return net->ipv6->ip6_null_entry; }

struct rt6_statistics *stats(const struct net *net) { return net->ipv6->rt6_stats; }

// The link to the next route of a node's list.
struct rt6_info **next_slot(struct rt6_info *rt) { return reinterpret_cast<struct rt6_info **>(&rt->dst.protocol_next); }

// Bit n of an address: bit 7 - n % 8 of byte n / 8; past the address, 0.
int addr_bit_set(const struct in6_addr *addr, unsigned int bit)
{
	if (bit >= 128)
		return 0;
	return (addr->s6_addr[bit >> 3] >> (7 - (bit & 7))) & 1;
}

// The first bit at which a and b differ, 128 when they are equal.
unsigned int addr_diff(const struct in6_addr *a, const struct in6_addr *b)
{
	for (unsigned int i = 0; i < 16; i++) {
		const u8 x = a->s6_addr[i] ^ b->s6_addr[i];
		if (x)
			return i * 8 + static_cast<unsigned int>(__builtin_clz(static_cast<unsigned int>(x)) - 24);
	}
	return 128;
}

struct fib6_node *node_alloc()
{
	return static_cast<struct fib6_node *>(kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC));
}

void node_free(struct fib6_node *fn) { kmem_cache_free(fib6_node_kmem, fn); }

// Hangs child below parent on the side dir names.
void link_child(struct fib6_node *parent, int dir, struct fib6_node *child)
{
	if (dir)
		parent->right = child;
	else
		parent->left = child;
}

// A new node for a prefix of plen bits, hung below pn on the side dir
// names; nullptr when no memory is left.
struct fib6_node *node_add_below(struct fib6_node *pn, int dir, int plen, u32 sernum)
{
	struct fib6_node *ln = node_alloc();
	if (!ln)
		return nullptr;
	ln->fn_bit = static_cast<u16>(plen);
	ln->parent = pn;
	ln->fn_sernum = sernum;
	link_child(pn, dir, ln);
	return ln;
}

// A lookup that may not make a node says why; a creation without
// NLM_F_CREATE is let through with a warning.
int check_new_node(bool allow_create, bool replace_required)
{
	if (allow_create)
		return 0;
	if (replace_required) {
		pr_warn("IPv6: Can't replace route, no match found\n");
		return -ENOENT;
	}
	pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
	return 0;
}

void rt6_release(struct rt6_info *rt)
{
	if (atomic_dec_and_test(&rt->rt6i_ref))
		dst_free(&rt->dst);
}

bool rt6_qualify_for_ecmp(const struct rt6_info *rt)
{
	return (rt->rt6i_flags & (RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DYNAMIC)) == RT6F_GATEWAY;
}

template <typename Fn>
void for_each_walker(Fn fn)
{
	ReadLockGuard g(fib6_walker_lock);
	struct fib6_walker_t *w;
	list_for_each_entry(w, &fib6_walkers, lh)
		fn(w);
}

void fib6_walker_link(struct fib6_walker_t *w)
{
	WriteLockBhGuard g(fib6_walker_lock);
	list_add(&w->lh, &fib6_walkers);
}

} // namespace

extern "C" void fib6_walker_unlink(struct fib6_walker_t *w)
{
	WriteLockBhGuard g(fib6_walker_lock);
	list_del(&w->lh);
}

// ---------------------------------------------------------------- tables

extern "C" void fib6_table_init(struct net *net, struct fib6_table *table, u32 id)
{
	table->tb6_id = id;
	rwlock_init(&table->tb6_lock);
	table->tb6_root.leaf = null_route(net);
	table->tb6_root.fn_flags = FN_TOP_ROOT | FN_TREE_ROOT | FN_HAS_ROUTES;
	inet_peer_base_init(&table->tb6_peers);
}

static void fib6_link_table(struct net *net, struct fib6_table *tb)
{
	hlist_add_head_rcu(&tb->tb6_hlist, &net->ipv6->fib_table_hash[tb->tb6_id & (FIB6_TABLE_HASHSZ - 1)]);
}

extern "C" struct fib6_table *fib6_get_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT6_TABLE_MAIN;
	RcuReadGuard rcu;
	struct fib6_table *tb;
	hlist_for_each_entry_rcu(tb, &net->ipv6->fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)], tb6_hlist) {
		if (tb->tb6_id == id)
			return tb;
	}
	return nullptr;
}

extern "C" struct fib6_table *fib6_new_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT6_TABLE_MAIN;
	if (struct fib6_table *tb = fib6_get_table(net, id))
		return tb;
	auto *tb = static_cast<struct fib6_table *>(kzalloc(sizeof(struct fib6_table), GFP_ATOMIC));
	if (!tb)
		return nullptr;
	fib6_table_init(net, tb, id);
	fib6_link_table(net, tb);
	return tb;
}

// ---------------------------------------------------------------- borrowed leaves and repair

// A route of a more specific node below fn, to borrow as its key.
static struct rt6_info *fib6_find_prefix(struct net *net, struct fib6_node *fn)
{
	if (fn->fn_flags & FN_TREE_ROOT)
		return null_route(net);
	while (fn) {
		if (fn->left)
			return fn->left->leaf;
		if (fn->right)
			return fn->right->leaf;
		fn = fn->subtree;
	}
	return nullptr;
}

// fn and its ancestors stop borrowing rt.
static void fib6_purge_rt(struct rt6_info *rt, struct fib6_node *fn, struct net *net)
{
	if (atomic_read(&rt->rt6i_ref) == 1)
		return;
	for (; fn; fn = fn->parent) {
		if (!(fn->fn_flags & FN_HAS_ROUTES) && fn->leaf == rt) {
			struct rt6_info *new_leaf = fib6_find_prefix(net, fn);
			if (!new_leaf) {
				WARN_ON(1);
				new_leaf = null_route(net);
			}
			fn->leaf = new_leaf;
			atomic_inc(&new_leaf->rt6i_ref);
			rt6_release(rt);
		}
	}
	BUG_ON(atomic_read(&rt->rt6i_ref) != 1);
}

// fn no longer carries routes: remove it and every ancestor that is left
// with nothing to do; the node the caller goes on with.
static struct fib6_node *fib6_repair_tree(struct net *net, struct fib6_node *fn)
{
	for (;;) {
		WARN_ON(fn->fn_flags & FN_HAS_ROUTES);
		WARN_ON(fn->fn_flags & FN_TOP_ROOT);
		WARN_ON(fn->leaf);

		int children = 0;
		struct fib6_node *child = nullptr;
		if (fn->right) {
			child = fn->right;
			children |= 1;
		}
		if (fn->left) {
			child = fn->left;
			children |= 2;
		}
		if (children == 3 || fn->subtree || ((fn->fn_flags & FN_TREE_ROOT) && children)) {
			fn->leaf = fib6_find_prefix(net, fn);
			if (!fn->leaf) {
				WARN_ON(1);
				fn->leaf = null_route(net);
			}
			atomic_inc(&fn->leaf->rt6i_ref);
			return fn->parent;
		}

		struct fib6_node *pn = fn->parent;
		u8 nstate;
		if (pn->subtree == fn) {
			WARN_ON(!(fn->fn_flags & FN_TREE_ROOT));
			pn->subtree = nullptr;
			nstate = FWS_L;
		} else {
			WARN_ON(fn->fn_flags & FN_TREE_ROOT);
			if (pn->right == fn)
				pn->right = child;
			else if (pn->left == fn)
				pn->left = child;
			else
				WARN_ON(1);
			if (child)
				child->parent = pn;
			nstate = FWS_R;
		}

		for_each_walker([&](struct fib6_walker_t *w) {
			if (!child) {
				if (w->root == fn) {
					w->root = w->node = nullptr;
				} else if (w->node == fn) {
					w->node = pn;
					w->state = nstate;
				}
				return;
			}
			if (w->root == fn)
				w->root = child;
			if (w->node == fn) {
				w->node = child;
				if (children & 2)
					w->state = w->state >= FWS_R ? FWS_U : FWS_S;
				else
					w->state = w->state >= FWS_C ? FWS_U : FWS_S;
			}
		});

		node_free(fn);
		if ((pn->fn_flags & FN_HAS_ROUTES) || pn->subtree)
			return pn;
		rt6_release(pn->leaf);
		pn->leaf = nullptr;
		fn = pn;
	}
}

// ---------------------------------------------------------------- insertion

// The node of prefix addr/plen in the tree under root, made if missing.
static struct fib6_node *fib6_add_1(struct fib6_node *root, const struct in6_addr *addr, int plen, Rt6Key key,
				    bool allow_create, bool replace_required, u32 sernum)
{
	struct fib6_node *fn = root, *pn = nullptr;
	int dir = 0;

	do {
		const struct rt6key *k = &(fn->leaf->*key);
		if (plen < fn->fn_bit || !ipv6_prefix_equal(&k->addr, addr, fn->fn_bit)) {
			if (const int err = check_new_node(allow_create, replace_required))
				return static_cast<struct fib6_node *>(ERR_PTR(err));
			goto insert_above;
		}
		if (plen == fn->fn_bit) {
			if (!(fn->fn_flags & FN_HAS_ROUTES)) {
				rt6_release(fn->leaf);
				fn->leaf = nullptr;
			}
			fn->fn_sernum = sernum;
			return fn;
		}
		fn->fn_sernum = sernum;
		dir = addr_bit_set(addr, fn->fn_bit);
		pn = fn;
		fn = dir ? fn->right : fn->left;
	} while (fn);

	{
		// An empty slot below pn.
		if (const int err = check_new_node(allow_create, replace_required))
			return static_cast<struct fib6_node *>(ERR_PTR(err));
		struct fib6_node *ln = node_add_below(pn, dir, plen, sernum);
		if (!ln)
			return static_cast<struct fib6_node *>(ERR_PTR(-ENOMEM));
		return ln;
	}

insert_above:
	{
		// fn's key diverges from addr, or fn is more specific: a node goes
		// between fn and its parent.
		pn = fn->parent;
		const struct rt6key *k = &(fn->leaf->*key);
		const unsigned int bit = addr_diff(addr, &k->addr);
		if (static_cast<unsigned int>(plen) > bit) {
			struct fib6_node *in = node_alloc();
			struct fib6_node *ln = node_alloc();
			if (!in || !ln) {
				if (in)
					node_free(in);
				if (ln)
					node_free(ln);
				return static_cast<struct fib6_node *>(ERR_PTR(-ENOMEM));
			}
			in->fn_bit = static_cast<u16>(bit);
			in->parent = pn;
			in->leaf = fn->leaf;
			atomic_inc(&in->leaf->rt6i_ref);
			in->fn_sernum = sernum;
			link_child(pn, dir, in);
			ln->fn_bit = static_cast<u16>(plen);
			ln->parent = in;
			fn->parent = in;
			ln->fn_sernum = sernum;
			if (addr_bit_set(addr, bit)) {
				in->right = ln;
				in->left = fn;
			} else {
				in->left = ln;
				in->right = fn;
			}
			return ln;
		}
		struct fib6_node *ln = node_add_below(pn, dir, plen, sernum);
		if (!ln)
			return static_cast<struct fib6_node *>(ERR_PTR(-ENOMEM));
		if (addr_bit_set(&k->addr, static_cast<unsigned int>(plen)))
			ln->right = fn;
		else
			ln->left = fn;
		fn->parent = ln;
		return ln;
	}
}

static int fib6_commit_metrics(struct dst_entry *dst, struct nlattr *mx, int mx_len)
{
	u32 *mp;
	if (dst->flags & DST_HOST) {
		mp = dst_metrics_write_ptr(dst);
	} else {
		mp = static_cast<u32 *>(kzalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC));
		if (!mp)
			return -ENOMEM;
		dst_init_metrics(dst, mp, false);
	}
	if (!mp)
		return -ENOMEM;
	struct nlattr *nla;
	int remaining;
	nla_for_each_attr(nla, mx, mx_len, remaining) {
		const int type = nla_type(nla);
		if (!type)
			continue;
		if (type > RTAX_MAX)
			return -EINVAL;
		mp[type - 1] = nla_get_u32(nla);
	}
	return 0;
}

static int fib6_add_rt2node(struct fib6_node *fn, struct rt6_info *rt, struct nl_info *info, struct nlattr *mx,
			    int mx_len)
{
	struct net *net = info->nl_net;
	const bool replace = info->nlh && (info->nlh->nlmsg_flags & NLM_F_REPLACE);
	const bool add = !info->nlh || (info->nlh->nlmsg_flags & NLM_F_CREATE);
	bool found = false;
	struct rt6_info **ins = &fn->leaf;
	struct rt6_info *iter;

	for (iter = fn->leaf; iter; iter = *ins) {
		if (iter->rt6i_metric == rt->rt6i_metric) {
			if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_EXCL))
				return -EEXIST;
			if (replace) {
				found = true;
				break;
			}
			if (iter->dst.dev == rt->dst.dev && iter->rt6i_idev == rt->rt6i_idev &&
			    ipv6_addr_equal(&iter->rt6i_gateway, &rt->rt6i_gateway)) {
				rt->rt6i_nsiblings = 0;
				if (!(iter->rt6i_flags & RT6F_EXPIRES))
					return -EEXIST;
				if (!(rt->rt6i_flags & RT6F_EXPIRES)) {
					iter->dst.expires = 0;
					iter->rt6i_flags &= ~RT6F_EXPIRES;
				} else {
					iter->dst.expires = rt->dst.expires;
					iter->rt6i_flags |= RT6F_EXPIRES;
				}
				return -EEXIST;
			}
			if (rt6_qualify_for_ecmp(iter) && rt6_qualify_for_ecmp(rt))
				rt->rt6i_nsiblings++;
		}
		if (iter->rt6i_metric > rt->rt6i_metric)
			break;
		ins = next_slot(iter);
	}

	if (ins == &fn->leaf)
		fn->rr_ptr = nullptr;

	if (rt->rt6i_nsiblings) {
		for (struct rt6_info *sibling = fn->leaf; sibling; sibling = *next_slot(sibling)) {
			if (sibling->rt6i_metric == rt->rt6i_metric && rt6_qualify_for_ecmp(sibling)) {
				list_add_tail(&rt->rt6i_siblings, &sibling->rt6i_siblings);
				break;
			}
		}
		unsigned int members = 0;
		struct rt6_info *sibling;
		list_for_each_entry(sibling, &rt->rt6i_siblings, rt6i_siblings) {
			sibling->rt6i_nsiblings++;
			BUG_ON(sibling->rt6i_nsiblings != rt->rt6i_nsiblings);
			members++;
		}
		BUG_ON(members != rt->rt6i_nsiblings);
	}

	if (replace && !found && !add) {
		pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
		return -ENOENT;
	}
	if (!replace && !add)
		pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
	if (mx) {
		int err = fib6_commit_metrics(&rt->dst, mx, mx_len);
		if (err)
			return err;
	}

	*ins = rt;
	rt->rt6i_node = fn;
	atomic_inc(&rt->rt6i_ref);
	if (!found) {
		*next_slot(rt) = iter;
		inet6_rt_notify(RTM_NEWROUTE, rt, info);
		stats(net)->fib_rt_entries++;
		if (!(fn->fn_flags & FN_HAS_ROUTES)) {
			stats(net)->fib_route_nodes++;
			fn->fn_flags |= FN_HAS_ROUTES;
		}
		return 0;
	}

	// rt takes iter's place.
	*next_slot(rt) = *next_slot(iter);
	inet6_rt_notify(RTM_NEWROUTE, rt, info);
	if (!(fn->fn_flags & FN_HAS_ROUTES)) {
		stats(net)->fib_route_nodes++;
		fn->fn_flags |= FN_HAS_ROUTES;
	}
	iter->rt6i_node = nullptr;
	fib6_purge_rt(iter, fn, net);
	rt6_release(iter);
	return 0;
}

// ---------------------------------------------------------------- the walker

extern "C" int fib6_walk_continue(struct fib6_walker_t *w)
{
	// Goes down to a child, whose own subtree comes first.
	auto descend = [w](struct fib6_node *child) {
		if (!child)
			return false;
		w->node = child;
		w->state = FWS_S;
		return true;
	};
	for (;;) {
		struct fib6_node *fn = w->node;
		if (!fn)
			return 0;

		if (w->prune && fn != w->root && (fn->fn_flags & FN_HAS_ROUTES) && w->state < FWS_C) {
			w->state = FWS_C;
			w->leaf = fn->leaf;
		}
		switch (w->state) {
		case FWS_S:
			if (fn->subtree) {
				w->node = fn->subtree;
				continue;
			}
			w->state = FWS_L;
			[[fallthrough]];
		case FWS_L:
			if (descend(fn->left))
				continue;
			w->state = FWS_R;
			[[fallthrough]];
		case FWS_R:
			if (descend(fn->right))
				continue;
			w->state = FWS_C;
			w->leaf = fn->leaf;
			[[fallthrough]];
		case FWS_C:
			if (w->leaf && (fn->fn_flags & FN_HAS_ROUTES)) {
				if (w->skip) {
					w->skip--;
				} else {
					int err = w->func(w);
					if (err)
						return err;
					w->count++;
					continue;
				}
			}
			w->state = FWS_U;
			[[fallthrough]];
		case FWS_U: {
			if (fn == w->root)
				return 0;
			struct fib6_node *pn = fn->parent;
			w->node = pn;
			if (pn->subtree == fn) {
				WARN_ON(!(fn->fn_flags & FN_TREE_ROOT));
				w->state = FWS_L;
				continue;
			}
			if (pn->left == fn) {
				w->state = FWS_R;
				continue;
			}
			if (pn->right == fn) {
				w->state = FWS_C;
				w->leaf = pn->leaf;
				continue;
			}
			WARN_ON(1);
			return 0;
		}
		}
	}
}

extern "C" int fib6_walk(struct fib6_walker_t *w)
{
	w->state = FWS_S;
	w->node = w->root;
	fib6_walker_link(w);
	int res = fib6_walk_continue(w);
	if (res <= 0)
		fib6_walker_unlink(w);
	return res;
}

static int fib6_clean_node(struct fib6_walker_t *w)
{
	auto *c = container_of(w, struct fib6_cleaner_t, w);
	struct nl_info info = {.nlh = nullptr, .nl_net = c->net, .portid = 0};
	struct rt6_info *rt;
	for (rt = w->leaf; rt; rt = *next_slot(rt)) {
		int res = c->func(rt, c->arg);
		if (res < 0) {
			w->leaf = rt;
			res = fib6_del(rt, &info);
			if (!res)
				return 0;
			pr_debug("%s: del failed: rt=%p@%p err=%d\n", __func__, rt, rt->rt6i_node, res);
			continue;
		}
		WARN_ON(res != 0);
	}
	w->leaf = rt;
	return 0;
}

static void fib6_clean_tree(struct net *net, struct fib6_node *root, int (*func)(struct rt6_info *, void *arg),
			    bool prune, void *arg)
{
	struct fib6_cleaner_t c{};
	c.w.root = root;
	c.w.func = fib6_clean_node;
	c.w.prune = prune;
	c.func = func;
	c.arg = arg;
	c.net = net;
	fib6_walk(&c.w);
}

extern "C" void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *, void *arg), void *arg)
{
	RcuReadGuard rcu;
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		struct fib6_table *table;
		hlist_for_each_entry_rcu(table, &net->ipv6->fib_table_hash[h], tb6_hlist) {
			WriteLockBhGuard g(table->tb6_lock);
			fib6_clean_tree(net, &table->tb6_root, func, false, arg);
		}
	}
}

static int fib6_prune_clone(struct rt6_info *rt, void *) { return (rt->rt6i_flags & RT6F_CACHE) ? -1 : 0; }

// The clones made from fn's routes and from the routes below it.
static void fib6_prune_clones(struct net *net, struct fib6_node *fn)
{
	fib6_clean_tree(net, fn, fib6_prune_clone, true, nullptr);
}

static int fib6_update_sernum(struct rt6_info *rt, void *arg)
{
	const u32 sernum = *static_cast<u32 *>(arg);
	if (rt->rt6i_node && rt->rt6i_node->fn_sernum != sernum)
		rt->rt6i_node->fn_sernum = sernum;
	return 0;
}

extern "C" void fib6_flush_trees(struct net *net)
{
	u32 sernum = fib6_new_sernum();
	fib6_clean_all(net, fib6_update_sernum, &sernum);
}

// ---------------------------------------------------------------- garbage collection

// Serialises the collections of all namespaces; gc_args is theirs.
static DEFINE_SPINLOCK(fib6_gc_lock);
static struct {
	int timeout; // jiffies a clone may stay idle
	int more;    // routes that will need a later collection
} gc_args;

static void fib6_start_gc(struct net *net, const struct rt6_info *rt)
{
	if (!timer_pending(&net->ipv6->ip6_fib_timer) && (rt->rt6i_flags & (RT6F_EXPIRES | RT6F_CACHE)))
		mod_timer(&net->ipv6->ip6_fib_timer, jiffies + static_cast<unsigned long>(net->ipv6->ip6_rt_gc_interval));
}

extern "C" void fib6_force_start_gc(struct net *net)
{
	if (!timer_pending(&net->ipv6->ip6_fib_timer))
		mod_timer(&net->ipv6->ip6_fib_timer, jiffies + static_cast<unsigned long>(net->ipv6->ip6_rt_gc_interval));
}

// Expired routes go; idle unreferenced clones go, and gateway clones whose
// gateway is no longer known as a router.
static int fib6_age(struct rt6_info *rt, void *)
{
	const unsigned long now = jiffies;
	if ((rt->rt6i_flags & RT6F_EXPIRES) && rt->dst.expires) {
		if (time_after(now, rt->dst.expires))
			return -1;
		gc_args.more++;
	} else if (rt->rt6i_flags & RT6F_CACHE) {
		if (atomic_read(&rt->dst.__refcnt) == 0 &&
		    time_after_eq(now, rt->dst.lastuse + static_cast<unsigned long>(gc_args.timeout)))
			return -1;
		if (rt->rt6i_flags & RT6F_GATEWAY) {
			struct neighbour *n = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
			const bool router = n && (n->flags & NTF_ROUTER);
			if (n)
				neigh_release(n);
			if (!router)
				return -1;
		}
		gc_args.more++;
	}
	return 0;
}

// Caller holds fib6_gc_lock.
static void fib6_run_gc_locked(unsigned long expires, struct net *net)
{
	lockdep_assert_held(&fib6_gc_lock);
	gc_args.timeout = expires ? static_cast<int>(expires) : net->ipv6->ip6_rt_gc_interval;
	gc_args.more = icmp6_dst_gc();
	fib6_clean_all(net, fib6_age, nullptr);
	const unsigned long now = jiffies;
	net->ipv6->ip6_rt_last_gc = now;
	if (gc_args.more)
		mod_timer(&net->ipv6->ip6_fib_timer,
			  round_jiffies(now + static_cast<unsigned long>(net->ipv6->ip6_rt_gc_interval)));
	else
		del_timer(&net->ipv6->ip6_fib_timer);
}

extern "C" void fib6_run_gc(unsigned long expires, struct net *net, bool force)
{
	if (force) {
		SpinLockBhGuard g(fib6_gc_lock);
		fib6_run_gc_locked(expires, net);
		return;
	}
	// A collection is running: this one comes a second later.
	SpinLockBhGuard g(fib6_gc_lock, try_to_lock);
	if (!g.owns_lock()) {
		mod_timer(&net->ipv6->ip6_fib_timer, jiffies + HZ);
		return;
	}
	fib6_run_gc_locked(expires, net);
}

static void fib6_gc_timer_cb(unsigned long arg) { fib6_run_gc(0, reinterpret_cast<struct net *>(arg), true); }

// ---------------------------------------------------------------- adding and deleting

extern "C" int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info, struct nlattr *mx,
			int mx_len)
{
	struct net *net = info->nl_net;
	bool allow_create = true, replace_required = false;
	const u32 sernum = fib6_new_sernum();
	if (info->nlh) {
		if (!(info->nlh->nlmsg_flags & NLM_F_CREATE))
			allow_create = false;
		if (info->nlh->nlmsg_flags & NLM_F_REPLACE)
			replace_required = true;
	}
	if (!allow_create && !replace_required)
		pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");

	struct fib6_node *fn = fib6_add_1(root, &rt->rt6i_dst.addr, rt->rt6i_dst.plen, &rt6_info::rt6i_dst,
					  allow_create, replace_required, sernum);
	if (IS_ERR(fn)) {
		dst_free(&rt->dst);
		return static_cast<int>(PTR_ERR(fn));
	}
	struct fib6_node *pn = fn;

	if (rt->rt6i_src.plen) {
		struct fib6_node *sn;
		if (!fn->subtree) {
			struct fib6_node *sfn = node_alloc();
			int err = -ENOMEM;
			if (sfn) {
				sfn->leaf = null_route(net);
				atomic_inc(&sfn->leaf->rt6i_ref);
				sfn->fn_flags = FN_TREE_ROOT;
				sfn->fn_sernum = sernum;
				sn = fib6_add_1(sfn, &rt->rt6i_src.addr, rt->rt6i_src.plen, &rt6_info::rt6i_src,
						allow_create, replace_required, sernum);
				if (IS_ERR(sn)) {
					err = static_cast<int>(PTR_ERR(sn));
					rt6_release(sfn->leaf);
					node_free(sfn);
					sfn = nullptr;
				} else {
					sfn->parent = fn;
					fn->subtree = sfn;
				}
			}
			if (!sfn) {
				if (!(fn->fn_flags & (FN_HAS_ROUTES | FN_TREE_ROOT)))
					fib6_repair_tree(net, fn);
				dst_free(&rt->dst);
				return err;
			}
		} else {
			sn = fib6_add_1(fn->subtree, &rt->rt6i_src.addr, rt->rt6i_src.plen, &rt6_info::rt6i_src,
					allow_create, replace_required, sernum);
			if (IS_ERR(sn)) {
				if (!(fn->fn_flags & (FN_HAS_ROUTES | FN_TREE_ROOT)))
					fib6_repair_tree(net, fn);
				dst_free(&rt->dst);
				return static_cast<int>(PTR_ERR(sn));
			}
		}
		if (!fn->leaf) {
			fn->leaf = rt;
			atomic_inc(&rt->rt6i_ref);
		}
		fn = sn;
	}

	int err = fib6_add_rt2node(fn, rt, info, mx, mx_len);
	if (!err) {
		fib6_start_gc(net, rt);
		if (!(rt->rt6i_flags & RT6F_CACHE))
			fib6_prune_clones(net, pn);
		return 0;
	}

	if (pn != fn && pn->leaf == rt) {
		pn->leaf = nullptr;
		atomic_dec(&rt->rt6i_ref);
	}
	if (!(pn->fn_flags & FN_HAS_ROUTES) && !pn->leaf) {
		pn->leaf = fib6_find_prefix(net, pn);
		if (!pn->leaf) {
			WARN_ON(1);
			pn->leaf = null_route(net);
		}
		atomic_inc(&pn->leaf->rt6i_ref);
	}
	dst_free(&rt->dst);
	return err;
}

// Unlinks the route at *rtp from fn.
static void fib6_del_route(struct fib6_node *fn, struct rt6_info **rtp, struct nl_info *info)
{
	struct net *net = info->nl_net;
	struct rt6_info *rt = *rtp;

	*rtp = *next_slot(rt);
	rt->rt6i_node = nullptr;
	stats(net)->fib_rt_entries--;
	stats(net)->fib_discarded_routes++;
	if (fn->rr_ptr == rt)
		fn->rr_ptr = nullptr;

	if (rt->rt6i_nsiblings) {
		struct rt6_info *sibling;
		list_for_each_entry(sibling, &rt->rt6i_siblings, rt6i_siblings)
			sibling->rt6i_nsiblings--;
		rt->rt6i_nsiblings = 0;
		list_del_init(&rt->rt6i_siblings);
	}

	for_each_walker([&](struct fib6_walker_t *w) {
		if (w->state == FWS_C && w->leaf == rt) {
			w->leaf = *next_slot(rt);
			if (!w->leaf)
				w->state = FWS_U;
		}
	});
	*next_slot(rt) = nullptr;

	if (!fn->leaf) {
		fn->fn_flags &= ~FN_HAS_ROUTES;
		stats(net)->fib_route_nodes--;
		fn = fib6_repair_tree(net, fn);
	}
	fib6_purge_rt(rt, fn, net);
	inet6_rt_notify(RTM_DELROUTE, rt, info);
	rt6_release(rt);
}

extern "C" int fib6_del(struct rt6_info *rt, struct nl_info *info)
{
	struct net *net = info->nl_net;
	struct fib6_node *fn = rt->rt6i_node;
	if (rt->dst.obsolete > 0) {
		WARN_ON(fn);
		return -ENOENT;
	}
	if (!fn || rt == null_route(net))
		return -ENOENT;
	WARN_ON(!(fn->fn_flags & FN_HAS_ROUTES));

	if (!(rt->rt6i_flags & RT6F_CACHE)) {
		struct fib6_node *pn = fn;
		if (rt->rt6i_src.plen) {
			while (!(pn->fn_flags & FN_TREE_ROOT))
				pn = pn->parent;
			pn = pn->parent;
		}
		fib6_prune_clones(net, pn);
	}

	for (struct rt6_info **rtp = &fn->leaf; *rtp; rtp = next_slot(*rtp)) {
		if (*rtp == rt) {
			fib6_del_route(fn, rtp, info);
			return 0;
		}
	}
	return -ENOENT;
}

// ---------------------------------------------------------------- lookup

struct lookup_args {
	Rt6Key key;
	const struct in6_addr *addr;
};

static struct fib6_node *fib6_lookup_1(struct fib6_node *root, const struct lookup_args *args)
{
	if (!args->addr)
		return nullptr;
	struct fib6_node *fn = root;
	for (;;) {
		struct fib6_node *next = addr_bit_set(args->addr, fn->fn_bit) ? fn->right : fn->left;
		if (!next)
			break;
		fn = next;
	}

	while (fn) {
		if (fn->subtree || (fn->fn_flags & FN_HAS_ROUTES)) {
			const struct rt6key *k = &(fn->leaf->*(args->key));
			if (ipv6_prefix_equal(&k->addr, args->addr, static_cast<unsigned int>(k->plen))) {
				bool next_up = false;
				if (fn->subtree) {
					struct fib6_node *sfn = fib6_lookup_1(fn->subtree, args + 1);
					if (!sfn)
						next_up = true;
					else
						fn = sfn;
				}
				if (!next_up && (fn->fn_flags & FN_HAS_ROUTES))
					return fn;
			}
		}
		if (fn->fn_flags & FN_TREE_ROOT)
			break;
		fn = fn->parent;
	}
	return nullptr;
}

extern "C" struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr,
					 const struct in6_addr *saddr)
{
	const struct lookup_args args[] = {
		{&rt6_info::rt6i_dst, daddr},
		{&rt6_info::rt6i_src, saddr ? saddr : &in6addr_any},
		{&rt6_info::rt6i_dst, nullptr},
	};
	struct fib6_node *fn = fib6_lookup_1(root, daddr ? args : args + 1);
	if (!fn || (fn->fn_flags & FN_TOP_ROOT))
		fn = root;
	return fn;
}

static struct fib6_node *fib6_locate_1(struct fib6_node *root, const struct in6_addr *addr, int plen, Rt6Key key)
{
	for (struct fib6_node *fn = root; fn;) {
		const struct rt6key *k = &(fn->leaf->*key);
		if (plen < fn->fn_bit || !ipv6_prefix_equal(&k->addr, addr, fn->fn_bit))
			return nullptr;
		if (plen == fn->fn_bit)
			return fn;
		fn = addr_bit_set(addr, fn->fn_bit) ? fn->right : fn->left;
	}
	return nullptr;
}

extern "C" struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
					 const struct in6_addr *saddr, int src_len)
{
	struct fib6_node *fn = fib6_locate_1(root, daddr, dst_len, &rt6_info::rt6i_dst);
	if (fn && src_len) {
		WARN_ON(!saddr);
		if (fn->subtree && saddr)
			fn = fib6_locate_1(fn->subtree, saddr, src_len, &rt6_info::rt6i_src);
	}
	if (fn && (fn->fn_flags & FN_HAS_ROUTES))
		return fn;
	return nullptr;
}

// ---------------------------------------------------------------- namespaces and start-up

static int fib6_net_init(struct net *net)
{
	struct netns_ipv6 *ns = net->ipv6;
	setup_timer(&ns->ip6_fib_timer, fib6_gc_timer_cb, reinterpret_cast<unsigned long>(net));
	ns->ip6_rt_gc_interval = 30 * HZ;
	ns->rt6_stats = static_cast<struct rt6_statistics *>(kzalloc(sizeof(struct rt6_statistics), GFP_KERNEL));
	ns->fib_table_hash =
		static_cast<struct hlist_head *>(kzalloc(sizeof(struct hlist_head) * FIB6_TABLE_HASHSZ, GFP_KERNEL));
	ns->fib6_main_tbl = static_cast<struct fib6_table *>(kzalloc(sizeof(struct fib6_table), GFP_KERNEL));
	ns->fib6_local_tbl = static_cast<struct fib6_table *>(kzalloc(sizeof(struct fib6_table), GFP_KERNEL));
	if (!ns->rt6_stats || !ns->fib_table_hash || !ns->fib6_main_tbl || !ns->fib6_local_tbl) {
		kfree(ns->rt6_stats);
		kfree(ns->fib_table_hash);
		kfree(ns->fib6_main_tbl);
		kfree(ns->fib6_local_tbl);
		return -ENOMEM;
	}
	fib6_table_init(net, ns->fib6_main_tbl, RT6_TABLE_MAIN);
	fib6_table_init(net, ns->fib6_local_tbl, RT6_TABLE_LOCAL);
	fib6_link_table(net, ns->fib6_main_tbl);
	fib6_link_table(net, ns->fib6_local_tbl);
	return 0;
}

static void fib6_net_exit(struct net *net)
{
	struct netns_ipv6 *ns = net->ipv6;
	rt6_ifdown(net, nullptr);
	del_timer_sync(&ns->ip6_fib_timer);
	inetpeer_invalidate_tree(&ns->fib6_local_tbl->tb6_peers);
	inetpeer_invalidate_tree(&ns->fib6_main_tbl->tb6_peers);
	kfree(ns->fib6_local_tbl);
	kfree(ns->fib6_main_tbl);
	kfree(ns->fib_table_hash);
	kfree(ns->rt6_stats);
}

static constinit struct pernet_operations fib6_net_ops = pernet_ops(fib6_net_init, fib6_net_exit);

extern "C" int fib6_init(void)
{
	fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(struct fib6_node), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!fib6_node_kmem)
		return -ENOMEM;
	int err = register_pernet_subsys(&fib6_net_ops);
	if (err) {
		kmem_cache_destroy(fib6_node_kmem);
		return err;
	}
	return 0;
}

// ---------------------------------------------------------------- /proc/net/ipv6_route

namespace {
struct ipv6_route_iter {
	void *net_private; // the per-namespace seq file's own first member
	struct fib6_walker_t w;
	loff_t skip;          // routes still to pass over to reach the file position
	struct fib6_table *tbl;
	u32 sernum;           // the table root's stamp when the walk was set up
};
} // namespace

static int ipv6_route_seq_show(struct seq_file *seq, void *v)
{
	auto *rt = static_cast<struct rt6_info *>(v);
	auto *iter = static_cast<struct ipv6_route_iter *>(seq->private_);
	const auto addr = [seq](const struct in6_addr *a) {
		seq_printf(seq, "%08x%08x%08x%08x", ntohl(a->s6_addr32[0]), ntohl(a->s6_addr32[1]), ntohl(a->s6_addr32[2]),
			   ntohl(a->s6_addr32[3]));
	};
	addr(&rt->rt6i_dst.addr);
	seq_printf(seq, " %02x ", rt->rt6i_dst.plen);
	addr(&rt->rt6i_src.addr);
	seq_printf(seq, " %02x ", rt->rt6i_src.plen);
	if (rt->rt6i_flags & RT6F_GATEWAY)
		addr(&rt->rt6i_gateway);
	else
		seq_puts(seq, "00000000000000000000000000000000");
	seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->rt6i_metric, atomic_read(&rt->dst.__refcnt), rt->dst.__use,
		   rt->rt6i_flags, rt->dst.dev ? rt->dst.dev->name : "");
	iter->w.leaf = nullptr;
	return 0;
}

// The walker's callback: suspend on the route at the file position.
static int ipv6_route_yield(struct fib6_walker_t *w)
{
	auto *iter = static_cast<struct ipv6_route_iter *>(w->args);
	if (!iter->skip)
		return 1;
	do {
		w->leaf = *next_slot(w->leaf);
		iter->skip--;
		if (!iter->skip && w->leaf)
			return 1;
	} while (w->leaf);
	return 0;
}

static void ipv6_route_seq_setup_walk(struct ipv6_route_iter *iter)
{
	memset(&iter->w, 0, sizeof(iter->w));
	iter->w.func = ipv6_route_yield;
	iter->w.root = iter->w.node = &iter->tbl->tb6_root;
	iter->w.state = FWS_S;
	iter->w.args = iter;
	iter->sernum = iter->w.root->fn_sernum;
	INIT_LIST_HEAD(&iter->w.lh);
	fib6_walker_link(&iter->w);
}

static struct fib6_table *ipv6_route_seq_next_table(struct fib6_table *tbl, struct net *net)
{
	unsigned int h = 0;
	struct hlist_node *node = nullptr;
	if (tbl) {
		h = (tbl->tb6_id & (FIB6_TABLE_HASHSZ - 1)) + 1;
		node = rcu_dereference(tbl->tb6_hlist.next);
	}
	while (!node && h < FIB6_TABLE_HASHSZ)
		node = rcu_dereference(net->ipv6->fib_table_hash[h++].first);
	return node ? hlist_entry(node, struct fib6_table, tb6_hlist) : nullptr;
}

static void ipv6_route_check_sernum(struct ipv6_route_iter *iter)
{
	if (iter->sernum != iter->w.root->fn_sernum) {
		iter->sernum = iter->w.root->fn_sernum;
		iter->w.state = FWS_S;
		iter->w.node = iter->w.root;
		WARN_ON(iter->w.skip);
		iter->w.skip = iter->w.count;
	}
}

static void *ipv6_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = static_cast<struct ipv6_route_iter *>(seq->private_);
	struct net *net = seq_file_net_of(seq);
	if (v) {
		struct rt6_info *n = *next_slot(static_cast<struct rt6_info *>(v));
		if (n) {
			++*pos;
			return n;
		}
	}
	for (;;) {
		ipv6_route_check_sernum(iter);
		int r;
		{
			ReadLockGuard g(iter->tbl->tb6_lock);
			r = fib6_walk_continue(&iter->w);
		}
		if (r > 0) {
			if (v)
				++*pos;
			return iter->w.leaf;
		}
		fib6_walker_unlink(&iter->w);
		if (r < 0)
			return nullptr;
		iter->tbl = ipv6_route_seq_next_table(iter->tbl, net);
		if (!iter->tbl)
			return nullptr;
		ipv6_route_seq_setup_walk(iter);
	}
}

// Readers hold RCU with bottom halves off from start to stop.
static void *ipv6_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *iter = static_cast<struct ipv6_route_iter *>(seq->private_);
	struct net *net = seq_file_net_of(seq);
	rcu_read_lock_bh();
	iter->tbl = ipv6_route_seq_next_table(nullptr, net);
	iter->skip = *pos;
	if (!iter->tbl)
		return nullptr;
	ipv6_route_seq_setup_walk(iter);
	return ipv6_route_seq_next(seq, nullptr, pos);
}

static void ipv6_route_seq_stop(struct seq_file *seq, void *)
{
	auto *iter = static_cast<struct ipv6_route_iter *>(seq->private_);
	struct fib6_walker_t *w = &iter->w;
	if (iter->tbl && w->node && !(w->state == FWS_U && w->node == w->root))
		fib6_walker_unlink(w);
	iter->tbl = nullptr;
	rcu_read_unlock_bh();
}

static const struct seq_operations ipv6_route_seq_ops = {ipv6_route_seq_start, ipv6_route_seq_stop,
							 ipv6_route_seq_next, ipv6_route_seq_show};
static constexpr const struct file_operations &ipv6_route_fops =
	proc_net_seq_fops<&ipv6_route_seq_ops, sizeof(struct ipv6_route_iter)>;
static constexpr char ipv6_route_proc_name[] = "ipv6_route";
static constinit struct pernet_operations ipv6_route_proc_ops =
	proc_net_file_ops<ipv6_route_proc_name, &ipv6_route_fops>();

extern "C" int ipv6_route_proc_init(void) { return register_pernet_subsys(&ipv6_route_proc_ops); }

// ---------------------------------------------------------------- the routing netlink dump

// The dump's position is kept in the callback: [0] hash bucket, [1] table
// within it, [2] the walker, [3] the done callback the dump began with,
// [4] a walk in progress, [5] the table root's stamp when it began.
namespace {
enum dump_slot : int { DUMP_BUCKET, DUMP_TABLE, DUMP_WALKER, DUMP_DONE, DUMP_WALKING, DUMP_SERNUM };

struct fib6_walker_t *dump_walker(struct netlink_callback *cb)
{
	return reinterpret_cast<struct fib6_walker_t *>(cb->args[DUMP_WALKER]);
}

// Encodes the node's routes; one that does not fit is kept in leaf and
// sent first by the next call.
int fib6_dump_node(struct fib6_walker_t *w)
{
	for (struct rt6_info *rt = w->leaf; rt; rt = *next_slot(rt)) {
		const int res = rt6_dump_route(rt, w->args);
		if (res < 0) {
			w->leaf = rt;
			return 1;
		}
		WARN_ON(res == 0);
	}
	w->leaf = nullptr;
	return 0;
}

void fib6_dump_end(struct netlink_callback *cb)
{
	if (struct fib6_walker_t *w = dump_walker(cb)) {
		if (cb->args[DUMP_WALKING]) {
			cb->args[DUMP_WALKING] = 0;
			fib6_walker_unlink(w);
		}
		cb->args[DUMP_WALKER] = 0;
		kfree(w);
	}
	cb->done = reinterpret_cast<int (*)(struct netlink_callback *)>(cb->args[DUMP_DONE]);
}

int fib6_dump_done(struct netlink_callback *cb)
{
	fib6_dump_end(cb);
	return cb->done ? cb->done(cb) : 0;
}

int fib6_dump_table(struct fib6_table *table, struct netlink_callback *cb)
{
	struct fib6_walker_t *w = dump_walker(cb);
	w->root = &table->tb6_root;
	int res;
	if (!cb->args[DUMP_WALKING]) {
		w->count = 0;
		w->skip = 0;
		{
			ReadLockBhGuard g(table->tb6_lock);
			res = fib6_walk(w);
		}
		if (res > 0) {
			cb->args[DUMP_WALKING] = 1;
			cb->args[DUMP_SERNUM] = w->root->fn_sernum;
		}
		return res;
	}
	// Routes came or went since the last call: walk again from the root,
	// passing over the nodes already sent.
	if (cb->args[DUMP_SERNUM] != w->root->fn_sernum) {
		cb->args[DUMP_SERNUM] = w->root->fn_sernum;
		w->state = FWS_S;
		w->node = w->root;
		w->skip = w->count;
	} else {
		w->skip = 0;
	}
	{
		ReadLockBhGuard g(table->tb6_lock);
		res = fib6_walk_continue(w);
	}
	if (res <= 0) {
		fib6_walker_unlink(w);
		cb->args[DUMP_WALKING] = 0;
	}
	return res;
}
} // namespace

extern "C" int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = netlink_sock_net(skb->sk);
	struct fib6_walker_t *w = dump_walker(cb);
	if (!w) {
		cb->args[DUMP_DONE] = reinterpret_cast<long>(cb->done);
		cb->done = fib6_dump_done;
		w = static_cast<struct fib6_walker_t *>(kzalloc(sizeof(*w), GFP_ATOMIC));
		if (!w)
			return -ENOMEM;
		INIT_LIST_HEAD(&w->lh);
		w->func = fib6_dump_node;
		cb->args[DUMP_WALKER] = reinterpret_cast<long>(w);
	}
	struct rt6_rtnl_dump_arg arg = {.skb = skb, .cb = cb, .net = net};
	w->args = &arg;

	long h = cb->args[DUMP_BUCKET], first = cb->args[DUMP_TABLE], e = 0;
	int res = 0;
	{
		RcuReadGuard rcu;
		for (; h < static_cast<long>(FIB6_TABLE_HASHSZ) && !res; h++, first = 0) {
			e = 0;
			struct fib6_table *tb;
			hlist_for_each_entry_rcu(tb, &net->ipv6->fib_table_hash[h], tb6_hlist) {
				if (e >= first) {
					res = fib6_dump_table(tb, cb);
					if (res)
						break;
				}
				e++;
			}
			if (res)
				break;
		}
	}
	cb->args[DUMP_TABLE] = e;
	cb->args[DUMP_BUCKET] = h;
	res = res < 0 ? res : static_cast<int>(skb->len);
	if (res <= 0)
		fib6_dump_end(cb);
	return res;
}
