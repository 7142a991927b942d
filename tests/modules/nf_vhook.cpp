// Test module, not part of the system: a packet-filter hook on every hook
// point of IPv4 and IPv6 whose verdict a test programs, for UDP datagrams
// to one port per family and hook point; every other packet is accepted.
//
// nf_vhook/verdicts takes lines "<family> <hook> <port> <verdict word>"
// (family 2 or 10, hook 0 to 4, the word decimal or 0x-prefixed: accept,
// drop with an error in its high bits, stolen, queue to a number with or
// without bypass, repeat); port 0 takes the programming away. A repeat
// is given once, then the entry accepts, so that a packet cannot loop.
// Reading lists "<family> <hook> <port> <verdict word> <packets seen>"
// for the programmed entries. A packet that meets a programmed verdict is
// also handed to the family's bound logger with the prefix "nf_vhook ".
#include <uapi/varno/netfilter.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/nf_log.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>

#include "nf_vtest_udp.h"

namespace {

constexpr u8 families[] = {NFPROTO_IPV4, NFPROTO_IPV6};
constexpr unsigned int hook_points = NF_INET_NUMHOOKS;
constexpr unsigned int entries = sizeof(families) * hook_points;

struct programmed {
	u16 port; // 0: none
	unsigned int verdict;
	unsigned long seen;
};

DEFINE_SPINLOCK(programmed_lock); // hooks run in softirqs: bottom halves off
struct programmed table[entries]; // under programmed_lock

constexpr unsigned int slot(unsigned int family_index, unsigned int hook) { return family_index * hook_points + hook; }

// The verdict for a packet at slot: the programmed one when the port is
// its own, else accept. A repeat goes back to accept once given.
unsigned int verdict_for(unsigned int at, u16 port)
{
	SpinLockBhGuard guard(programmed_lock);
	struct programmed &p = table[at];
	if (!p.port || p.port != port)
		return NF_ACCEPT;
	p.seen++;
	const unsigned int verdict = p.verdict;
	if ((verdict & NF_VERDICT_MASK) == NF_REPEAT)
		p.verdict = NF_ACCEPT;
	return verdict;
}

unsigned int vhook(const struct nf_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
		   const struct net_device *out, nf_okfn)
{
	const auto at = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(ops->priv));
	const unsigned int verdict = verdict_for(at, nf_vtest_udp_dest(skb, ops->pf));
	if (verdict == NF_ACCEPT)
		return verdict;
	const struct net_device *dev = in ? in : out;
	nf_log_packet(dev ? dev_net(dev) : &init_net, ops->pf, ops->hooknum, skb, in, out, nullptr, "nf_vhook ");
	if ((verdict & NF_VERDICT_MASK) == NF_STOLEN)
		kfree_skb(skb);
	return verdict;
}

struct nf_hook_ops vhook_ops[entries];

constexpr size_t listing_size = 1024;

ssize_t verdicts_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	char *text = static_cast<char *>(kmalloc(listing_size, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	size_t len = 0;
	{
		SpinLockBhGuard guard(programmed_lock);
		for (unsigned int i = 0; i < entries; i++)
			if (table[i].port)
				len += scnprintf(text + len, listing_size - len, "%u %u %u 0x%x %lu\n",
						 families[i / hook_points], i % hook_points, table[i].port,
						 table[i].verdict, table[i].seen);
	}
	const ssize_t ret = simple_read_from_buffer(buf, count, ppos, text, len);
	kfree(text);
	return ret;
}

ssize_t verdicts_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
	char line[64];
	if (count == 0 || count >= sizeof(line))
		return -EINVAL;
	if (copy_from_user(line, buf, count))
		return -EFAULT;
	line[count] = '\0';
	unsigned int family, hook, port, verdict;
	char rest;
	if (sscanf(line, "%u %u %u %i %c", &family, &hook, &port, reinterpret_cast<int *>(&verdict), &rest) != 4 ||
	    hook >= hook_points || port > 0xffff)
		return -EINVAL;
	unsigned int family_index = 0;
	while (family_index < sizeof(families) && families[family_index] != family)
		family_index++;
	if (family_index == sizeof(families))
		return -EAFNOSUPPORT;
	SpinLockBhGuard guard(programmed_lock);
	table[slot(family_index, hook)] = {static_cast<u16>(port), verdict, 0};
	return static_cast<ssize_t>(count);
}

const struct file_operations verdicts_fops = {
	.owner = THIS_MODULE,
	.read = verdicts_read,
	.write = verdicts_write,
};

struct dentry *debugfs_dir;

int __init nf_vhook_init(void)
{
	for (unsigned int f = 0; f < sizeof(families); f++)
		for (unsigned int h = 0; h < hook_points; h++) {
			struct nf_hook_ops &ops = vhook_ops[slot(f, h)];
			ops.hook = vhook;
			ops.owner = THIS_MODULE;
			ops.priv = reinterpret_cast<void *>(static_cast<uintptr_t>(slot(f, h)));
			ops.pf = families[f];
			ops.hooknum = h;
			ops.priority = 0;
		}
	debugfs_dir = debugfs_create_dir("nf_vhook", nullptr);
	if (!debugfs_dir || !debugfs_create_file("verdicts", 0600, debugfs_dir, nullptr, &verdicts_fops)) {
		debugfs_remove_recursive(debugfs_dir);
		return -ENOMEM;
	}
	if (const int err = nf_register_hooks(vhook_ops, entries)) {
		debugfs_remove_recursive(debugfs_dir);
		return err;
	}
	return 0;
}

void nf_vhook_exit(void)
{
	nf_unregister_hooks(vhook_ops, entries);
	debugfs_remove_recursive(debugfs_dir);
}

} // namespace

module_init(nf_vhook_init);
module_exit(nf_vhook_exit);
