// The network priority control group: each group's index (its control
// group id) goes into the sockets of its tasks, and each device keeps a
// table from index to the priority packets of those sockets get on it.
//
// Maps are replaced and written under the routing-netlink lock and read by
// transmit under RCU; a replaced or dropped map is freed after a grace
// period.
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netprio_cgroup.h>
#include <varno/notifier.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr size_t priomap_first_size = 128;
constexpr size_t priomap_header = __builtin_offsetof(struct netprio_map, priomap);

constexpr u32 entries_of(size_t size)
{
	return static_cast<u32>((size - priomap_header) / sizeof(u32));
}
static_assert(entries_of(128) == 27 && entries_of(256) == 59 && entries_of(512) == 123);

u32 css_prioidx(struct cgroup_subsys_state *css)
{
	return static_cast<u32>(css->cgroup->id);
}

// The priority of index `idx` on the device; under RCU or the lock.
u32 netprio_prio(struct cgroup_subsys_state *css, struct net_device *dev)
{
	const struct netprio_map *map = rcu_dereference_raw(dev->priomap);
	const u32 idx = css_prioidx(css);
	return map && idx < map->priomap_len ? map->priomap[idx] : 0;
}

// Makes the device's map hold index `idx`: a larger copy, published.
int extend_netdev_table(struct net_device *dev, u32 idx)
{
	ASSERT_RTNL();
	struct netprio_map *old = rcu_dereference_protected(dev->priomap, true);
	size_t size = priomap_first_size;
	while (entries_of(size) <= idx) {
		if (size > (~size_t{0} >> 1)) {
			WARN(1, "netprio: index %u too large\n", idx);
			return -ENOSPC;
		}
		size *= 2;
	}
	auto *map = static_cast<struct netprio_map *>(kzalloc(size, GFP_KERNEL));
	if (!map)
		return -ENOMEM;
	if (old)
		memcpy(map->priomap, old->priomap, old->priomap_len * sizeof(u32));
	map->priomap_len = entries_of(size);
	rcu_assign_pointer(dev->priomap, map);
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}

struct cgroup_subsys_state *cgrp_css_alloc(struct cgroup_subsys_state *)
{
	auto *css = static_cast<struct cgroup_subsys_state *>(kzalloc(sizeof(struct cgroup_subsys_state), GFP_KERNEL));
	return css ? css : ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
}

// A new group starts with its parent's priority on every device.
int cgrp_css_online(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys_state *parent = css->parent;
	if (!parent)
		return 0;
	RtnlGuard rtnl;
	struct net_device *dev;
	for_each_netdev(&init_net, dev) {
		if (const int err = netprio_set_prio(css, dev, netprio_prio(parent, dev)))
			return err;
	}
	return 0;
}

void cgrp_css_free(struct cgroup_subsys_state *css)
{
	kfree(css);
}

int update_netprio(const void *v, struct file *file, unsigned int)
{
	int err;
	struct socket *sock = sock_from_file(file, &err);
	if (sock && sock->sk)
		__atomic_store_n(&sock->sk->sk_cgrp_prioidx, static_cast<u32>(reinterpret_cast<unsigned long>(v)),
				 __ATOMIC_RELAXED);
	return 0;
}

void net_prio_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	const void *v = reinterpret_cast<const void *>(static_cast<unsigned long>(css_prioidx(css)));
	for (struct task_struct *p = cgroup_taskset_first(tset); p; p = cgroup_taskset_next(tset)) {
		task_lock(p);
		if (p->files)
			iterate_fd(p->files, 0, update_netprio, v);
		task_unlock(p);
	}
}

u64 read_prioidx(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_prioidx(css);
}

int read_priomap(struct seq_file *sf, void *)
{
	struct cgroup_subsys_state *css = of_css(static_cast<struct kernfs_open_file *>(sf->private_));
	RcuReadGuard rcu;
	struct net_device *dev;
	for_each_netdev_rcu(&init_net, dev)
		seq_printf(sf, "%s %u\n", dev->name, netprio_prio(css, dev));
	return 0;
}

ssize_t write_priomap(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	char devname[IFNAMSIZ + 1];
	u32 prio;
	if (sscanf(buf, "%16s %u", devname, &prio) != 2)
		return -EINVAL;
	struct net_device *dev = dev_get_by_name(&init_net, devname);
	if (!dev)
		return -ENODEV;
	int ret;
	{
		RtnlGuard rtnl;
		ret = netprio_set_prio(of_css(of), dev, prio);
	}
	dev_put(dev);
	return ret ? ret : static_cast<ssize_t>(nbytes);
}

constinit struct cftype ss_files[] = {
	{.name = "prioidx", .read_u64 = read_prioidx},
	{.name = "ifpriomap", .seq_show = read_priomap, .write = write_priomap},
	{},
};

// A device that goes takes its map with it.
int netprio_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct netprio_map *old = rcu_dereference_protected(dev->priomap, true);
	RCU_INIT_POINTER(dev->priomap, nullptr);
	if (old)
		kfree_rcu(old, rcu);
	return NOTIFY_DONE;
}

constinit struct notifier_block netprio_device_notifier = {
	.notifier_call = netprio_device_event,
};

int __init init_cgroup_netprio()
{
	register_netdevice_notifier(&netprio_device_notifier);
	return 0;
}
subsys_initcall(init_cgroup_netprio);

} // namespace

extern "C" {

int netprio_set_prio(struct cgroup_subsys_state *css, struct net_device *dev, u32 prio)
{
	ASSERT_RTNL();
	const u32 idx = css_prioidx(css);
	struct netprio_map *map = rcu_dereference_protected(dev->priomap, true);
	// A zero priority is what a missing entry reads as already.
	if (!prio && (!map || idx >= map->priomap_len))
		return 0;
	if (!map || idx >= map->priomap_len) {
		if (const int err = extend_netdev_table(dev, idx))
			return err;
		map = rcu_dereference_protected(dev->priomap, true);
	}
	map->priomap[idx] = prio;
	return 0;
}
EXPORT_SYMBOL_GPL(netprio_set_prio);

void sock_update_netprioidx(struct sock *sk)
{
	if (in_interrupt())
		return;
	RcuReadGuard rcu;
	sk->sk_cgrp_prioidx = css_prioidx(task_css(current, net_prio_cgrp_id));
}
EXPORT_SYMBOL_GPL(sock_update_netprioidx);

void skb_update_prio(struct sk_buff *skb)
{
	const struct netprio_map *map = rcu_dereference(skb->dev->priomap);
	if (skb->priority || !skb->sk || !map)
		return;
	const u32 idx = skb->sk->sk_cgrp_prioidx;
	if (idx < map->priomap_len)
		skb->priority = map->priomap[idx];
}
EXPORT_SYMBOL_GPL(skb_update_prio);

constinit struct cgroup_subsys net_prio_cgrp_subsys = {
	.css_alloc = cgrp_css_alloc,
	.css_online = cgrp_css_online,
	.css_free = cgrp_css_free,
	.attach = net_prio_attach,
	.base_cftypes = ss_files,
};

} // extern "C"
