// Test module, not part of the system: a packet-filter queue handler that
// parks queued packets and gives each back with the verdict written to
// its debugfs file, and hooks on the local delivery point of IPv4 and
// IPv6 that queue UDP datagrams to port 4977 to queue 0.
//
// The handler serves queues 0 and 1 and refuses any other number as a
// queue nobody serves (-ESRCH). nf_vqueue/queue lists the parked packets,
// one line each: "<id> <family> <hook point> <queue> <length>". Writing
// "<id> <verdict word>" gives packet <id> back with that verdict (decimal
// or 0x-prefixed); an id not parked gets -ENOENT, a malformed line
// -EINVAL. A parked packet holds this module, which therefore cannot be
// unloaded before every packet is given back.
#include <uapi/varno/ipv6.h>
#include <varno/byteorder.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/nf_queue.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <varno/udp.h>

#include "nf_vtest_udp.h"

namespace {

constexpr u16 queued_port = 4977;
constexpr unsigned int served_queues = 2;

DEFINE_SPINLOCK(parked_lock);
LIST_HEAD(parked);         // nf_queue_entry.list, under parked_lock
unsigned int next_id = 1;  // under parked_lock
struct dentry *debugfs_dir;

int park(struct nf_queue_entry *entry, unsigned int queuenum)
{
	if (queuenum >= served_queues)
		return -ESRCH;
	SpinLockBhGuard guard(parked_lock);
	// The queue number rides in the high bits of the id's word.
	entry->id = next_id++ | (queuenum << 24);
	list_add_tail(&entry->list, &parked);
	return 0;
}

const struct nf_queue_handler vqueue_handler = {park};

// The parked entry with this id, taken off the list; NULL when none.
struct nf_queue_entry *unpark(unsigned int id)
{
	SpinLockBhGuard guard(parked_lock);
	struct nf_queue_entry *entry;
	list_for_each_entry(entry, &parked, list) {
		if ((entry->id & 0xffffff) == id) {
			list_del(&entry->list);
			return entry;
		}
	}
	return nullptr;
}

constinit struct nf_hook_ops vqueue_hooks[] = {
	nf_vtest_local_in(nf_vtest_port_hook<NFPROTO_IPV4, queued_port, nf_queue_verdict(0)>, NFPROTO_IPV4, THIS_MODULE),
	nf_vtest_local_in(nf_vtest_port_hook<NFPROTO_IPV6, queued_port, nf_queue_verdict(0)>, NFPROTO_IPV6, THIS_MODULE),
};

constexpr size_t listing_size = 4096;

ssize_t queue_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	char *text = static_cast<char *>(kmalloc(listing_size, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	size_t len = 0;
	{
		SpinLockBhGuard guard(parked_lock);
		struct nf_queue_entry *entry;
		list_for_each_entry(entry, &parked, list) {
			len += scnprintf(text + len, listing_size - len, "%u %u %u %u %u\n", entry->id & 0xffffff,
					 entry->pf, entry->hook, entry->id >> 24, entry->skb->len);
		}
	}
	const ssize_t ret = simple_read_from_buffer(buf, count, ppos, text, len);
	kfree(text);
	return ret;
}

ssize_t queue_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
	char line[48];
	if (count == 0 || count >= sizeof(line))
		return -EINVAL;
	if (copy_from_user(line, buf, count))
		return -EFAULT;
	line[count] = '\0';
	unsigned int id, verdict;
	char rest;
	if (sscanf(line, "%u %i %c", &id, reinterpret_cast<int *>(&verdict), &rest) != 2)
		return -EINVAL;
	struct nf_queue_entry *entry = unpark(id);
	if (!entry)
		return -ENOENT;
	nf_reinject(entry, verdict);
	return static_cast<ssize_t>(count);
}

const struct file_operations queue_fops = {
	.owner = THIS_MODULE,
	.read = queue_read,
	.write = queue_write,
};

int __init nf_vqueue_init(void)
{
	debugfs_dir = debugfs_create_dir("nf_vqueue", nullptr);
	if (!debugfs_dir || !debugfs_create_file("queue", 0600, debugfs_dir, nullptr, &queue_fops)) {
		debugfs_remove_recursive(debugfs_dir);
		return -ENOMEM;
	}
	nf_register_queue_handler(&vqueue_handler);
	if (const int err = nf_register_hooks(vqueue_hooks, 2)) {
		nf_unregister_queue_handler();
		debugfs_remove_recursive(debugfs_dir);
		return err;
	}
	return 0;
}

// Every parked packet holds the module, so none is parked by now.
void nf_vqueue_exit(void)
{
	nf_unregister_hooks(vqueue_hooks, 2);
	nf_unregister_queue_handler();
	debugfs_remove_recursive(debugfs_dir);
}

} // namespace

module_init(nf_vqueue_init);
module_exit(nf_vqueue_exit);
