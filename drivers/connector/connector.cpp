// The connector: one kernel socket on the NETLINK_CONNECTOR unit of the
// initial namespace, the callback queue messages from programs are
// handed to, and sends to an identifier's group or to one port.
//
// Lock: the queue's queue_lock guards its list only; a delivery runs with
// an entry reference and no lock, so a callback may sleep.
#include <varno/connector.h>
#include <varno/connector_rules.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>

namespace {

void cn_rx_skb(struct sk_buff *skb);

constinit struct cn_dev cdev = {
	.id = {0, 0},
	.seq = 0,
	.groups = 0,
	.nls = nullptr,
	.input = cn_rx_skb,
	.cbdev = nullptr,
};

// Set once the socket and the queue exist, cleared before they go.
constinit int cn_already_initialized;

// The entry of identifier id with a reference taken, or NULL.
struct cn_callback_entry *get_callback(const struct cb_id *id)
{
	struct cn_queue_dev *dev = cdev.cbdev;
	SpinLockBhGuard guard(dev->queue_lock);
	struct cn_callback_entry *cbq = cn_queue_find_callback_locked(dev, id);
	if (cbq)
		atomic_inc(&cbq->refcnt);
	return cbq;
}

// The group sends to id go to, or false when nobody registered it.
bool callback_group(const struct cb_id *id, u32 *group)
{
	struct cn_queue_dev *dev = cdev.cbdev;
	SpinLockBhGuard guard(dev->queue_lock);
	const struct cn_callback_entry *cbq = cn_queue_find_callback_locked(dev, id);
	if (cbq)
		*group = cbq->group;
	return cbq != nullptr;
}

// Only the first netlink message of a packet is looked at. The packet is
// held for the callback, which may keep pointers into it while it runs.
void cn_rx_skb(struct sk_buff *skb)
{
	struct sk_buff *held = skb_get(skb);
	struct SkbPut {
		struct sk_buff *skb;
		~SkbPut() { kfree_skb(skb); }
	} put{held};

	if (skb->len < connector_rules::nlmsg_header_len)
		return;
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
	if (!connector_rules::header_acceptable(skb->len, nlh->nlmsg_len))
		return;
	auto *msg = static_cast<struct cn_msg *>(nlmsg_data(nlh));
	if (!connector_rules::data_fits(nlh->nlmsg_len, msg->len))
		return;

	struct cn_callback_entry *cbq = get_callback(&msg->id);
	if (!cbq)
		return;
	cbq->callback(msg, &NETLINK_CB(skb));
	cn_queue_release_callback(cbq);
}

int cn_proc_show(struct seq_file *m, void *)
{
	struct cn_queue_dev *dev = cdev.cbdev;
	seq_printf(m, "Name            ID\n");
	SpinLockBhGuard guard(dev->queue_lock);
	for (struct cn_callback_entry *cbq : list_entries<&cn_callback_entry::callback_entry>(&dev->queue_list))
		seq_printf(m, "%-15s %u:%u\n", cbq->id.name, cbq->id.id.idx, cbq->id.id.val);
	return 0;
}

int cn_proc_open(struct inode *, struct file *file) { return single_open(file, cn_proc_show, nullptr); }

constinit const struct file_operations cn_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cn_proc_open,
	.release = single_release,
};

int __init cn_init(void)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = connector_rules::groups;
	cfg.input = cdev.input;
	cdev.nls = netlink_kernel_create(&init_net, connector_rules::netlink_unit, &cfg);
	if (!cdev.nls)
		return -EIO;
	cdev.cbdev = cn_queue_alloc_dev("cqueue", cdev.nls);
	if (!cdev.cbdev) {
		netlink_kernel_release(cdev.nls);
		cdev.nls = nullptr;
		return -EINVAL;
	}
	__atomic_store_n(&cn_already_initialized, 1, __ATOMIC_RELEASE);
	proc_create("connector", S_IRUGO, init_net.proc_net, &cn_file_ops);
	return 0;
}

bool running() { return __atomic_load_n(&cn_already_initialized, __ATOMIC_ACQUIRE); }

// The instance for the C entry points below, where the name cdev would
// also find the character-device record.
struct cn_dev &connector_dev() { return cdev; }

} // namespace

subsys_initcall(cn_init);

extern "C" void cn_fini(void)
{
	__atomic_store_n(&cn_already_initialized, 0, __ATOMIC_RELEASE);
	remove_proc_entry("connector", init_net.proc_net);
	cn_queue_free_dev(connector_dev().cbdev);
	connector_dev().cbdev = nullptr;
	netlink_kernel_release(connector_dev().nls);
	connector_dev().nls = nullptr;
}

extern "C" int cn_add_callback(const struct cb_id *id, const char *name, cn_callback_t callback)
{
	if (!running())
		return -EAGAIN;
	return cn_queue_add_callback(connector_dev().cbdev, name, id, callback);
}

extern "C" void cn_del_callback(const struct cb_id *id)
{
	if (running())
		cn_queue_del_callback(connector_dev().cbdev, id);
}

extern "C" int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask)
{
	// Before start-up there is no socket to send on and nobody registered.
	if (!running())
		return -ENODEV;
	if (!portid && !group) {
		if (!callback_group(&msg->id, &group))
			return -ENODEV;
	}
	if (!portid && !netlink_has_listeners(connector_dev().nls, group))
		return -ESRCH;

	const int size = static_cast<int>(sizeof(*msg)) + len;
	struct sk_buff *skb = nlmsg_new(static_cast<size_t>(size), gfp_mask);
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, msg->seq, NLMSG_DONE, size, 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	memcpy(nlmsg_data(nlh), msg, static_cast<size_t>(size));
	NETLINK_CB(skb).dst_group = group;
	if (group)
		return netlink_broadcast(connector_dev().nls, skb, portid, group, gfp_mask);
	return netlink_unicast(connector_dev().nls, skb, portid, !gfpflags_allow_blocking(gfp_mask));
}

extern "C" int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask)
{
	return cn_netlink_send_mult(msg, msg->len, portid, group, gfp_mask);
}
