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
#include <varno/rcupdate.h>
#include <varno/seq_file.h>

#include "fib_lookup.h"

extern "C" int proc_net_register_file(struct net *net, const char *name, umode_t mode,
				      const struct file_operations *fops);
extern "C" void proc_net_remove_file(struct net *net, const char *name);
extern "C" struct net *seq_file_net_of(struct seq_file *seq);
extern "C" int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size);
extern "C" int seq_release_net(struct inode *inode, struct file *file);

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

// Route flags of the traditional format.
enum : unsigned int {
	RTF_UP = 0x0001,
	RTF_GATEWAY = 0x0002,
	RTF_HOST = 0x0004,
	RTF_REJECT = 0x0200,
};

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

static const struct file_operations fib_route_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_route_seq_open,
	.release = seq_release_net,
};

extern "C" int fib_proc_init(struct net *net)
{
	if (proc_net_register_file(net, "route", 0444, &fib_route_fops))
		return -ENOMEM;
	return 0;
}

extern "C" void fib_proc_exit(struct net *net) { proc_net_remove_file(net, "route"); }
