// IPv6 routes: the route record rt6_info with its flags, and the routing
// tables whose prefix trees hold them.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/atomic.h>
#include <varno/dst.h>
#include <varno/inetpeer.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct inet6_dev;
struct fib6_node;
struct fib6_table;
struct net;
struct nl_info;
struct nlattr;

// A prefix: the address and its length in bits.
struct rt6key {
	struct in6_addr addr;
	int plen;
};

// Route flags (rt6i_flags; also /proc/net/ipv6_route and the route ioctl).
enum : u32 {
	RT6F_UP = 0x1,
	RT6F_GATEWAY = 0x2,
	RT6F_DYNAMIC = 0x10,
	RT6F_MODIFIED = 0x20,
	RT6F_REJECT = 0x200,
	RT6F_DEFAULT = 0x10000,
	RT6F_ADDRCONF = 0x40000,
	RT6F_PREFIX_RT = 0x80000,
	RT6F_ANYCAST = 0x100000,
	RT6F_NONEXTHOP = 0x200000,
	RT6F_EXPIRES = 0x400000,
	RT6F_ROUTEINFO = 0x800000,
	RT6F_CACHE = 0x1000000,
	RT6F_PREF = 0x18000000,
	RT6F_LOCAL = 0x80000000,
};

// One route or clone; the generic cached route comes first.
struct rt6_info {
	struct dst_entry dst;

	struct fib6_table *rt6i_table;
	struct fib6_node *rt6i_node; // the tree node holding it, NULL while unlinked

	struct in6_addr rt6i_gateway;

	struct list_head rt6i_siblings; // the multipath ring
	unsigned int rt6i_nsiblings;    // other members of the ring

	atomic_t rt6i_ref;              // tree references

	struct rt6key rt6i_dst;
	struct rt6key rt6i_src;
	struct rt6key rt6i_prefsrc;     // plen 0: none

	u32 rt6i_flags;
	struct inet6_dev *rt6i_idev;    // counted
	unsigned long _rt6i_peer;       // low bit 1: an inet_peer_base, else the bound inet_peer
	u32 rt6i_metric;
	u16 rt6i_nfheader_len;
	u8 rt6i_protocol;
};
static_assert(__builtin_offsetof(struct rt6_info, dst) == 0);

// The next route of a node's list.
static inline struct rt6_info *rt6_next(const struct rt6_info *rt)
{
	return static_cast<struct rt6_info *>(rt->dst.protocol_next);
}

constexpr u32 RT6_TABLE_MAIN = 254;
constexpr u32 RT6_TABLE_LOCAL = 255;

// Node flags.
enum : u16 {
	FN_TOP_ROOT = 0x1,   // root of a table's destination tree
	FN_TREE_ROOT = 0x2,  // root of any tree (a table's, or a source subtree)
	FN_HAS_ROUTES = 0x4, // leaf heads routes of this node's own
};

// One node of a radix tree. A node that carries routes heads them in leaf;
// another borrows, in leaf, a route of a more specific node below (one
// rt6i_ref held) as the key to compare against.
struct fib6_node {
	struct fib6_node *parent;
	struct fib6_node *left;  // address bit fn_bit is 0
	struct fib6_node *right; // address bit fn_bit is 1
	struct fib6_node *subtree; // the source-prefix tree of a destination node
	struct rt6_info *leaf;
	u16 fn_bit;   // prefix length of a route node; else the first differing bit
	u16 fn_flags;
	u32 fn_sernum;
	struct rt6_info *rr_ptr; // round-robin position among the routes
};

// The cookie kept with a cached route: the serial number of the route's
// tree node, 0 for a route outside the tree; ip6_dst_check finds the route
// stale once the node's serial moves on.
static inline u32 route_cookie(const struct dst_entry *dst)
{
	const auto *rt = reinterpret_cast<const struct rt6_info *>(dst);
	return rt->rt6i_node ? rt->rt6i_node->fn_sernum : 0;
}

// A routing table; its tree is guarded by tb6_lock (bottom halves off),
// taken before fib6_walker_lock.
struct fib6_table {
	struct hlist_node tb6_hlist; // in the namespace's table hash
	u32 tb6_id;
	rwlock_t tb6_lock;
	struct fib6_node tb6_root;
	struct inet_peer_base tb6_peers;
};

// Counters of the namespace's trees (/proc/net/rt6_stats).
struct rt6_statistics {
	u32 fib_nodes;
	u32 fib_route_nodes;
	u32 fib_rt_alloc;
	u32 fib_rt_entries;
	u32 fib_rt_cache;
	u32 fib_discarded_routes;
};

constexpr unsigned int FIB6_TABLE_HASHSZ = 256;

enum fib_walk_state_t : u8 {
	FWS_S = 0, // the source subtree
	FWS_L = 1, // the left child
	FWS_R = 2, // the right child
	FWS_C = 3, // the callback on this node's routes
	FWS_U = 4, // up
};

// A resumable in-order walk of a tree; linked on fib6_walkers while it
// runs or is suspended, so tree changes can move it.
struct fib6_walker_t {
	struct list_head lh;
	struct fib6_node *root, *node;
	struct rt6_info *leaf;
	u8 state;
	u8 prune;
	unsigned int skip;
	unsigned int count;
	// 0 continues, positive suspends, negative aborts.
	int (*func)(struct fib6_walker_t *w);
	void *args;
};

// A walk that deletes the routes its predicate answers negatively for.
struct fib6_cleaner_t {
	struct fib6_walker_t w;
	struct net *net;
	int (*func)(struct rt6_info *rt, void *arg);
	void *arg;
};

extern "C" {
struct fib6_table *fib6_new_table(struct net *net, u32 id);
struct fib6_table *fib6_get_table(struct net *net, u32 id);
int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info, struct nlattr *mx, int mx_len);
int fib6_del(struct rt6_info *rt, struct nl_info *info);
struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr, const struct in6_addr *saddr);
struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
			      const struct in6_addr *saddr, int src_len);
void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *, void *arg), void *arg);
int fib6_walk(struct fib6_walker_t *w);
int fib6_walk_continue(struct fib6_walker_t *w);
void fib6_walker_unlink(struct fib6_walker_t *w);
u32 fib6_new_sernum(void);
// One collection of expired routes and idle clones; expires is the idle
// time of clones in jiffies (0: the namespace's interval); force waits
// for a collection that is running instead of deferring.
void fib6_run_gc(unsigned long expires, struct net *net, bool force);
void fib6_force_start_gc(struct net *net);
void fib6_table_init(struct net *net, struct fib6_table *table, u32 id);
int fib6_init(void);
}
