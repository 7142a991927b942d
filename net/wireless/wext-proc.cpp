// /proc/net/wireless: a line of link quality and discarded-packet counts
// per wireless device of the namespace. Each read step holds the
// routing-netlink lock from start to stop, so the device list and the
// drivers' records stay put while a step prints them.
#include <varno/errno.h>
#include <varno/iw_handler.h>
#include <varno/netdevice.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/seq_file.h>

namespace {

// A quality value as printed: with the dBm bit, levels are signed.
int quality_value(u8 value, u8 updated)
{
	return (updated & IW_QUALITY_DBM) ? static_cast<int>(value) - 256 : value;
}

char updated_mark(u8 updated, u8 bit)
{
	return (updated & bit) ? '.' : ' ';
}

void wireless_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	struct iw_statistics *stats = get_wireless_stats(dev);
	static constexpr struct iw_statistics nullstats = {};
	const struct iw_statistics *shown = stats;
	// A device with handlers but no statistics shows zeroes.
	if (!shown) {
		if (!dev->wireless_handlers)
			return;
		shown = &nullstats;
	}
	const u8 updated = shown->qual.updated;
	seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, shown->status,
		   shown->qual.qual, updated_mark(updated, IW_QUALITY_QUAL_NEW),
		   quality_value(shown->qual.level, updated), updated_mark(updated, IW_QUALITY_LEVEL_NEW),
		   quality_value(shown->qual.noise, updated), updated_mark(updated, IW_QUALITY_NOISE_NEW),
		   shown->discard.nwid, shown->discard.code, shown->discard.fragment, shown->discard.retries,
		   shown->discard.misc, shown->miss.beacon);
	if (stats)
		stats->qual.updated &= static_cast<u8>(~IW_QUALITY_ALL_NEW);
}

struct net_device *device_at(struct net *net, loff_t pos)
{
	struct net_device *dev;
	loff_t n = 0;
	for_each_netdev(net, dev)
		if (++n == pos)
			return dev;
	return nullptr;
}

void *wireless_dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	rtnl_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	return device_at(seq_file_net_of(seq), *pos);
}

void *wireless_dev_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return device_at(seq_file_net_of(seq), *pos);
}

void wireless_dev_seq_stop(struct seq_file *, void *)
{
	rtnl_unlock();
}

int wireless_dev_seq_show(struct seq_file *seq, void *v)
{
	cond_resched();
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq,
			   "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
			   " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
			   WEXT_VERSION);
		return 0;
	}
	wireless_seq_printf_stats(seq, static_cast<struct net_device *>(v));
	return 0;
}

constexpr struct seq_operations wireless_seq_ops = {
	.start = wireless_dev_seq_start,
	.stop = wireless_dev_seq_stop,
	.next = wireless_dev_seq_next,
	.show = wireless_dev_seq_show,
};

// seq_open_wireless: a sequence over the namespace's devices.
constexpr const struct file_operations *wireless_seq_fops = &proc_net_seq_fops<&wireless_seq_ops>;

} // namespace

extern "C" int wext_proc_init(struct net *net)
{
	return proc_net_register_file(net, "wireless", 0444, wireless_seq_fops) ? -ENOMEM : 0;
}

extern "C" void wext_proc_exit(struct net *net)
{
	proc_net_remove_file(net, "wireless");
}
