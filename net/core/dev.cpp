// The network device core: device records, names and lookups, the
// notifier chain, registration and its completion, the routing-netlink
// lock and the state changes user space asks for. The receive side is in
// dev_receive.cpp, the transmit side in dev_transmit.cpp.
//
// Lock order: rtnl_mutex, then dev_base_lock.
#include <varno/audit.h>
#include <varno/bottom_half.h>
#include <varno/cred.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/checksum.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/dst.h>
#include <varno/netdevice.h>
#include <varno/netpoll.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>
#include <varno/dcache.h>
#include <varno/dump_stack.h>
#include <varno/ctype.h>
#include <varno/wait.h>
#include <varno/byteorder.h>
#include <varno/cpu.h>
#include <varno/smp.h>
#include <varno/irqflags.h>
#include <varno/ratelimit.h>
#include <varno/init.h>
#include <varno/panic.h>
#include <varno/kobject.h>
#include <varno/net.h>
#include <varno/tcp.h>
#include <varno/timekeeping.h>
#include <varno/udp.h>

#include "dev_internal.h"
#include "dev_names.h"
#include "../sched/qdisc_pkt_len.h"

extern "C" {
int netdev_max_backlog = 1000;
int weight_p = 64;
int netdev_tstamp_prequeue = 1;
int netdev_budget = 300;
int netdev_flow_limit_table_len = 4096;
atomic_t rps_needed = ATOMIC_INIT(0);
struct rps_sock_flow_table *rps_sock_flow_table;
}

struct net init_net = {
	.passive = ATOMIC_INIT(1),
	.count = ATOMIC_INIT(1),
	.user_ns = &init_user_ns,
	.proc_net = nullptr,
	.proc_net_stat = nullptr,
	.dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
	.dev_name_head = nullptr,
	.dev_index_head = nullptr,
	.dev_base_seq = 1,
	.ifindex = 0,
	.dev_unreg_count = 0,
	.loopback_dev = nullptr,
	.core = {nullptr, 128},
};
EXPORT_SYMBOL(init_net);

// ---------------------------------------------------------------------------
// The routing-netlink lock.

// Also the callback mutex of every namespace's routing-netlink socket, so
// dump steps run under it.
extern "C" {
DEFINE_MUTEX(rtnl_mutex);
}

extern "C" void rtnl_lock(void)
{
	mutex_lock(&rtnl_mutex);
}
EXPORT_SYMBOL(rtnl_lock);

extern "C" void __rtnl_unlock(void)
{
	mutex_unlock(&rtnl_mutex);
}
EXPORT_SYMBOL(__rtnl_unlock);

extern "C" void rtnl_unlock(void)
{
	// Releases the mutex itself, after taking over the to-do list.
	netdev_run_todo();
}
EXPORT_SYMBOL(rtnl_unlock);

extern "C" int rtnl_trylock(void)
{
	return mutex_trylock(&rtnl_mutex);
}

extern "C" int rtnl_is_locked(void)
{
	return mutex_is_locked(&rtnl_mutex);
}

extern "C" bool lockdep_rtnl_is_held(void)
{
	return mutex_is_locked(&rtnl_mutex) && rtnl_mutex.owner == current;
}

extern "C" void rtnl_assert_held(const char *file, int line)
{
	if (lockdep_rtnl_is_held())
		return;
	pr_err("RTNL: assertion failed at %s (%d)\n", file, line);
	dump_stack();
}

// ---------------------------------------------------------------------------
// Device list and hashes.

// Writers also hold rtnl_mutex; readers of the hashes use RCU.
extern "C" {
DEFINE_RWLOCK(dev_base_lock);
}

static struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
	const unsigned int len = static_cast<unsigned int>(strnlen(name, IFNAMSIZ));
	const u32 hash = full_name_hash(reinterpret_cast<const unsigned char *>(name), len);
	return &net->dev_name_head[(hash * 0x9E370001U) >> (32 - NETDEV_HASHBITS)];
}

static struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
	return &net->dev_index_head[static_cast<unsigned int>(ifindex) & (NETDEV_HASHENTRIES - 1)];
}

static void dev_base_seq_inc(struct net *net)
{
	while (++net->dev_base_seq == 0)
		;
}

static void list_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	ASSERT_RTNL();
	{
		WriteLockBhGuard guard(dev_base_lock);
		list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
		hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
		hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
	}
	dev_base_seq_inc(net);
}

static void unlist_netdevice(struct net_device *dev)
{
	ASSERT_RTNL();
	{
		WriteLockBhGuard guard(dev_base_lock);
		list_del_rcu(&dev->dev_list);
		hlist_del_rcu(&dev->name_hlist);
		hlist_del_rcu(&dev->index_hlist);
	}
	dev_base_seq_inc(dev_net(dev));
}

extern "C" struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
	struct net_device *dev;
	hlist_for_each_entry_rcu(dev, dev_name_hash(net, name), name_hlist)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_get_by_name_rcu);

extern "C" struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	return dev_get_by_name_rcu(net, name);
}
EXPORT_SYMBOL(__dev_get_by_name);

extern "C" struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, name);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}
EXPORT_SYMBOL(dev_get_by_name);

extern "C" struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
	struct net_device *dev;
	hlist_for_each_entry_rcu(dev, dev_index_hash(net, ifindex), index_hlist)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_get_by_index_rcu);

extern "C" struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	return dev_get_by_index_rcu(net, ifindex);
}
EXPORT_SYMBOL(__dev_get_by_index);

extern "C" struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}
EXPORT_SYMBOL(dev_get_by_index);

extern "C" struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha)
{
	struct net_device *dev;
	for_each_netdev_rcu(net, dev)
		if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
			return dev;
	return nullptr;
}

extern "C" struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	ASSERT_RTNL();
	struct net_device *dev;
	for_each_netdev(net, dev)
		if (dev->type == type)
			return dev;
	return nullptr;
}

extern "C" struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	rcu_read_lock();
	struct net_device *dev;
	struct net_device *found = nullptr;
	for_each_netdev_rcu(net, dev) {
		if (dev->type == type) {
			dev_hold(dev);
			found = dev;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}
EXPORT_SYMBOL(dev_getfirstbyhwtype);

extern "C" struct net_device *dev_get_by_flags_rcu(struct net *net, unsigned short if_flags, unsigned short mask)
{
	struct net_device *dev;
	for_each_netdev_rcu(net, dev)
		if (((dev->flags ^ if_flags) & mask) == 0)
			return dev;
	return nullptr;
}

// Renames happen under rtnl_mutex, so holding it gives a name that is not
// changing.
extern "C" int netdev_get_name(struct net *net, char *name, int ifindex)
{
	RtnlGuard rtnl;
	struct net_device *dev = __dev_get_by_index(net, ifindex);
	if (!dev)
		return -ENODEV;
	strlcpy(name, dev->name, IFNAMSIZ);
	return 0;
}

// ---------------------------------------------------------------------------
// References.

extern "C" void dev_hold(struct net_device *dev)
{
	__atomic_add_fetch(per_cpu_ptr(dev->pcpu_refcnt, raw_smp_processor_id()), 1, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(dev_hold);

extern "C" void dev_put(struct net_device *dev)
{
	__atomic_sub_fetch(per_cpu_ptr(dev->pcpu_refcnt, raw_smp_processor_id()), 1, __ATOMIC_RELEASE);
}
EXPORT_SYMBOL(dev_put);

extern "C" int netdev_refcnt_read(const struct net_device *dev)
{
	int refcnt = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		refcnt += __atomic_load_n(per_cpu_ptr(dev->pcpu_refcnt, cpu), __ATOMIC_ACQUIRE);
	return refcnt;
}
EXPORT_SYMBOL(netdev_refcnt_read);

// ---------------------------------------------------------------------------
// Names.

extern "C" bool dev_valid_name(const char *name)
{
	return netdev_name_is_valid(name);
}
EXPORT_SYMBOL(dev_valid_name);

// The numbers the devices of net already use with template fmt.
static int __dev_alloc_name(struct net *net, const char *name, char *buf)
{
	NetdevNameTemplate tmpl;
	const int err = netdev_name_template_parse(name, &tmpl);
	if (err < 0)
		return err;
	int i = 0;
	if (err == 1) {
		auto *inuse = static_cast<unsigned long *>(kzalloc(NETDEV_NAME_UNITS / 8, GFP_ATOMIC));
		if (!inuse)
			return -ENOMEM;
		struct net_device *d;
		for_each_netdev(net, d) {
			int unit;
			if (netdev_name_template_match(&tmpl, d->name, &unit))
				__set_bit(unit, inuse);
		}
		i = find_first_zero_bit(inuse, NETDEV_NAME_UNITS);
		kfree(inuse);
	}
	char tmp[IFNAMSIZ];
	netdev_name_template_print(&tmpl, i, tmp);
	if (buf != name)
		memcpy(buf, tmp, IFNAMSIZ);
	if (!__dev_get_by_name(net, tmp))
		return i;
	return -ENFILE;
}

extern "C" int dev_alloc_name(struct net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	const int ret = __dev_alloc_name(dev_net(dev), name, buf);
	if (ret >= 0)
		memcpy(dev->name, buf, IFNAMSIZ);
	return ret;
}
EXPORT_SYMBOL(dev_alloc_name);

extern "C" int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name)
{
	if (!dev_valid_name(name))
		return -EINVAL;
	if (strchr(name, '%')) {
		char buf[IFNAMSIZ];
		const int ret = __dev_alloc_name(net, name, buf);
		if (ret >= 0)
			memcpy(dev->name, buf, IFNAMSIZ);
		return ret < 0 ? ret : 0;
	}
	if (__dev_get_by_name(net, name))
		return -EEXIST;
	if (dev->name != name)
		strlcpy(dev->name, name, IFNAMSIZ);
	return 0;
}
EXPORT_SYMBOL(dev_get_valid_name);

// ---------------------------------------------------------------------------
// The notifier chain; runs under rtnl_mutex.

static RAW_NOTIFIER_HEAD(netdev_chain);
static bool dev_boot_phase = true;

extern "C" int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev,
					     struct netdev_notifier_info *info)
{
	ASSERT_RTNL();
	info->dev = dev;
	return raw_notifier_call_chain(&netdev_chain, val, info);
}
EXPORT_SYMBOL(call_netdevice_notifiers_info);

extern "C" int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info = {dev};
	return call_netdevice_notifiers_info(val, dev, &info);
}
EXPORT_SYMBOL(call_netdevice_notifiers);

static int call_netdevice_notifier(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info = {dev};
	return nb->notifier_call(nb, val, &info);
}

extern "C" int register_netdevice_notifier(struct notifier_block *nb)
{
	RtnlGuard rtnl;
	int err = raw_notifier_chain_register(&netdev_chain, nb);
	if (err || dev_boot_phase)
		return err;
	// Replay register and up for the devices that already exist, in
	// every namespace (the routing-netlink lock keeps the namespace list
	// still); a refusal unwinds what was replayed.
	struct net *net;
	struct net_device *dev;
	for_each_net(net) {
		for_each_netdev(net, dev) {
			err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
			if (!err) {
				if (dev->flags & IFF_UP)
					call_netdevice_notifier(nb, NETDEV_UP, dev);
				continue;
			}
			struct net_device *last = dev;
			struct net *undo;
			for_each_net(undo) {
				for_each_netdev(undo, dev) {
					if (dev == last)
						goto unwound;
					if (dev->flags & IFF_UP) {
						call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
						call_netdevice_notifier(nb, NETDEV_DOWN, dev);
					}
					call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
				}
			}
		unwound:
			raw_notifier_chain_unregister(&netdev_chain, nb);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(register_netdevice_notifier);

extern "C" int unregister_netdevice_notifier(struct notifier_block *nb)
{
	RtnlGuard rtnl;
	const int err = raw_notifier_chain_unregister(&netdev_chain, nb);
	if (err)
		return err;
	struct net *net;
	struct net_device *dev;
	for_each_net(net) {
		for_each_netdev(net, dev) {
			if (dev->flags & IFF_UP) {
				call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
				call_netdevice_notifier(nb, NETDEV_DOWN, dev);
			}
			call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
		}
	}
	return 0;
}
EXPORT_SYMBOL(unregister_netdevice_notifier);

extern "C" void netdev_features_change(struct net_device *dev)
{
	call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}

extern "C" void netdev_state_change(struct net_device *dev)
{
	if (!(dev->flags & IFF_UP))
		return;
	struct netdev_notifier_change_info info = {{dev}, 0};
	call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &info.info);
	rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
}

// Asks the protocols to announce the device's addresses again (after a
// move of the link, for instance).
extern "C" void netdev_notify_peers(struct net_device *dev)
{
	RtnlGuard rtnl;
	call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
}
EXPORT_SYMBOL(netdev_notify_peers);
EXPORT_SYMBOL(netdev_state_change);

// ---------------------------------------------------------------------------
// Allocation.

static void netdev_init_one_queue(struct net_device *dev, struct netdev_queue *queue)
{
	spin_lock_init(&queue->_xmit_lock);
	queue->xmit_lock_owner = -1;
	queue->numa_node = -1;
	queue->dev = dev;
	dql_init(&queue->dql, HZ);
}

extern "C" struct netdev_queue *dev_ingress_queue_create(struct net_device *dev)
{
	ASSERT_RTNL();
	if (dev->ingress_queue)
		return dev->ingress_queue;
	auto *queue = static_cast<struct netdev_queue *>(kzalloc(sizeof(struct netdev_queue), GFP_KERNEL));
	if (!queue)
		return nullptr;
	netdev_init_one_queue(dev, queue);
	queue->qdisc_sleeping = &noop_qdisc;
	RCU_INIT_POINTER(queue->qdisc, &noop_qdisc);
	rcu_assign_pointer(dev->ingress_queue, queue);
	return queue;
}
EXPORT_SYMBOL(dev_ingress_queue_create);

extern "C" struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
					       void (*setup)(struct net_device *), unsigned int txqs,
					       unsigned int rxqs)
{
	BUG_ON(strlen(name) >= IFNAMSIZ);
	if (txqs < 1 || txqs > 65535) {
		pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
		return nullptr;
	}
	if (rxqs < 1 || rxqs > 65535) {
		pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
		return nullptr;
	}
	size_t alloc_size = (sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~size_t{NETDEV_ALIGN - 1};
	if (sizeof_priv > 0)
		alloc_size += static_cast<size_t>(sizeof_priv);
	alloc_size += NETDEV_ALIGN - 1;
	auto *p = static_cast<char *>(kzalloc(alloc_size, GFP_KERNEL));
	if (!p)
		return nullptr;
	const uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + NETDEV_ALIGN - 1) & ~uintptr_t{NETDEV_ALIGN - 1};
	auto *dev = reinterpret_cast<struct net_device *>(aligned);
	dev->padded = static_cast<unsigned short>(aligned - reinterpret_cast<uintptr_t>(p));

	dev->pcpu_refcnt = alloc_percpu(int);
	if (!dev->pcpu_refcnt) {
		kfree(p);
		return nullptr;
	}
	if (dev_addr_init(dev)) {
		free_percpu(dev->pcpu_refcnt);
		kfree(p);
		return nullptr;
	}
	dev_mc_init(dev);
	dev_uc_init(dev);
	dev->nd_net = &init_net;
	dev->gso_max_size = 65536;
	dev->gso_max_segs = 65535;
	INIT_LIST_HEAD(&dev->napi_list);
	INIT_LIST_HEAD(&dev->unreg_list);
	INIT_LIST_HEAD(&dev->close_list);
	INIT_LIST_HEAD(&dev->link_watch_list);
	INIT_LIST_HEAD(&dev->todo_list);
	INIT_LIST_HEAD(&dev->adj_list.upper);
	INIT_LIST_HEAD(&dev->adj_list.lower);
	INIT_LIST_HEAD(&dev->all_adj_list.upper);
	INIT_LIST_HEAD(&dev->all_adj_list.lower);
	dev->priv_flags = IFF_XMIT_DST_RELEASE;
	spin_lock_init(&dev->addr_list_lock);
	setup(dev);

	dev->num_tx_queues = dev->real_num_tx_queues = txqs;
	dev->_tx = static_cast<struct netdev_queue *>(kcalloc(txqs, sizeof(struct netdev_queue), GFP_KERNEL));
	dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
	dev->_rx = static_cast<struct netdev_rx_queue *>(kcalloc(rxqs, sizeof(struct netdev_rx_queue), GFP_KERNEL));
	if (!dev->_tx || !dev->_rx) {
		free_netdev(dev);
		return nullptr;
	}
	for (unsigned int i = 0; i < txqs; i++)
		netdev_init_one_queue(dev, &dev->_tx[i]);
	spin_lock_init(&dev->tx_global_lock);
	for (unsigned int i = 0; i < rxqs; i++)
		dev->_rx[i].dev = dev;
	strlcpy(dev->name, name, IFNAMSIZ);
	dev->group = 0;
	return dev;
}
EXPORT_SYMBOL(alloc_netdev_mqs);

static void netdev_freemem(struct net_device *dev)
{
	kfree(reinterpret_cast<char *>(dev) - dev->padded);
}

extern "C" void free_netdev(struct net_device *dev)
{
	kfree(dev->_tx);
	dev->_tx = nullptr;
	kfree(dev->ingress_queue);
	dev->ingress_queue = nullptr;
	kfree(dev->_rx);
	dev->_rx = nullptr;
	dev_addr_flush(dev);
	struct napi_struct *napi, *next;
	list_for_each_entry_safe(napi, next, &dev->napi_list, dev_list)
		netif_napi_del(napi);
	free_percpu(dev->pcpu_refcnt);
	dev->pcpu_refcnt = nullptr;
	kfree(dev->ifalias);
	dev->ifalias = nullptr;
	if (dev->reg_state == NETREG_UNINITIALIZED) {
		netdev_freemem(dev);
		return;
	}
	BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
	dev->reg_state = NETREG_RELEASED;
	// The device model's release callback frees the block.
	put_device(&dev->dev);
}
EXPORT_SYMBOL(free_netdev);

// The device model calls this when the last reference to the device goes.
extern "C" void netdev_release(struct device *d)
{
	netdev_freemem(to_net_dev(d));
}

// A record in the caller's memory that only carries poll contexts: never
// registered, never freed through free_netdev.
extern "C" int init_dummy_netdev(struct net_device *dev)
{
	memset(dev, 0, sizeof(struct net_device));
	dev->reg_state = NETREG_DUMMY;
	INIT_LIST_HEAD(&dev->napi_list);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	set_bit(__LINK_STATE_START, &dev->state);
	return 0;
}
EXPORT_SYMBOL_GPL(init_dummy_netdev);

// ---------------------------------------------------------------------------
// Registration.

static LIST_HEAD(net_todo_list);
// Woken whenever a namespace's dev_unreg_count drops.
extern "C" {
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);
}

static int dev_new_index(struct net *net)
{
	int ifindex = net->ifindex;
	for (;;) {
		// Past the largest index the count starts again at 1; the
		// increment itself must never overflow.
		ifindex = (ifindex <= 0 || ifindex == INT_MAX) ? 1 : ifindex + 1;
		if (!__dev_get_by_index(net, ifindex)) {
			net->ifindex = ifindex;
			return ifindex;
		}
	}
}

template <bool RtnlHeld>
static void netdev_wait_allrefs(struct net_device *dev);
void rollback_registered_many(struct list_head *head);
static void rollback_registered(struct net_device *dev);

extern "C" int register_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();
	BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
	BUG_ON(!net);

	spin_lock_init(&dev->addr_list_lock);
	dev->iflink = -1;
	int ret = dev_get_valid_name(net, dev, dev->name);
	if (ret < 0)
		return ret;
	if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
		ret = dev->netdev_ops->ndo_init(dev);
		if (ret)
			return ret > 0 ? -EIO : ret;
	}
	auto undo_init = [dev](int err) {
		if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
			dev->netdev_ops->ndo_uninit(dev);
		return err;
	};
	// A device that filters VLAN tags must be able to hear which.
	const struct net_device_ops *ops = dev->netdev_ops;
	if (((dev->features | dev->hw_features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
	    (!ops || !ops->ndo_vlan_rx_add_vid || !ops->ndo_vlan_rx_kill_vid)) {
		WARN(1, "netdevice: %s\nBuggy VLAN acceleration in driver!\n", netdev_reg_name(dev));
		return undo_init(-EINVAL);
	}
	if (!dev->ifindex)
		dev->ifindex = dev_new_index(net);
	else if (__dev_get_by_index(net, dev->ifindex))
		return undo_init(-EBUSY);
	if (dev->iflink == -1)
		dev->iflink = dev->ifindex;

	// Software segmentation and aggregation are the core's own, so every
	// device has them and the user may turn them off.
	dev->hw_features |= NETIF_F_SOFT_FEATURES;
	dev->features |= NETIF_F_SOFT_FEATURES;
	dev->wanted_features = dev->features & dev->hw_features;
	if (!(dev->flags & IFF_LOOPBACK))
		dev->hw_features |= NETIF_F_NOCACHE_COPY;
	dev->vlan_features |= NETIF_F_HIGHDMA;
	dev->hw_enc_features |= NETIF_F_SG;
	dev->mpls_features |= NETIF_F_SG;

	// Listeners may still refuse the device before anything shows it.
	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
	if (ret)
		return undo_init(ret);

	ret = netdev_register_kobject(dev);
	if (ret)
		return undo_init(ret);
	dev->reg_state = NETREG_REGISTERED;
	// The driver's set may break the dependency rules; the registration
	// itself is no feature change to announce.
	__netdev_update_features(dev);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	linkwatch_init_dev(dev);
	dev_init_scheduler(dev);
	dev_hold(dev);
	list_netdevice(dev);
	if (dev->addr_len)
		add_device_randomness(dev->dev_addr, dev->addr_len);
	if (dev->addr_assign_type == 0)
		memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
	if (ret) {
		rollback_registered(dev);
		dev->reg_state = NETREG_UNREGISTERED;
		// The owner frees the record as soon as this returns, but the
		// listeners that set the device up may still hold references
		// they drop late (after a grace period, from the link watch): a
		// drop after the free would land in the next device's counter.
		// No to-do walk follows for this device, so wait here.
		rcu_barrier();
		linkwatch_forget_dev(dev);
		netdev_wait_allrefs<true>(dev);
		// No to-do walk follows to drop the reference the rollback took
		// for it: the caller's free_netdev must free the record.
		put_device(&dev->dev);
	}
	// A device made through a link request is announced once it is
	// configured (rtnl_configure_link), not half-made here.
	if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
		rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
	return ret;
}
EXPORT_SYMBOL(register_netdevice);

extern "C" int register_netdev(struct net_device *dev)
{
	RtnlGuard rtnl;
	return register_netdevice(dev);
}
EXPORT_SYMBOL(register_netdev);

extern "C" void dev_close_many(struct list_head *head);

void rollback_registered_many(struct list_head *head)
{
	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();
	struct net_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, head, unreg_list) {
		if (dev->reg_state == NETREG_UNINITIALIZED) {
			pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
			WARN_ON(1);
			list_del(&dev->unreg_list);
			continue;
		}
		dev->dismantle = true;
		BUG_ON(dev->reg_state != NETREG_REGISTERED);
	}
	LIST_HEAD(close_head);
	list_for_each_entry(dev, head, unreg_list)
		list_add_tail(&dev->close_list, &close_head);
	dev_close_many(&close_head);
	list_for_each_entry(dev, head, unreg_list) {
		unlist_netdevice(dev);
		dev->reg_state = NETREG_UNREGISTERING;
	}
	synchronize_net();
	list_for_each_entry(dev, head, unreg_list) {
		dev_shutdown(dev);
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
		dev_uc_flush(dev);
		dev_mc_flush(dev);
		if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
			dev->netdev_ops->ndo_uninit(dev);
		// Nobody heard of a link that never finished its configuration.
		if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
			rtmsg_ifinfo(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
		ASSERT_RTNL();
		// Upper devices unlink themselves on the unregister event; one
		// still linked would keep pointing at a dying device.
		WARN_ON(!list_empty(&dev->adj_list.upper));
		netdev_unregister_kobject(dev);
		netif_reset_xps_queues_gt(dev, 0);
	}
	synchronize_net();
	list_for_each_entry(dev, head, unreg_list)
		dev_put(dev);
}

static void rollback_registered(struct net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->unreg_list, &single);
	rollback_registered_many(&single);
	list_del(&single);
}

extern "C" void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
	ASSERT_RTNL();
	if (head) {
		list_move_tail(&dev->unreg_list, head);
		return;
	}
	LIST_HEAD(single);
	list_add(&dev->unreg_list, &single);
	unregister_netdevice_many(&single);
	// unregister_netdevice_many unlinked the head; the device's link
	// must not keep pointing at it.
	INIT_LIST_HEAD(&dev->unreg_list);
}
EXPORT_SYMBOL(unregister_netdevice_queue);

extern "C" void unregister_netdevice_many(struct list_head *head)
{
	if (list_empty(head))
		return;
	rollback_registered_many(head);
	struct net_device *dev;
	list_for_each_entry(dev, head, unreg_list) {
		list_add_tail(&dev->todo_list, &net_todo_list);
		dev_net(dev)->dev_unreg_count++;
	}
	list_del(head);
}
EXPORT_SYMBOL(unregister_netdevice_many);

extern "C" void unregister_netdev(struct net_device *dev)
{
	RtnlGuard rtnl;
	unregister_netdevice_queue(dev, nullptr);
}
EXPORT_SYMBOL(unregister_netdev);

extern "C" void flush_backlog_of(struct net_device *dev);

// The routing-netlink lock held: repeats the unregistration events for
// holders that release their references on them.
static void netdev_rebroadcast_unregister_locked(struct net_device *dev)
{
	ASSERT_RTNL();
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
	if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
		linkwatch_run_queue();
}

// Waits until the last reference to dev is gone, repeating the
// unregistration events now and then. RtnlHeld tells whether the caller
// holds the routing-netlink lock (a refused registration) or not (the
// to-do walk, which takes it for each repetition).
template <bool RtnlHeld>
static void netdev_wait_allrefs(struct net_device *dev)
{
	unsigned long rebroadcast_time = jiffies;
	unsigned long warning_time = jiffies;
	int refcnt = netdev_refcnt_read(dev);
	while (refcnt != 0) {
		if (time_after(jiffies, rebroadcast_time + HZ)) {
			if constexpr (RtnlHeld) {
				netdev_rebroadcast_unregister_locked(dev);
			} else {
				RtnlGuard rtnl;
				netdev_rebroadcast_unregister_locked(dev);
			}
			rebroadcast_time = jiffies;
		}
		msleep(250);
		refcnt = netdev_refcnt_read(dev);
		if (time_after(jiffies, warning_time + 10 * HZ)) {
			pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
				 dev->name, refcnt);
			warning_time = jiffies;
		}
	}
}

extern "C" void netdev_run_todo(void)
{
	LIST_HEAD(list);
	list_splice_init(&net_todo_list, &list);
	__rtnl_unlock();
	if (!list_empty(&list))
		rcu_barrier();
	while (!list_empty(&list)) {
		struct net_device *dev = list_first_entry(&list, struct net_device, todo_list);
		list_del(&dev->todo_list);
		{
			RtnlGuard rtnl;
			call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
		}
		if (dev->reg_state != NETREG_UNREGISTERING) {
			pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
			dump_stack();
			continue;
		}
		dev->reg_state = NETREG_UNREGISTERED;
		flush_backlog_of(dev);
		linkwatch_forget_dev(dev);
		netdev_wait_allrefs<false>(dev);
		if (dev->destructor)
			dev->destructor(dev);
		{
			RtnlGuard rtnl;
			dev_net(dev)->dev_unreg_count--;
		}
		wake_up(&netdev_unregistering_wq);
		// Drops the reference netdev_unregister_kobject took; free_netdev
		// drops device_initialize's, the last one.
		put_device(&dev->dev);
	}
}

// ---------------------------------------------------------------------------
// Open, close and flags.

extern "C" int __dev_open(struct net_device *dev)
{
	ASSERT_RTNL();
	if (!netif_device_present(dev))
		return -ENODEV;
	// Netpoll stays off the device while it opens.
	netpoll_poll_disable(dev);
	int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
	if (ret) {
		netpoll_poll_enable(dev);
		return ret;
	}
	set_bit(__LINK_STATE_START, &dev->state);
	const struct net_device_ops *ops = dev->netdev_ops;
	if (ops && ops->ndo_validate_addr)
		ret = ops->ndo_validate_addr(dev);
	if (!ret && ops && ops->ndo_open)
		ret = ops->ndo_open(dev);
	netpoll_poll_enable(dev);
	if (ret) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return ret;
	}
	dev->flags |= IFF_UP;
	dev_set_rx_mode(dev);
	dev_activate(dev);
	if (dev->addr_len)
		add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}

extern "C" int dev_open(struct net_device *dev)
{
	if (dev->flags & IFF_UP)
		return 0;
	const int ret = __dev_open(dev);
	if (ret < 0)
		return ret;
	rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return ret;
}
EXPORT_SYMBOL(dev_open);

static void __dev_close_many(struct list_head *head)
{
	ASSERT_RTNL();
	might_sleep();
	struct net_device *dev;
	list_for_each_entry(dev, head, close_list) {
		// Netpoll stays off the device while it closes.
		netpoll_poll_disable(dev);
		call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
		clear_bit(__LINK_STATE_START, &dev->state);
		smp_mb__after_atomic();
	}
	dev_deactivate_many(head);
	list_for_each_entry(dev, head, close_list) {
		if (dev->netdev_ops && dev->netdev_ops->ndo_stop)
			dev->netdev_ops->ndo_stop(dev);
		dev->flags &= ~IFF_UP;
		netpoll_poll_enable(dev);
	}
}

static void __dev_close(struct net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->close_list, &single);
	__dev_close_many(&single);
	list_del(&single);
}

extern "C" void dev_close_many(struct list_head *head)
{
	struct net_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, head, close_list)
		if (!(dev->flags & IFF_UP))
			list_del_init(&dev->close_list);
	__dev_close_many(head);
	list_for_each_entry_safe(dev, tmp, head, close_list) {
		rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
		call_netdevice_notifiers(NETDEV_DOWN, dev);
		list_del_init(&dev->close_list);
	}
}

extern "C" int dev_close(struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		LIST_HEAD(single);
		list_add(&dev->close_list, &single);
		dev_close_many(&single);
		list_del(&single);
	}
	return 0;
}
EXPORT_SYMBOL(dev_close);

extern "C" unsigned int dev_get_flags(const struct net_device *dev)
{
	unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
			     (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}
EXPORT_SYMBOL(dev_get_flags);

// Adds inc to the count of users of a device flag (promiscuous, all
// multicast); the flag is on while the count is not zero. A count that
// would wrap is left as it was, with the flags, and -EOVERFLOW returned.
static int dev_count_flag(struct net_device *dev, unsigned int net_device::*count, unsigned int flag, int inc,
			  const char *what)
{
	const unsigned int old_flags = dev->flags;
	dev->flags |= flag;
	dev->*count += static_cast<unsigned int>(inc);
	if (dev->*count != 0)
		return 0;
	if (inc < 0) {
		dev->flags &= ~flag;
		return 0;
	}
	dev->*count -= static_cast<unsigned int>(inc);
	dev->flags = old_flags;
	pr_warn("%s: %s touches roof, set %s failed. %s feature of device might be broken.\n", dev->name, what, what,
		what);
	return -EOVERFLOW;
}

// The audit record type of a device entering or leaving promiscuous mode.
constexpr int audit_anomaly_promiscuous = 1700;

// A device that starts or stops seeing every frame on its link is a
// security event: the record names who did it. It is written with the
// routing-netlink lock and possibly bottom halves held, so without sleeping.
static void audit_promiscuity(const struct net_device *dev, unsigned int old_flags)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, audit_anomaly_promiscuous);
	audit_log_format(ab, "dev=%s prom=%d old_prom=%d auid=%u uid=%u gid=%u ses=%u", dev->name,
			 static_cast<int>(dev->flags & IFF_PROMISC), static_cast<int>(old_flags & IFF_PROMISC),
			 from_kuid(&init_user_ns, audit_get_loginuid(current)), from_kuid(&init_user_ns, current_uid()),
			 from_kgid(&init_user_ns, current_gid()), audit_get_sessionid(current));
	audit_log_end(ab);
}

static int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify)
{
	const unsigned int old_flags = dev->flags;
	ASSERT_RTNL();
	if (const int err = dev_count_flag(dev, &net_device::promiscuity, IFF_PROMISC, inc, "promiscuity"))
		return err;
	if (dev->flags != old_flags) {
		pr_info("device %s %s promiscuous mode\n", dev->name,
			dev->flags & IFF_PROMISC ? "entered" : "left");
		audit_promiscuity(dev, old_flags);
		if (dev->netdev_ops && dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
	}
	if (notify)
		__dev_notify_flags(dev, old_flags, IFF_PROMISC);
	return 0;
}

extern "C" int dev_set_promiscuity(struct net_device *dev, int inc)
{
	const unsigned int old_flags = dev->flags;
	const int err = __dev_set_promiscuity(dev, inc, true);
	if (err < 0)
		return err;
	if (dev->flags != old_flags)
		dev_set_rx_mode(dev);
	return err;
}
EXPORT_SYMBOL(dev_set_promiscuity);

static int __dev_set_allmulti(struct net_device *dev, int inc, bool notify)
{
	const unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
	ASSERT_RTNL();
	if (const int err = dev_count_flag(dev, &net_device::allmulti, IFF_ALLMULTI, inc, "allmulti"))
		return err;
	if (dev->flags != old_flags) {
		if (dev->netdev_ops && dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
		dev_set_rx_mode(dev);
		if (notify)
			__dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
	}
	return 0;
}

extern "C" int dev_set_allmulti(struct net_device *dev, int inc)
{
	return __dev_set_allmulti(dev, inc, true);
}
EXPORT_SYMBOL(dev_set_allmulti);

extern "C" void __dev_set_rx_mode(struct net_device *dev)
{
	if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
		return;
	if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
		if (dev->uc.count > 0 && !dev->uc_promisc) {
			__dev_set_promiscuity(dev, 1, false);
			dev->uc_promisc = true;
		} else if (dev->uc.count == 0 && dev->uc_promisc) {
			__dev_set_promiscuity(dev, -1, false);
			dev->uc_promisc = false;
		}
	}
	if (dev->netdev_ops && dev->netdev_ops->ndo_set_rx_mode)
		dev->netdev_ops->ndo_set_rx_mode(dev);
}

extern "C" void dev_set_rx_mode(struct net_device *dev)
{
	SpinLockBhGuard guard(dev->addr_list_lock);
	__dev_set_rx_mode(dev);
}

extern "C" int __dev_change_flags(struct net_device *dev, unsigned int flags)
{
	const unsigned int old_flags = dev->flags;
	ASSERT_RTNL();
	dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
			       IFF_AUTOMEDIA)) |
		     (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
	if ((old_flags ^ flags) & IFF_MULTICAST && dev->netdev_ops && dev->netdev_ops->ndo_change_rx_flags)
		dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
	dev_set_rx_mode(dev);

	int ret = 0;
	if ((old_flags ^ flags) & IFF_UP) {
		if (old_flags & IFF_UP)
			__dev_close(dev);
		else
			ret = __dev_open(dev);
		if (!ret)
			dev_set_rx_mode(dev);
	}
	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		const int inc = flags & IFF_PROMISC ? 1 : -1;
		const unsigned int old = dev->flags;
		dev->gflags ^= IFF_PROMISC;
		if (__dev_set_promiscuity(dev, inc, false) >= 0 && dev->flags != old)
			dev_set_rx_mode(dev);
	}
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		const int inc = flags & IFF_ALLMULTI ? 1 : -1;
		dev->gflags ^= IFF_ALLMULTI;
		__dev_set_allmulti(dev, inc, false);
	}
	return ret;
}

extern "C" void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
	const unsigned int changes = dev->flags ^ old_flags;
	if (gchanges)
		rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
	if (changes & IFF_UP)
		call_netdevice_notifiers(dev->flags & IFF_UP ? NETDEV_UP : NETDEV_DOWN, dev);
	if ((dev->flags & IFF_UP) && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
		struct netdev_notifier_change_info info = {{dev}, changes};
		call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &info.info);
	}
}

extern "C" int dev_change_flags(struct net_device *dev, unsigned int flags)
{
	const unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
	const int ret = __dev_change_flags(dev, flags);
	if (ret < 0)
		return ret;
	const unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
	__dev_notify_flags(dev, old_flags, changes);
	return ret;
}
EXPORT_SYMBOL(dev_change_flags);

static int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
	if (dev->netdev_ops && dev->netdev_ops->ndo_change_mtu)
		return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
	dev->mtu = static_cast<unsigned int>(new_mtu);
	return 0;
}

extern "C" int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu == static_cast<int>(dev->mtu))
		return 0;
	if (new_mtu < 0)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
	if (err)
		return err;
	const int orig_mtu = static_cast<int>(dev->mtu);
	err = __dev_set_mtu(dev, new_mtu);
	if (err)
		return err;
	err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGEMTU, dev));
	if (err) {
		__dev_set_mtu(dev, orig_mtu);
		call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
	}
	return err;
}
EXPORT_SYMBOL(dev_set_mtu);

extern "C" int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!ops || !ops->ndo_set_mac_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	const int err = ops->ndo_set_mac_address(dev, sa);
	if (err)
		return err;
	dev->addr_assign_type = NET_ADDR_SET;
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}
EXPORT_SYMBOL(dev_set_mac_address);

static void rehash_name(struct net_device *dev)
{
	{
		WriteLockBhGuard guard(dev_base_lock);
		hlist_del_rcu(&dev->name_hlist);
	}
	synchronize_rcu();
	{
		WriteLockBhGuard guard(dev_base_lock);
		hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(dev_net(dev), dev->name));
	}
}

extern "C" int dev_change_name(struct net_device *dev, const char *newname)
{
	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		return -EBUSY;
	if (!strncmp(newname, dev->name, IFNAMSIZ))
		return 0;
	char oldname[IFNAMSIZ];
	memcpy(oldname, dev->name, IFNAMSIZ);
	int err = dev_get_valid_name(dev_net(dev), dev, newname);
	if (err < 0)
		return err;
	int ret = err;
	bool rolled_back = false;
	for (;;) {
		err = netdev_rename_kobject(dev);
		if (err) {
			memcpy(dev->name, oldname, IFNAMSIZ);
			return err;
		}
		rehash_name(dev);
		netdev_adjacent_rename_links(dev, oldname);
		err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
		if (!err)
			return ret;
		if (rolled_back) {
			pr_err("%s: name change rollback failed: %d\n", dev->name, err);
			return ret;
		}
		rolled_back = true;
		ret = err;
		char swap[IFNAMSIZ];
		memcpy(swap, dev->name, IFNAMSIZ);
		memcpy(dev->name, oldname, IFNAMSIZ);
		memcpy(oldname, swap, IFNAMSIZ);
	}
}
EXPORT_SYMBOL(dev_change_name);

extern "C" int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
	ASSERT_RTNL();
	if (len >= IFALIASZ)
		return -EINVAL;
	if (!len) {
		kfree(dev->ifalias);
		dev->ifalias = nullptr;
		return 0;
	}
	auto *p = static_cast<char *>(krealloc(dev->ifalias, len + 1, GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	dev->ifalias = p;
	// The alias may come straight from a netlink attribute with no
	// terminator: nothing past len bytes is read.
	const size_t n = strnlen(alias, len);
	memcpy(p, alias, n);
	p[n] = '\0';
	return static_cast<int>(len);
}

extern "C" int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!ops || !ops->ndo_change_carrier)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->ndo_change_carrier(dev, new_carrier);
}

extern "C" void dev_set_group(struct net_device *dev, int new_group)
{
	dev->group = new_group;
}
EXPORT_SYMBOL(dev_set_group);

extern "C" int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_port_id *ppid)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!ops || !ops->ndo_get_phys_port_id)
		return -EOPNOTSUPP;
	return ops->ndo_get_phys_port_id(dev, ppid);
}
EXPORT_SYMBOL(dev_get_phys_port_id);

// The counters of the older record are the first counters of the 64-bit
// one, in the same order; the rest are zeroed.
static_assert(sizeof(struct net_device_stats) / sizeof(unsigned long) <=
	      sizeof(struct rtnl_link_stats64) / sizeof(unsigned long long));
extern "C" void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats)
{
	const unsigned long *src = &netdev_stats->rx_packets;
	unsigned long long *dst = &stats64->rx_packets;
	constexpr size_t n = sizeof(struct net_device_stats) / sizeof(unsigned long);
	for (size_t i = 0; i < n; i++)
		dst[i] = src[i];
	memset(dst + n, 0, sizeof(struct rtnl_link_stats64) - n * sizeof(*dst));
}
EXPORT_SYMBOL(netdev_stats_to_stats64);

extern "C" struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (ops && ops->ndo_get_stats64) {
		memset(storage, 0, sizeof(*storage));
		ops->ndo_get_stats64(dev, storage);
	} else {
		netdev_stats_to_stats64(storage, ops && ops->ndo_get_stats ? ops->ndo_get_stats(dev) : &dev->stats);
	}
	storage->rx_dropped += static_cast<unsigned long>(atomic_long_read(&dev->rx_dropped));
	storage->tx_dropped += static_cast<unsigned long>(atomic_long_read(&dev->tx_dropped));
	return storage;
}
EXPORT_SYMBOL(dev_get_stats);

extern "C" void netif_device_detach(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}

extern "C" void netif_device_attach(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
		__netdev_watchdog_up(dev);
	}
}

// Traffic classes whose queues reach past txq in-use queues no longer
// hold: without class 0 there is no classification at all; another class
// gives its priorities to class 0.
static void netif_setup_tc(struct net_device *dev, unsigned int txq)
{
	const struct netdev_tc_txq *tc = &dev->tc_to_txq[0];
	if (tc->offset + tc->count > txq) {
		pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
		dev->num_tc = 0;
		return;
	}
	for (unsigned int prio = 1; prio <= TC_BITMASK; prio++) {
		const u8 class_of = dev->prio_tc_map[prio];
		tc = &dev->tc_to_txq[class_of];
		if (tc->offset + tc->count > txq) {
			pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
				prio, class_of);
			dev->prio_tc_map[prio] = 0;
		}
	}
}

// Queues from txq up stop carrying traffic: their disciplines are emptied
// and no processor steers to them any more.
extern "C" int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
	if (txq < 1 || txq > dev->num_tx_queues)
		return -EINVAL;
	if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
		ASSERT_RTNL();
		// The count is published last: a reader that sees a queue in use
		// finds its directory there, and a failure has nothing to undo.
		const unsigned int old = dev->real_num_tx_queues;
		if (const int err = netdev_queue_update_kobjects(dev, old, txq))
			return err;
		if (dev->num_tc)
			netif_setup_tc(dev, txq);
		for (unsigned int i = txq; i < old; i++) {
			struct Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc;
			if (q) {
				SpinLockBhGuard guard(*qdisc_lock(q));
				qdisc_reset(q);
			}
		}
		if (txq < old)
			netif_reset_xps_queues_gt(dev, static_cast<u16>(txq));
	}
	dev->real_num_tx_queues = txq;
	return 0;
}
EXPORT_SYMBOL(netif_set_real_num_tx_queues);

extern "C" int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
	if (rxq < 1 || rxq > dev->num_rx_queues)
		return -EINVAL;
	if (dev->reg_state == NETREG_REGISTERED) {
		ASSERT_RTNL();
		// Published after the directories, as for transmit queues.
		if (const int err = net_rx_queue_update_kobjects(dev, dev->real_num_rx_queues, rxq))
			return err;
	}
	dev->real_num_rx_queues = rxq;
	return 0;
}
EXPORT_SYMBOL(netif_set_real_num_rx_queues);

extern "C" int netif_get_num_default_rss_queues(void)
{
	const int online = static_cast<int>(num_online_cpus());
	return online < 8 ? online : 8;
}
EXPORT_SYMBOL(netif_get_num_default_rss_queues);

// A stacked device follows the state of the device below it.
extern "C" void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev)
{
	if (rootdev->operstate == IF_OPER_DORMANT)
		netif_dormant_on(dev);
	else
		netif_dormant_off(dev);
	if (netif_carrier_ok(rootdev)) {
		if (!netif_carrier_ok(dev))
			netif_carrier_on(dev);
	} else {
		if (netif_carrier_ok(dev))
			netif_carrier_off(dev);
	}
}
EXPORT_SYMBOL(netif_stacked_transfer_operstate);

// ---------------------------------------------------------------------------
// Start-up.

extern "C" void loopback_net_init_initial(void);

// ---------------------------------------------------------------------------
// Namespaces.

extern "C" int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat)
{
	ASSERT_RTNL();
	if (dev->features & NETIF_F_NETNS_LOCAL)
		return -EINVAL;
	if (dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	if (net_eq(dev_net(dev), net))
		return 0;
	if (__dev_get_by_name(net, dev->name)) {
		if (!pat)
			return -EEXIST;
		// The template is expanded against the target namespace.
		if (dev_get_valid_name(net, dev, pat) < 0)
			return -EEXIST;
	}

	// Gone from the old namespace as if unregistered, but the device
	// stays registered throughout, so holders keep it.
	dev_close(dev);
	unlist_netdevice(dev);
	synchronize_net();
	dev_shutdown(dev);
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	rcu_barrier();
	call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
	rtmsg_ifinfo(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
	dev_uc_flush(dev);
	dev_mc_flush(dev);
	netdev_adjacent_del_links(dev);
	kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);

	const int old_ifindex = dev->ifindex;
	dev->nd_net = net;
	if (__dev_get_by_index(net, dev->ifindex)) {
		dev->ifindex = dev_new_index(net);
		if (dev->iflink == old_ifindex)
			dev->iflink = dev->ifindex;
	}
	// The sysfs entries take the new namespace's tag (and the name a
	// template gave), leaving the old namespace's view for the new one's.
	if (const int err = netdev_rename_kobject(dev))
		WARN(1, "%s: cannot move the device's sysfs entries: %d\n", dev->name, err);
	kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
	netdev_adjacent_add_links(dev);
	dev_init_scheduler(dev);
	list_netdevice(dev);
	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
	synchronize_net();
	return 0;
}
EXPORT_SYMBOL_GPL(dev_change_net_namespace);

static int netdev_init(struct net *net)
{
	if (net != &init_net)
		INIT_LIST_HEAD(&net->dev_base_head);
	net->dev_name_head = static_cast<struct hlist_head *>(kcalloc(NETDEV_HASHENTRIES, sizeof(struct hlist_head), GFP_KERNEL));
	net->dev_index_head = static_cast<struct hlist_head *>(kcalloc(NETDEV_HASHENTRIES, sizeof(struct hlist_head), GFP_KERNEL));
	if (net->dev_name_head && net->dev_index_head)
		return 0;
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
	net->dev_name_head = net->dev_index_head = nullptr;
	return -ENOMEM;
}

static void netdev_exit(struct net *net)
{
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
	net->dev_name_head = net->dev_index_head = nullptr;
}

static constinit struct pernet_operations netdev_net_ops = pernet_ops(netdev_init, netdev_exit);

// Devices made by hand (not by a link request) and free to move go back to
// the initial namespace when theirs dies; the rest are unregistered with
// it in default_device_exit_batch.
static void default_device_exit(struct net *net)
{
	RtnlGuard rtnl;
	struct net_device *dev, *aux;
	for_each_netdev_safe(net, dev, aux) {
		if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->rtnl_link_ops)
			continue;
		char fb_name[IFNAMSIZ];
		snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
		const int err = dev_change_net_namespace(dev, &init_net, fb_name);
		if (err)
			pr_emerg("%s: failed to move %s to init_net: %d\n", __func__, dev->name, err);
	}
}

static bool batch_has_unregistering(struct list_head *net_list)
{
	struct net *net;
	list_for_each_entry(net, net_list, exit_list)
		if (net->dev_unreg_count)
			return true;
	return false;
}

static void default_device_exit_batch(struct list_head *net_list)
{
	// Devices of these namespaces still finishing their unregistration
	// must be done before the namespaces go.
	for (;;) {
		rtnl_lock();
		if (!batch_has_unregistering(net_list))
			break;
		__rtnl_unlock();
		wait_event(netdev_unregistering_wq, !batch_has_unregistering(net_list));
	}
	LIST_HEAD(dev_kill_list);
	struct net *net;
	list_for_each_entry(net, net_list, exit_list) {
		struct net_device *dev, *aux;
		for_each_netdev_reverse_safe(net, dev, aux) {
			if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
				dev->rtnl_link_ops->dellink(dev, &dev_kill_list);
			else
				unregister_netdevice_queue(dev, &dev_kill_list);
		}
	}
	unregister_netdevice_many(&dev_kill_list);
	rtnl_unlock();
}

static constinit struct pernet_operations default_device_ops = {
	.list = {nullptr, nullptr},
	.init = nullptr,
	.exit = default_device_exit,
	.exit_batch = default_device_exit_batch,
	.id = nullptr,
	.size = 0,
};

// ---------------------------------------------------------------------------
// Poll contexts.

namespace {

// The identifier hash of poll contexts, for busy polling: read under RCU,
// written under napi_hash_lock.
constexpr unsigned int NAPI_HASH_BUCKETS = 256;
DEFINE_SPINLOCK(napi_hash_lock);
constinit struct hlist_head napi_hash[NAPI_HASH_BUCKETS];
unsigned int napi_gen_id; // under napi_hash_lock: the last identifier given

struct hlist_head *napi_hash_bucket(unsigned int napi_id)
{
	return &napi_hash[napi_id % NAPI_HASH_BUCKETS];
}

} // namespace

extern "C" void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
			       int (*poll)(struct napi_struct *, int), int weight)
{
	INIT_LIST_HEAD(&napi->poll_list);
	napi->gro_count = 0;
	napi->gro_list = nullptr;
	napi->skb = nullptr;
	napi->poll = poll;
	static bool warned;
	if (weight > 64 && !__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		pr_err("netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
	napi->weight = weight;
	list_add(&napi->dev_list, &dev->napi_list);
	napi->dev = dev;
	spin_lock_init(&napi->poll_lock);
	napi->poll_owner = -1;
	// Disabled until the driver enables it.
	set_bit(NAPI_STATE_SCHED, &napi->state);
}
EXPORT_SYMBOL(netif_napi_add);

extern "C" void netif_napi_del(struct napi_struct *napi)
{
	list_del_init(&napi->dev_list);
	kfree_skb(napi->skb);
	napi->skb = nullptr;
	kfree_skb_list(napi->gro_list);
	napi->gro_list = nullptr;
	napi->gro_count = 0;
}
EXPORT_SYMBOL(netif_napi_del);

extern "C" void __napi_schedule(struct napi_struct *napi)
{
	IrqSaveGuard irq;
	list_add_tail(&napi->poll_list, &this_cpu_ptr(&softnet_data)->poll_list);
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
}
EXPORT_SYMBOL(__napi_schedule);

extern "C" void __napi_complete(struct napi_struct *napi)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &napi->state));
	BUG_ON(napi->gro_list);
	list_del_init(&napi->poll_list);
	smp_mb__before_atomic();
	clear_bit(NAPI_STATE_SCHED, &napi->state);
}
EXPORT_SYMBOL(__napi_complete);

extern "C" void napi_complete(struct napi_struct *napi)
{
	// Netpoll polls the context on its own and leaves it scheduled.
	if (test_bit(NAPI_STATE_NPSVC, &napi->state)) [[unlikely]]
		return;
	napi_gro_flush(napi, false);
	IrqSaveGuard irq;
	__napi_complete(napi);
}
EXPORT_SYMBOL(napi_complete);

// Waits until the context is not scheduled and keeps it so: a poll in
// progress completes (or the softirq completes it for the pending
// disable), and nobody schedules it again until napi_enable.
extern "C" void napi_disable(struct napi_struct *napi)
{
	might_sleep();
	set_bit(NAPI_STATE_DISABLE, &napi->state);
	while (test_and_set_bit(NAPI_STATE_SCHED, &napi->state))
		msleep(1);
	clear_bit(NAPI_STATE_DISABLE, &napi->state);
}
EXPORT_SYMBOL(napi_disable);

extern "C" void napi_hash_add(struct napi_struct *napi)
{
	if (test_and_set_bit(NAPI_STATE_HASHED, &napi->state))
		return;
	SpinLockGuard guard(napi_hash_lock);
	// Identifiers wrap; 0 means none, and one still in use is skipped.
	for (;;) {
		if (++napi_gen_id == 0)
			napi_gen_id = 1;
		bool taken = false;
		struct napi_struct *other;
		hlist_for_each_entry(other, napi_hash_bucket(napi_gen_id), napi_hash_node) {
			if (other->napi_id == napi_gen_id) {
				taken = true;
				break;
			}
		}
		if (!taken)
			break;
	}
	napi->napi_id = napi_gen_id;
	hlist_add_head_rcu(&napi->napi_hash_node, napi_hash_bucket(napi->napi_id));
}
EXPORT_SYMBOL_GPL(napi_hash_add);

// Readers may still find the context until a grace period has passed.
extern "C" void napi_hash_del(struct napi_struct *napi)
{
	SpinLockGuard guard(napi_hash_lock);
	if (test_and_clear_bit(NAPI_STATE_HASHED, &napi->state))
		hlist_del_rcu(&napi->napi_hash_node);
}
EXPORT_SYMBOL_GPL(napi_hash_del);

// Caller holds the RCU read lock (or has bottom halves off) while it
// uses the result.
extern "C" struct napi_struct *napi_by_id(unsigned int napi_id)
{
	struct napi_struct *napi;
	hlist_for_each_entry_rcu(napi, napi_hash_bucket(napi_id), napi_hash_node)
		if (napi->napi_id == napi_id)
			return napi;
	return nullptr;
}
EXPORT_SYMBOL_GPL(napi_by_id);

// A processor that went offline leaves its queues behind: buffers to
// free and disciplines to run go to this processor's queues, and the
// packets of its backlog are received again here, in their order.
static int dev_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	if (action != CPU_EV_DEAD && action != (CPU_EV_DEAD | CPU_EV_FROZEN))
		return NOTIFY_OK;
	const int oldcpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	struct softnet_data *oldsd = &per_cpu(softnet_data, oldcpu);
	{
		IrqSaveGuard irq;
		struct softnet_data *sd = this_cpu_ptr(&softnet_data);
		struct sk_buff **tail = &sd->completion_queue;
		while (*tail)
			tail = &(*tail)->next;
		*tail = oldsd->completion_queue;
		oldsd->completion_queue = nullptr;
		if (oldsd->output_queue) {
			*sd->output_queue_tailp = oldsd->output_queue;
			sd->output_queue_tailp = oldsd->output_queue_tailp;
			oldsd->output_queue = nullptr;
			oldsd->output_queue_tailp = &oldsd->output_queue;
		}
		// Contexts scheduled on the dead processor are polled here now;
		// its backlog is not (its packets are queued again below).
		struct napi_struct *napi, *next;
		list_for_each_entry_safe(napi, next, &oldsd->poll_list, poll_list) {
			if (napi == &oldsd->backlog) {
				list_del_init(&napi->poll_list);
				napi->state = 0;
			} else {
				list_move_tail(&napi->poll_list, &sd->poll_list);
			}
		}
		raise_softirq_irqoff(NET_TX_SOFTIRQ);
		raise_softirq_irqoff(NET_RX_SOFTIRQ);
	}
	// The dead processor's queues are touched by nobody else now. Their
	// packets were received once already: no second entry trace.
	while (struct sk_buff *skb = __skb_dequeue(&oldsd->process_queue)) {
		netif_rx_internal(skb);
		oldsd->input_queue_head++;
	}
	while (struct sk_buff *skb = skb_dequeue(&oldsd->input_pkt_queue)) {
		netif_rx_internal(skb);
		oldsd->input_queue_head++;
	}
	return NOTIFY_OK;
}

static constinit struct notifier_block dev_cpu_notifier = {dev_cpu_callback, nullptr, 0};

static int __init net_dev_init(void)
{
	BUG_ON(!dev_boot_phase);
	if (dev_proc_init())
		return -ENOMEM;
	if (netdev_kobject_init())
		return -ENOMEM;
	INIT_LIST_HEAD(&ptype_all);
	for (auto &head : ptype_base)
		INIT_LIST_HEAD(&head);
	if (register_pernet_subsys(&netdev_net_ops))
		panic("net_dev_init: cannot allocate the device hashes\n");
	int cpu;
	for_each_possible_cpu(cpu) {
		struct softnet_data *sd = &per_cpu(softnet_data, cpu);
		skb_queue_head_init(&sd->input_pkt_queue);
		skb_queue_head_init(&sd->process_queue);
		sd->output_queue = nullptr;
		sd->output_queue_tailp = &sd->output_queue;
		sd->completion_queue = nullptr;
		sd->cpu = static_cast<unsigned int>(cpu);
		softnet_backlog_init(sd);
		softnet_rps_init(sd);
	}
	dev_boot_phase = false;
	open_softirq(NET_TX_SOFTIRQ, net_tx_action);
	open_softirq(NET_RX_SOFTIRQ, net_rx_action);
	__register_cpu_notifier(&dev_cpu_notifier);
	dst_init();
	// Loopback is the first device of every namespace, and the last
	// removed: its records come before every other device record.
	loopback_net_init_initial();
	if (register_pernet_device(&default_device_ops))
		panic("net_dev_init: cannot register the device exit\n");
	return 0;
}
subsys_initcall(net_dev_init);
