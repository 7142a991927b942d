// Records shared by the forwarding trie, the route information code and
// the table front end; not seen outside the forwarding information base.
#pragma once

#include <varno/ip_fib.h>
#include <varno/list.h>
#include <varno/rcupdate.h>

// One route: a prefix's entry in a leaf, pointing at shared route
// information.
struct fib_alias {
	struct list_head fa_list;
	struct fib_info *fa_info; // holds one tree reference
	u8 fa_tos;
	u8 fa_type;
	u8 fa_state;
	struct rcu_head rcu;
};

constexpr u8 FA_S_ACCESSED = 0x01;

// Route types whose lookups end in an error.
static inline bool fib_type_is_error(unsigned int type) { return type <= RTN_MAX && fib_props[type].error; }

extern "C" {
struct fib_alias *fib_find_alias(struct list_head *fah, u8 tos, u32 prio);
int fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx, int dflt);
void fib_alias_accessed(struct fib_alias *fa);
const char *fib_scope_name(unsigned int scope, char *buf, size_t len);
const char *fib_type_name(unsigned int type, char *buf, size_t len);
// The attribute policy of IPv4 route messages.
const struct nla_policy *fib_rtm_ipv4_policy(void);
// Bytes a route notification needs for fi.
size_t fib_nlmsg_size(struct fib_info *fi);
}

// Leaf walks for the proc files, under RCU: leaves in ascending key order,
// and a leaf's routes longest prefix first, in alias order.
struct leaf;
struct leaf *fib_trie_first_leaf(struct trie *t);
struct leaf *fib_trie_next_leaf(struct leaf *l);
struct leaf *fib_trie_find_leaf(struct trie *t, u32 key);
u32 fib_leaf_key(const struct leaf *l);
void fib_leaf_for_each_route(struct leaf *l, void (*fn)(void *arg, int plen, struct fib_alias *fa), void *arg);

// Node walk for the proc files, under RCU: every node of a table in
// pre-order, children by index, with the walk's depth.
struct tnode;
struct rt_trie_node;
struct fib_trie_iter {
	struct net *net;
	struct fib_table *tb;
	struct tnode *tnode; // the internal node being scanned, or none
	unsigned int index;  // its next child slot
	unsigned int depth;
};
struct fib_trie_node_view {
	bool is_leaf;
	bool is_root;
	u32 key; // host order
	struct leaf *leaf;
	unsigned int pos, bits, full_children, empty_children; // internal nodes
};
constexpr unsigned int TRIE_STAT_MAX_BITS = 32;
struct trie_stat {
	unsigned int totdepth;
	unsigned int maxdepth;
	unsigned int tnodes;
	unsigned int leaves;
	unsigned int nullpointers;
	unsigned int prefixes;
	unsigned int nodesizes[TRIE_STAT_MAX_BITS];
};
struct rt_trie_node *fib_trie_get_first(struct fib_trie_iter *iter, struct trie *t);
struct rt_trie_node *fib_trie_get_next(struct fib_trie_iter *iter);
void fib_trie_node_describe(const struct rt_trie_node *n, struct fib_trie_node_view *view);
void trie_collect_stats(struct trie *t, struct trie_stat *s);
void fib_trie_record_sizes(size_t *leaf_size, size_t *leaf_info_size, size_t *tnode_size);
