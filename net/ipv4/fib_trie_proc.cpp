// /proc/net/fib_trie and fib_triestat: the trie of every table with its
// routes, and each table's shape and lookup counters.
//
// /proc/net/route: the main table in the traditional fixed-width format,
// one line per route, read under RCU. Position 0 is the header; position
// p > 0 is leaf p - 1 of the main table in key order, remembered by key so
// that reading in small chunks does not rescan from the first leaf.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/inetdevice.h>
#include <varno/ip_fib.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/proc_fs.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <uapi/varno/route.h>

#include "fib_lookup.h"

// ---------------------------------------------------------------- names

extern "C" const char *fib_scope_name(unsigned int scope, char *buf, size_t len)
{
	switch (scope) {
	case RT_SCOPE_UNIVERSE:
		return "universe";
	case RT_SCOPE_SITE:
		return "site";
	case RT_SCOPE_LINK:
		return "link";
	case RT_SCOPE_HOST:
		return "host";
	case RT_SCOPE_NOWHERE:
		return "nowhere";
	default:
		snprintf(buf, len, "scope=%d", static_cast<int>(scope));
		return buf;
	}
}

static constexpr const char *rtn_type_names[] = {
	"UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST",
	"BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE",
};

extern "C" const char *fib_type_name(unsigned int type, char *buf, size_t len)
{
	if (type < sizeof(rtn_type_names) / sizeof(rtn_type_names[0]))
		return rtn_type_names[type];
	snprintf(buf, len, "type %u", type);
	return buf;
}

// ---------------------------------------------------------------- fib_trie

static struct fib_trie_iter *trie_iter(struct seq_file *seq)
{
	return static_cast<struct fib_trie_iter *>(seq->private_);
}

// The first node of the first non-empty table from bucket h on, starting
// after table tb when it is given.
static struct rt_trie_node *fib_trie_first_from(struct fib_trie_iter *iter, unsigned int h, struct fib_table *tb)
{
	struct hlist_head *hash = net_ipv4(iter->net)->fib_table_hash;
	for (; h < FIB_TABLE_HASHSZ; h++, tb = nullptr) {
		struct hlist_node *node = tb ? __atomic_load_n(&tb->tb_hlist.next, __ATOMIC_ACQUIRE)
					     : __atomic_load_n(&hash[h].first, __ATOMIC_ACQUIRE);
		for (; node; node = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)) {
			struct fib_table *t = hlist_entry(node, struct fib_table, tb_hlist);
			if (struct rt_trie_node *n = fib_trie_get_first(iter, &t->tb_data)) {
				iter->tb = t;
				return n;
			}
		}
	}
	return nullptr;
}

static void *fib_trie_get_idx(struct seq_file *seq, loff_t pos)
{
	struct fib_trie_iter *iter = trie_iter(seq);
	loff_t idx = 0;
	for (struct rt_trie_node *n = fib_trie_first_from(iter, 0, nullptr); n;) {
		if (pos == idx++)
			return n;
		n = fib_trie_get_next(iter);
		if (!n)
			n = fib_trie_first_from(iter, iter->tb->tb_id % FIB_TABLE_HASHSZ, iter->tb);
	}
	return nullptr;
}

static void *fib_trie_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return fib_trie_get_idx(seq, *pos);
}

static void *fib_trie_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	struct fib_trie_iter *iter = trie_iter(seq);
	++*pos;
	struct rt_trie_node *n = fib_trie_get_next(iter);
	if (!n)
		n = fib_trie_first_from(iter, iter->tb->tb_id % FIB_TABLE_HASHSZ, iter->tb);
	return n;
}

static void fib_trie_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

static void seq_indent(struct seq_file *seq, int n)
{
	while (n-- > 0)
		seq_puts(seq, "   ");
}

static void fib_table_print(struct seq_file *seq, const struct fib_table *tb)
{
	if (tb->tb_id == RT_TABLE_LOCAL)
		seq_puts(seq, "Local:\n");
	else if (tb->tb_id == RT_TABLE_MAIN)
		seq_puts(seq, "Main:\n");
	else
		seq_printf(seq, "Id %d:\n", tb->tb_id);
}

struct trie_leaf_ctx {
	struct seq_file *seq;
	int depth;
};

static void fib_trie_show_alias(void *arg, int plen, struct fib_alias *fa)
{
	auto *ctx = static_cast<struct trie_leaf_ctx *>(arg);
	char buf1[32], buf2[32];
	seq_indent(ctx->seq, ctx->depth + 1);
	seq_printf(ctx->seq, "  /%d %s %s", plen, fib_scope_name(fa->fa_info->fib_scope, buf1, sizeof(buf1)),
		   fib_type_name(fa->fa_type, buf2, sizeof(buf2)));
	if (fa->fa_tos)
		seq_printf(ctx->seq, " tos=%d", fa->fa_tos);
	seq_putc(ctx->seq, '\n');
}

static int fib_trie_seq_show(struct seq_file *seq, void *v)
{
	const struct fib_trie_iter *iter = trie_iter(seq);
	struct fib_trie_node_view view;
	fib_trie_node_describe(static_cast<struct rt_trie_node *>(v), &view);
	if (view.is_root)
		fib_table_print(seq, iter->tb);
	if (!view.is_leaf) {
		u32 prefix = htonl(view.pos ? view.key & ~((1ULL << (32 - view.pos)) - 1) : 0);
		seq_indent(seq, static_cast<int>(iter->depth) - 1);
		seq_printf(seq, "  +-- %pI4/%u %u %u %u\n", &prefix, view.pos, view.bits, view.full_children,
			   view.empty_children);
		return 0;
	}
	u32 key = htonl(view.key);
	seq_indent(seq, static_cast<int>(iter->depth));
	seq_printf(seq, "  |-- %pI4\n", &key);
	struct trie_leaf_ctx ctx = {seq, static_cast<int>(iter->depth)};
	fib_leaf_for_each_route(view.leaf, fib_trie_show_alias, &ctx);
	return 0;
}

static const struct seq_operations fib_trie_seq_ops = {fib_trie_seq_start, fib_trie_seq_stop, fib_trie_seq_next,
						       fib_trie_seq_show};

static int fib_trie_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &fib_trie_seq_ops, sizeof(struct fib_trie_iter));
}

static constexpr struct file_operations fib_trie_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_trie_seq_open,
	.release = seq_release_net,
};

// ---------------------------------------------------------------- fib_triestat

static void trie_show_stats(struct seq_file *seq, const struct trie_stat *stat)
{
	size_t leaf_size, leaf_info_size, tnode_size;
	fib_trie_record_sizes(&leaf_size, &leaf_info_size, &tnode_size);
	unsigned int avdepth = stat->leaves ? stat->totdepth * 100 / stat->leaves : 0;
	seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, avdepth % 100);
	seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);
	seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
	seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
	seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);

	unsigned int max = TRIE_STAT_MAX_BITS;
	while (max > 0 && stat->nodesizes[max - 1] == 0)
		max--;
	unsigned int pointers = 0;
	for (unsigned int i = 1; i < max; i++)
		if (stat->nodesizes[i] != 0) {
			seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
			pointers += (1U << i) * stat->nodesizes[i];
		}
	seq_putc(seq, '\n');
	seq_printf(seq, "\tPointers: %u\n", pointers);
	size_t bytes = stat->leaves * leaf_size + stat->prefixes * leaf_info_size + stat->tnodes * tnode_size +
		       pointers * sizeof(void *);
	seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
	seq_printf(seq, "Total size: %u  kB\n", static_cast<unsigned int>((bytes + 1023) / 1024));
}

static void trie_show_usage(struct seq_file *seq, const struct trie_use_stats *stats)
{
	seq_puts(seq, "\nCounters:\n---------\n");
	seq_printf(seq, "gets = %u\n", stats->gets);
	seq_printf(seq, "backtracks = %u\n", stats->backtrack);
	seq_printf(seq, "semantic match passed = %u\n", stats->semantic_match_passed);
	seq_printf(seq, "semantic match miss = %u\n", stats->semantic_match_miss);
	seq_printf(seq, "null node hit= %u\n", stats->null_node_hit);
	seq_printf(seq, "skipped node resize = %u\n\n", stats->resize_node_skipped);
}

static int fib_triestat_seq_show(struct seq_file *seq, void *)
{
	// A single-record file: the namespace is the seq file's private data.
	auto *net = static_cast<struct net *>(seq->private_);
	size_t leaf_size, leaf_info_size, tnode_size;
	fib_trie_record_sizes(&leaf_size, &leaf_info_size, &tnode_size);
	seq_printf(seq, "Basic info: size of leaf: %zu bytes, size of tnode: %zu bytes.\n", leaf_size, tnode_size);
	RcuReadGuard rcu;
	struct hlist_head *hash = net_ipv4(net)->fib_table_hash;
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct fib_table *tb;
		hlist_for_each_entry_rcu(tb, &hash[h], tb_hlist) {
			struct trie_stat stat;
			fib_table_print(seq, tb);
			trie_collect_stats(&tb->tb_data, &stat);
			trie_show_stats(seq, &stat);
			trie_show_usage(seq, &tb->tb_data.stats);
		}
	}
	return 0;
}

static int fib_triestat_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, fib_triestat_seq_show);
}

static constexpr struct file_operations fib_triestat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_triestat_seq_open,
	.release = single_release_net,
};

// ---------------------------------------------------------------- route

// Per-open state; the namespace handle comes first (seq_net_private).
struct fib_route_iter {
	struct net *net;
	struct fib_table *main_tb;
	loff_t pos; // leaves passed
	u32 key;    // key of the last leaf reached
};

static struct fib_route_iter *route_iter(struct seq_file *seq)
{
	return static_cast<struct fib_route_iter *>(seq->private_);
}

static struct leaf *fib_route_get_idx(struct fib_route_iter *iter, loff_t pos)
{
	struct trie *t = &iter->main_tb->tb_data;
	struct leaf *l = nullptr;
	pos--; // position 0 is the header
	if (iter->pos > 0 && pos >= iter->pos && (l = fib_trie_find_leaf(t, iter->key)) != nullptr) {
		pos -= iter->pos;
	} else {
		iter->pos = 0;
		l = fib_trie_first_leaf(t);
	}
	while (l && pos-- > 0) {
		iter->pos++;
		l = fib_trie_next_leaf(l);
	}
	if (l)
		iter->key = fib_leaf_key(l);
	else
		iter->pos = 0;
	return l;
}

static void *fib_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct fib_route_iter *iter = route_iter(seq);
	rcu_read_lock();
	struct fib_table *tb = fib_get_table(seq_file_net_of(seq), RT_TABLE_MAIN);
	if (!tb)
		return nullptr;
	iter->main_tb = tb;
	if (*pos != 0)
		return fib_route_get_idx(iter, *pos);
	iter->pos = 0;
	iter->key = 0;
	return SEQ_START_TOKEN;
}

static void *fib_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct fib_route_iter *iter = route_iter(seq);
	++*pos;
	struct leaf *l;
	if (v == SEQ_START_TOKEN) {
		iter->pos = 0;
		l = fib_trie_first_leaf(&iter->main_tb->tb_data);
	} else {
		iter->pos++;
		l = fib_trie_next_leaf(static_cast<struct leaf *>(v));
	}
	if (l)
		iter->key = fib_leaf_key(l);
	else
		iter->pos = 0;
	return l;
}

static void fib_route_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

static unsigned int fib_flag_trans(int type, u32 mask, const struct fib_info *fi)
{
	unsigned int flags = 0;
	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags = RTF_REJECT;
	if (fi && fi->fib_nh[0].nh_gw)
		flags |= RTF_GATEWAY;
	if (mask == 0xFFFFFFFF)
		flags |= RTF_HOST;
	return flags | RTF_UP;
}

struct route_line_ctx {
	struct seq_file *seq;
	u32 prefix; // network order
};

static void fib_route_show_one(void *arg, int plen, struct fib_alias *fa)
{
	auto *ctx = static_cast<struct route_line_ctx *>(arg);
	struct seq_file *seq = ctx->seq;
	if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
		return;
	u32 mask = inet_make_mask(plen);
	const struct fib_info *fi = fa->fa_info;
	unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);
	seq_setwidth(seq, 127);
	if (fi) {
		u32 advmss = fib_metric(fi, RTAX_ADVMSS);
		seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
			   fi->fib_nh[0].nh_dev ? fi->fib_nh[0].nh_dev->name : "*", ctx->prefix, fi->fib_nh[0].nh_gw,
			   flags, 0, 0, fi->fib_priority, mask, advmss ? advmss + 40 : 0, fib_metric(fi, RTAX_WINDOW),
			   fib_metric(fi, RTAX_RTT) >> 3);
	} else {
		seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", ctx->prefix, 0, flags, 0, 0, 0,
			   mask, 0, 0, 0);
	}
	seq_pad(seq, '\n');
}

static int fib_route_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
		return 0;
	}
	auto *l = static_cast<struct leaf *>(v);
	struct route_line_ctx ctx = {seq, htonl(fib_leaf_key(l))};
	fib_leaf_for_each_route(l, fib_route_show_one, &ctx);
	return 0;
}

static const struct seq_operations fib_route_seq_ops = {fib_route_seq_start, fib_route_seq_stop,
							fib_route_seq_next, fib_route_seq_show};

static int fib_route_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &fib_route_seq_ops, sizeof(struct fib_route_iter));
}

static constexpr struct file_operations fib_route_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_route_seq_open,
	.release = seq_release_net,
};

extern "C" int fib_proc_init(struct net *net)
{
	if (proc_net_register_file(net, "fib_trie", 0444, &fib_trie_fops))
		return -ENOMEM;
	if (proc_net_register_file(net, "fib_triestat", 0444, &fib_triestat_fops))
		goto out_trie;
	if (proc_net_register_file(net, "route", 0444, &fib_route_fops))
		goto out_triestat;
	return 0;
out_triestat:
	proc_net_remove_file(net, "fib_triestat");
out_trie:
	proc_net_remove_file(net, "fib_trie");
	return -ENOMEM;
}

extern "C" void fib_proc_exit(struct net *net)
{
	proc_net_remove_file(net, "fib_trie");
	proc_net_remove_file(net, "fib_triestat");
	proc_net_remove_file(net, "route");
}
