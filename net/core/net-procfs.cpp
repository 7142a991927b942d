// The device files of /proc/net: "dev" (interface counters), "softnet_stat",
// "ptype" and "dev_mcast".
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/iw_handler.h>
#include <varno/netdevice.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/seq_file.h>
#include <varno/cpumask.h>
#include <varno/fs.h>

#include "dev_internal.h"

// A position: bits 23 to 30 pick a name-hash bucket, the low 23 bits count
// devices within it from 1.
constexpr unsigned int BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;
constexpr loff_t bucket_of(loff_t pos) { return pos >> BUCKET_SPACE; }
constexpr loff_t offset_of(loff_t pos) { return pos & ((loff_t{1} << BUCKET_SPACE) - 1); }
constexpr loff_t set_bucket_offset(loff_t b, loff_t o) { return (b << BUCKET_SPACE) | o; }

static struct net_device *dev_from_same_bucket(struct net *net, loff_t *pos)
{
	struct hlist_head *h = &net->dev_name_head[bucket_of(*pos)];
	loff_t count = 0;
	struct net_device *dev;
	hlist_for_each_entry_rcu(dev, h, name_hlist)
		if (++count == offset_of(*pos))
			return dev;
	return nullptr;
}

static struct net_device *dev_from_bucket(struct net *net, loff_t *pos)
{
	while (bucket_of(*pos) < static_cast<loff_t>(NETDEV_HASHENTRIES)) {
		if (struct net_device *dev = dev_from_same_bucket(net, pos))
			return dev;
		*pos = set_bucket_offset(bucket_of(*pos) + 1, 1);
	}
	return nullptr;
}

static void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	if (bucket_of(*pos) >= static_cast<loff_t>(NETDEV_HASHENTRIES))
		return nullptr;
	return dev_from_bucket(seq_file_net_of(seq), pos);
}

static void *dev_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	if (offset_of(*pos) == 0)
		*pos = set_bucket_offset(bucket_of(*pos), 1);
	return dev_from_bucket(seq_file_net_of(seq), pos);
}

static void dev_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

static int dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n");
		return 0;
	}
	auto *dev = static_cast<struct net_device *>(v);
	struct rtnl_link_stats64 s;
	dev_get_stats(dev, &s);
	seq_printf(seq,
		   "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
		   dev->name, s.rx_bytes, s.rx_packets, s.rx_errors, s.rx_dropped + s.rx_missed_errors,
		   s.rx_fifo_errors, s.rx_length_errors + s.rx_over_errors + s.rx_crc_errors + s.rx_frame_errors,
		   s.rx_compressed, s.multicast, s.tx_bytes, s.tx_packets, s.tx_errors, s.tx_dropped,
		   s.tx_fifo_errors, s.collisions,
		   s.tx_carrier_errors + s.tx_aborted_errors + s.tx_window_errors + s.tx_heartbeat_errors,
		   s.tx_compressed);
	return 0;
}

static int dev_mc_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		return 0;
	auto *dev = static_cast<struct net_device *>(v);
	SpinLockBhGuard guard(dev->addr_list_lock);
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &dev->mc.list, list) {
		seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use ? 1 : 0);
		for (int i = 0; i < dev->addr_len; i++)
			seq_printf(seq, "%02x", ha->addr[i]);
		seq_puts(seq, "\n");
	}
	return 0;
}

static const struct seq_operations dev_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, dev_seq_show};
static const struct seq_operations dev_mc_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, dev_mc_seq_show};

// softnet_stat: one line per online processor, in processor order. The
// processor's number is not printed: readers count lines.
extern "C" void *softnet_seq_start(struct seq_file *, loff_t *pos)
{
	while (*pos < nr_cpu_ids) {
		if (cpu_online(static_cast<unsigned int>(*pos)))
			return softnet_data_of(static_cast<int>(*pos));
		++*pos;
	}
	return nullptr;
}

extern "C" void *softnet_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return softnet_seq_start(seq, pos);
}

extern "C" void softnet_seq_stop(struct seq_file *, void *) {}

// The counters are read without a lock: a line may be slightly stale.
extern "C" int softnet_seq_show(struct seq_file *seq, void *v)
{
	auto *sd = static_cast<struct softnet_data *>(v);
	unsigned int flow_limit_count = 0;
	{
		RcuReadGuard rcu;
		if (const struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit))
			flow_limit_count = static_cast<unsigned int>(fl->count);
	}
	seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
		   sd->time_squeeze, 0, 0, 0, 0, 0, sd->cpu_collision, sd->received_rps, flow_limit_count);
	return 0;
}

static const struct seq_operations softnet_seq_ops = {softnet_seq_start, softnet_seq_stop, softnet_seq_next,
						      softnet_seq_show};

// A plain sequence: the counters belong to processors, not namespaces.
extern "C" int softnet_seq_open(struct inode *, struct file *file)
{
	return seq_open(file, &softnet_seq_ops);
}

static const struct file_operations softnet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = softnet_seq_open,
	.release = seq_release,
};

// ptype: position 0 is the header, position n the handler n - 1 of the
// walk (ptype_all, then the buckets of ptype_base in order). The lists
// are read under RCU from start to stop.
extern "C" void *ptype_seq_start(struct seq_file *, loff_t *pos)
{
	rcu_read_lock();
	return *pos ? static_cast<void *>(ptype_get_idx(*pos - 1)) : SEQ_START_TOKEN;
}

// Goes on along the current handler's list; at its end, to the first
// handler of the next bucket that has one (the bucket is the handler's
// own, recomputed from its type).
extern "C" void *ptype_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return ptype_get_idx(0);
	auto *pt = static_cast<struct packet_type *>(v);
	struct list_head *next = rcu_dereference(pt->list.next);
	unsigned int hash;
	if (pt->type == htons(ETH_P_ALL)) {
		if (next != &ptype_all)
			return list_entry(next, struct packet_type, list);
		hash = 0;
		next = rcu_dereference(ptype_base[0].next);
	} else {
		hash = ntohs(pt->type) & 15;
	}
	while (next == &ptype_base[hash]) {
		if (++hash >= 16)
			return nullptr;
		next = rcu_dereference(ptype_base[hash].next);
	}
	return list_entry(next, struct packet_type, list);
}

extern "C" void ptype_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

extern "C" int ptype_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Type Device      Function\n");
		return 0;
	}
	auto *pt = static_cast<struct packet_type *>(v);
	// A handler bound to a device shows only in that device's namespace.
	if (pt->dev && !net_eq(dev_net(pt->dev), seq_file_net_of(seq)))
		return SEQ_SKIP;
	if (pt->type == htons(ETH_P_ALL))
		seq_puts(seq, "ALL ");
	else
		seq_printf(seq, "%04x", ntohs(pt->type));
	seq_printf(seq, " %-8s %pf\n", pt->dev ? pt->dev->name : "", reinterpret_cast<void *>(pt->func));
	return 0;
}

static const struct seq_operations ptype_seq_ops = {ptype_seq_start, ptype_seq_stop, ptype_seq_next,
						    ptype_seq_show};

// The namespace reference rides in the file's private record.
extern "C" int ptype_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ptype_seq_ops, sizeof(struct net *));
}

static const struct file_operations ptype_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ptype_seq_open,
	.release = seq_release_net,
};

static int dev_proc_net_init(struct net *net)
{
	struct Entry {
		const char *name;
		const struct file_operations *fops;
	};
	static constexpr Entry entries[] = {
		{"dev", &proc_net_seq_fops<&dev_seq_ops>},
		{"softnet_stat", &softnet_seq_fops},
		{"ptype", &ptype_seq_fops},
	};
	constexpr size_t count = sizeof(entries) / sizeof(entries[0]);
	for (size_t i = 0; i < count; i++) {
		if (proc_net_register_file(net, entries[i].name, 0444, entries[i].fops)) {
			while (i--)
				proc_net_remove_file(net, entries[i].name);
			return -ENOMEM;
		}
	}
	if (wext_proc_init(net)) {
		for (size_t i = count; i--;)
			proc_net_remove_file(net, entries[i].name);
		return -ENOMEM;
	}
	return 0;
}

static void dev_proc_net_exit(struct net *net)
{
	wext_proc_exit(net);
	static constexpr const char *names[] = {"ptype", "softnet_stat", "dev"};
	for (const char *name : names)
		proc_net_remove_file(net, name);
}

// dev_mcast has a set of its own, registered after the counters' set, so
// a namespace's exit removes it first.
static int dev_mc_net_init(struct net *net)
{
	return proc_net_register_file(net, "dev_mcast", 0, &proc_net_seq_fops<&dev_mc_seq_ops>) ? -ENOMEM : 0;
}

static void dev_mc_net_exit(struct net *net)
{
	proc_net_remove_file(net, "dev_mcast");
}

static constinit struct pernet_operations dev_proc_ops = pernet_ops(dev_proc_net_init, dev_proc_net_exit);
static constinit struct pernet_operations dev_mc_net_ops = pernet_ops(dev_mc_net_init, dev_mc_net_exit);

extern "C" int dev_proc_init(void)
{
	if (const int err = register_pernet_subsys(&dev_proc_ops))
		return err;
	return register_pernet_subsys(&dev_mc_net_ops);
}
