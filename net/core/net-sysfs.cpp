// /sys/class/net: the "net" device class, each interface's attributes and
// its "statistics" directory.
#include <varno/bitmap.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/device.h>
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/netdevice.h>
#include <varno/pm_runtime.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/time.h>
#include <varno/user_namespace.h>

#include "dev_internal.h"

// Alive: registered or still being set up, not yet unregistering.
static bool dev_isalive(const struct net_device *dev)
{
	return dev->reg_state <= NETREG_REGISTERED;
}



// Reads one field of a live device; -EINVAL once it is going.
template <typename Format>
static ssize_t netdev_show(struct device *d, char *buf, Format format)
{
	struct net_device *dev = to_net_dev(d);
	ReadLockGuard guard(dev_base_lock);
	if (!dev_isalive(dev))
		return -EINVAL;
	return format(dev, buf);
}

// Takes the routing-netlink lock for a sysfs call. Unregistration holds
// the lock while it removes these files and waits for their callers, so a
// caller must not sleep on the lock: it retries, and gives up with
// -EINVAL once the device is going.
static bool rtnl_lock_while_alive(struct net_device *dev)
{
	while (!rtnl_trylock()) {
		if (!dev_isalive(dev))
			return false;
		yield();
	}
	return true;
}

// Parses an unsigned number and applies it under the routing-netlink lock
// to a live device. A device that is going gives -EINVAL, never 0: a
// writer retrying short writes would otherwise loop for ever.
static ssize_t netdev_store(struct device *d, const char *buf, size_t len, int (*set)(struct net_device *, unsigned long),
			    bool init_ns_admin)
{
	struct net_device *dev = to_net_dev(d);
	if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (init_ns_admin && !capable(CAP_NET_ADMIN))
		return -EPERM;
	unsigned long new_value;
	const int err = kstrtoul(buf, 0, &new_value);
	if (err)
		return err;
	if (!rtnl_lock_while_alive(dev))
		return -EINVAL;
	int ret = -EINVAL;
	if (dev_isalive(dev))
		ret = set(dev, new_value);
	rtnl_unlock();
	return ret ? ret : static_cast<ssize_t>(len);
}

#define NETDEV_FIELD_SHOW(field, fmt)                                                          \
	static ssize_t field##_show(struct device *d, struct device_attribute *, char *buf)    \
	{                                                                                      \
		return netdev_show(d, buf, [](struct net_device *dev, char *b) {               \
			return static_cast<ssize_t>(sprintf(b, fmt, dev->field));              \
		});                                                                            \
	}

NETDEV_FIELD_SHOW(group, "%d\n")
NETDEV_FIELD_SHOW(type, "%d\n")
NETDEV_FIELD_SHOW(dev_id, "%#x\n")
NETDEV_FIELD_SHOW(dev_port, "%d\n")
NETDEV_FIELD_SHOW(iflink, "%d\n")
NETDEV_FIELD_SHOW(ifindex, "%d\n")
NETDEV_FIELD_SHOW(addr_assign_type, "%d\n")
NETDEV_FIELD_SHOW(addr_len, "%d\n")
NETDEV_FIELD_SHOW(link_mode, "%d\n")
NETDEV_FIELD_SHOW(mtu, "%d\n")
NETDEV_FIELD_SHOW(flags, "%#x\n")
NETDEV_FIELD_SHOW(tx_queue_len, "%lu\n")

// A hardware address as sysfs shows it: colon-separated hexadecimal
// bytes and a newline, within the attribute's page.
extern "C" ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
	return scnprintf(buf, PAGE_SIZE, "%*phC\n", len, addr);
}
EXPORT_SYMBOL(sysfs_format_mac);

static ssize_t address_show(struct device *d, struct device_attribute *, char *buf)
{
	return netdev_show(d, buf, [](struct net_device *dev, char *b) { return sysfs_format_mac(b, dev->dev_addr, dev->addr_len); });
}

static ssize_t broadcast_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	if (!dev_isalive(dev))
		return -EINVAL;
	return sysfs_format_mac(buf, dev->broadcast, dev->addr_len);
}

static ssize_t carrier_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	if (!netif_running(dev))
		return -EINVAL;
	return sprintf(buf, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}

static ssize_t carrier_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, [](struct net_device *dev, unsigned long v) {
		return netif_running(dev) ? dev_change_carrier(dev, v != 0) : -EINVAL;
	}, false);
}

static ssize_t dormant_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	if (!netif_running(dev))
		return -EINVAL;
	return sprintf(buf, "%d\n", netif_dormant(dev) ? 1 : 0);
}

static const char *const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

static ssize_t operstate_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	unsigned char state;
	{
		// Under the device-list lock, as the other fields are read; the
		// link watcher stores it atomically.
		ReadLockGuard guard(dev_base_lock);
		state = __atomic_load_n(&dev->operstate, __ATOMIC_ACQUIRE);
	}
	if (!netif_running(dev))
		state = IF_OPER_DOWN;
	if (state >= sizeof(operstates) / sizeof(operstates[0]))
		return -EINVAL;
	return sprintf(buf, "%s\n", operstates[state]);
}

static ssize_t carrier_changes_show(struct device *d, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atomic_read(&to_net_dev(d)->carrier_changes));
}

static ssize_t ifalias_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	if (!rtnl_lock_while_alive(dev))
		return -EINVAL;
	ssize_t ret = 0;
	if (dev->ifalias)
		ret = sprintf(buf, "%s\n", dev->ifalias);
	rtnl_unlock();
	return ret;
}

static ssize_t ifalias_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	struct net_device *dev = to_net_dev(d);
	if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	size_t count = len;
	if (count > 0 && buf[count - 1] == '\n')
		count--;
	if (!rtnl_lock_while_alive(dev))
		return -EINVAL;
	int ret = dev_isalive(dev) ? dev_set_alias(dev, buf, count) : -EINVAL;
	rtnl_unlock();
	return ret < 0 ? ret : static_cast<ssize_t>(len);
}

static ssize_t mtu_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, [](struct net_device *dev, unsigned long v) {
		return dev_set_mtu(dev, static_cast<int>(v));
	}, false);
}

static ssize_t flags_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, [](struct net_device *dev, unsigned long v) {
		return dev_change_flags(dev, static_cast<unsigned int>(v));
	}, false);
}

static ssize_t tx_queue_len_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, [](struct net_device *dev, unsigned long v) {
		dev->tx_queue_len = v;
		return 0;
	}, true);
}

static ssize_t group_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, [](struct net_device *dev, unsigned long v) {
		dev_set_group(dev, static_cast<int>(v));
		return 0;
	}, false);
}

static ssize_t phys_port_id_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	if (!rtnl_lock_while_alive(dev))
		return -EINVAL;
	ssize_t ret = -EINVAL;
	if (dev_isalive(dev)) {
		struct netdev_phys_port_id ppid;
		ret = dev_get_phys_port_id(dev, &ppid);
		if (!ret) {
			ssize_t n = 0;
			for (unsigned int i = 0; i < ppid.id_len && i < MAX_PHYS_PORT_ID_LEN; i++)
				n += sprintf(buf + n, "%02x", ppid.id[i]);
			buf[n++] = '\n';
			buf[n] = 0;
			ret = n;
		}
	}
	rtnl_unlock();
	return ret;
}

template <typename Format>
static ssize_t link_setting_show(struct device *d, char *buf, Format format)
{
	struct net_device *dev = to_net_dev(d);
	if (!rtnl_lock_while_alive(dev))
		return -EINVAL;
	ssize_t ret = -EINVAL;
	u32 speed;
	u8 duplex;
	if (netif_running(dev) && !dev_link_settings(dev, &speed, &duplex))
		ret = format(buf, speed, duplex);
	rtnl_unlock();
	return ret;
}

static ssize_t speed_show(struct device *d, struct device_attribute *, char *buf)
{
	return link_setting_show(d, buf, [](char *b, u32 speed, u8) { return static_cast<ssize_t>(sprintf(b, "%u\n", speed)); });
}

static ssize_t duplex_show(struct device *d, struct device_attribute *, char *buf)
{
	return link_setting_show(d, buf, [](char *b, u32, u8 duplex) {
		const char *name = duplex == 0 ? "half" : duplex == 1 ? "full" : "unknown";
		return static_cast<ssize_t>(sprintf(b, "%s\n", name));
	});
}

#define RO_ATTR(field, file) static struct device_attribute dev_attr_##file = {{#file, 0444}, field##_show, nullptr}
#define RW_ATTR(field, file) static struct device_attribute dev_attr_##file = {{#file, 0644}, field##_show, field##_store}

RW_ATTR(group, netdev_group);
RO_ATTR(type, type);
RO_ATTR(dev_id, dev_id);
RO_ATTR(dev_port, dev_port);
RO_ATTR(iflink, iflink);
RO_ATTR(ifindex, ifindex);
RO_ATTR(addr_assign_type, addr_assign_type);
RO_ATTR(addr_len, addr_len);
RO_ATTR(link_mode, link_mode);
RO_ATTR(address, address);
RO_ATTR(broadcast, broadcast);
RO_ATTR(speed, speed);
RO_ATTR(duplex, duplex);
RO_ATTR(dormant, dormant);
RO_ATTR(operstate, operstate);
RO_ATTR(carrier_changes, carrier_changes);
RW_ATTR(ifalias, ifalias);
RW_ATTR(carrier, carrier);
RW_ATTR(mtu, mtu);
RW_ATTR(flags, flags);
RW_ATTR(tx_queue_len, tx_queue_len);
RO_ATTR(phys_port_id, phys_port_id);

static struct attribute *net_class_attrs[] = {
	&dev_attr_netdev_group.attr, &dev_attr_type.attr, &dev_attr_dev_id.attr, &dev_attr_dev_port.attr,
	&dev_attr_iflink.attr, &dev_attr_ifindex.attr, &dev_attr_addr_assign_type.attr, &dev_attr_addr_len.attr,
	&dev_attr_link_mode.attr, &dev_attr_address.attr, &dev_attr_broadcast.attr, &dev_attr_speed.attr,
	&dev_attr_duplex.attr, &dev_attr_dormant.attr,
	&dev_attr_operstate.attr, &dev_attr_carrier_changes.attr, &dev_attr_ifalias.attr, &dev_attr_carrier.attr,
	&dev_attr_mtu.attr, &dev_attr_flags.attr, &dev_attr_tx_queue_len.attr, &dev_attr_phys_port_id.attr, nullptr,
};

static const struct attribute_group net_class_group = {nullptr, nullptr, net_class_attrs, nullptr};
static const struct attribute_group *net_class_groups[] = {&net_class_group, nullptr};

// Statistics: one file per counter, addressed by its offset in the record.
template <size_t Offset>
static ssize_t netstat_show(struct device *d, struct device_attribute *, char *buf)
{
	static_assert(Offset < sizeof(struct rtnl_link_stats64) && Offset % sizeof(u64) == 0);
	return netdev_show(d, buf, [](struct net_device *dev, char *b) {
		struct rtnl_link_stats64 stats;
		dev_get_stats(dev, &stats);
		u64 value;
		memcpy(&value, reinterpret_cast<const char *>(&stats) + Offset, sizeof(value));
		return static_cast<ssize_t>(sprintf(b, "%llu\n", static_cast<unsigned long long>(value)));
	});
}

#define NETSTAT_ENTRY(name)                                                                            \
	static struct device_attribute dev_attr_##name = {                                               \
		{#name, 0444}, netstat_show<__builtin_offsetof(struct rtnl_link_stats64, name)>, nullptr}

NETSTAT_ENTRY(rx_packets);
NETSTAT_ENTRY(tx_packets);
NETSTAT_ENTRY(rx_bytes);
NETSTAT_ENTRY(tx_bytes);
NETSTAT_ENTRY(rx_errors);
NETSTAT_ENTRY(tx_errors);
NETSTAT_ENTRY(rx_dropped);
NETSTAT_ENTRY(tx_dropped);
NETSTAT_ENTRY(multicast);
NETSTAT_ENTRY(collisions);
NETSTAT_ENTRY(rx_length_errors);
NETSTAT_ENTRY(rx_over_errors);
NETSTAT_ENTRY(rx_crc_errors);
NETSTAT_ENTRY(rx_frame_errors);
NETSTAT_ENTRY(rx_fifo_errors);
NETSTAT_ENTRY(rx_missed_errors);
NETSTAT_ENTRY(tx_aborted_errors);
NETSTAT_ENTRY(tx_carrier_errors);
NETSTAT_ENTRY(tx_fifo_errors);
NETSTAT_ENTRY(tx_heartbeat_errors);
NETSTAT_ENTRY(tx_window_errors);
NETSTAT_ENTRY(rx_compressed);
NETSTAT_ENTRY(tx_compressed);

static struct attribute *netstat_attrs[] = {
	&dev_attr_rx_packets.attr, &dev_attr_tx_packets.attr, &dev_attr_rx_bytes.attr,
	&dev_attr_tx_bytes.attr, &dev_attr_rx_errors.attr, &dev_attr_tx_errors.attr,
	&dev_attr_rx_dropped.attr, &dev_attr_tx_dropped.attr, &dev_attr_multicast.attr,
	&dev_attr_collisions.attr, &dev_attr_rx_length_errors.attr, &dev_attr_rx_over_errors.attr,
	&dev_attr_rx_crc_errors.attr, &dev_attr_rx_frame_errors.attr, &dev_attr_rx_fifo_errors.attr,
	&dev_attr_rx_missed_errors.attr, &dev_attr_tx_aborted_errors.attr, &dev_attr_tx_carrier_errors.attr,
	&dev_attr_tx_fifo_errors.attr, &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
	&dev_attr_rx_compressed.attr, &dev_attr_tx_compressed.attr, nullptr,
};

static const struct attribute_group netstat_group = {"statistics", nullptr, netstat_attrs, nullptr};

// An empty "wireless" directory marks a device with wireless handlers.
static struct attribute *wireless_attrs[] = {nullptr};
static const struct attribute_group wireless_group = {"wireless", nullptr, wireless_attrs, nullptr};

// ---------------------------------------------------------------------------
// queues/rx-N and queues/tx-N. Each queue object holds a reference on its
// device until it is released, so unregistration waits for the last
// reader of a queue file.

struct queue_attribute {
	struct attribute attr;
	ssize_t (*show)(struct netdev_queue *queue, char *buf);
	ssize_t (*store)(struct netdev_queue *queue, const char *buf, size_t len);
};

static ssize_t show_trans_timeout(struct netdev_queue *queue, char *buf)
{
	unsigned long trans_timeout;
	{
		SpinLockIrqGuard guard(queue->_xmit_lock);
		trans_timeout = queue->trans_timeout;
	}
	// No newline, as this file has always been read.
	return sprintf(buf, "%lu", trans_timeout);
}

// queues/tx-N/xps_cpus: the processors whose transmissions are steered
// to this queue. The maps themselves belong to the transmit side
// (dev_xps.cpp), which rebuilds them on each write.
static unsigned int netdev_queue_index(const struct netdev_queue *queue)
{
	const struct net_device *dev = queue->dev;
	const auto index = static_cast<unsigned int>(queue - dev->_tx);
	BUG_ON(index >= dev->num_tx_queues);
	return index;
}

static ssize_t show_xps_map(struct netdev_queue *queue, char *buf)
{
	const unsigned int index = netdev_queue_index(queue);
	struct cpumask mask;
	cpumask_clear(&mask);
	{
		RcuReadGuard rcu;
		if (const struct xps_dev_maps *dev_maps = rcu_dereference(queue->dev->xps_maps)) {
			int cpu;
			for_each_possible_cpu(cpu) {
				const struct xps_map *map = rcu_dereference(dev_maps->cpu_map[cpu]);
				if (!map)
					continue;
				const unsigned int len = __atomic_load_n(&map->len, __ATOMIC_ACQUIRE);
				for (unsigned int i = 0; i < len; i++)
					if (map->queues[i] == index)
						cpumask_set_cpu(static_cast<unsigned int>(cpu), &mask);
			}
		}
	}
	int len = cpumask_scnprintf(buf, PAGE_SIZE, &mask);
	if (PAGE_SIZE - static_cast<unsigned int>(len) < 3)
		return -EINVAL;
	len += sprintf(buf + len, "\n");
	return len;
}

static ssize_t store_xps_map(struct netdev_queue *queue, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	const unsigned int index = netdev_queue_index(queue);
	struct cpumask mask;
	if (const int err = bitmap_parse(buf, static_cast<unsigned int>(len), cpumask_bits(&mask), nr_cpumask_bits))
		return err;
	if (const int err = netif_set_xps_queue(queue->dev, &mask, static_cast<u16>(index)))
		return err;
	return static_cast<ssize_t>(len);
}

static struct queue_attribute queue_trans_timeout = {{"tx_timeout", 0444}, show_trans_timeout, nullptr};
static struct queue_attribute xps_cpus_attribute = {{"xps_cpus", 0644}, show_xps_map, store_xps_map};
static struct attribute *netdev_queue_default_attrs[] = {&queue_trans_timeout.attr, &xps_cpus_attribute.attr,
							 nullptr};

static ssize_t netdev_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *attribute = container_of(attr, struct queue_attribute, attr);
	if (!attribute->show)
		return -EIO;
	return attribute->show(container_of(kobj, struct netdev_queue, kobj), buf);
}

static ssize_t netdev_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *attribute = container_of(attr, struct queue_attribute, attr);
	if (!attribute->store)
		return -EIO;
	return attribute->store(container_of(kobj, struct netdev_queue, kobj), buf, len);
}

static const struct sysfs_ops netdev_queue_sysfs_ops = {netdev_queue_attr_show, netdev_queue_attr_store};

// queues/tx-N/byte_queue_limits: the queue's byte limit, its bounds, how
// long slack must last before the limit shrinks, and the bytes in flight.
// A bound of "max" is the largest limit the counters allow.
static ssize_t bql_set(unsigned int *value, const char *buf, size_t len)
{
	unsigned int v;
	if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
		v = DQL_MAX_LIMIT;
	} else {
		if (const int err = kstrtouint(buf, 10, &v))
			return err;
		if (v > DQL_MAX_LIMIT)
			return -EINVAL;
	}
	*value = v;
	return static_cast<ssize_t>(len);
}

template <unsigned int dql::*Field>
static ssize_t bql_show(struct netdev_queue *queue, char *buf)
{
	return sprintf(buf, "%u\n", queue->dql.*Field);
}

template <unsigned int dql::*Field>
static ssize_t bql_store(struct netdev_queue *queue, const char *buf, size_t len)
{
	return bql_set(&(queue->dql.*Field), buf, len);
}

static ssize_t bql_show_hold_time(struct netdev_queue *queue, char *buf)
{
	return sprintf(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_hold_time));
}

static ssize_t bql_store_hold_time(struct netdev_queue *queue, const char *buf, size_t len)
{
	unsigned int msecs;
	if (const int err = kstrtouint(buf, 10, &msecs))
		return err;
	queue->dql.slack_hold_time = static_cast<unsigned int>(msecs_to_jiffies(msecs));
	return static_cast<ssize_t>(len);
}

static ssize_t bql_show_inflight(struct netdev_queue *queue, char *buf)
{
	return sprintf(buf, "%u\n", queue->dql.num_queued - queue->dql.num_completed);
}

static struct queue_attribute bql_limit_attribute = {{"limit", 0644}, bql_show<&dql::limit>, bql_store<&dql::limit>};
static struct queue_attribute bql_limit_max_attribute = {
	{"limit_max", 0644}, bql_show<&dql::max_limit>, bql_store<&dql::max_limit>};
static struct queue_attribute bql_limit_min_attribute = {
	{"limit_min", 0644}, bql_show<&dql::min_limit>, bql_store<&dql::min_limit>};
static struct queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_show_hold_time,
							 bql_store_hold_time};
static struct queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};

static struct attribute *dql_attrs[] = {
	&bql_limit_attribute.attr,     &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
	&bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,  nullptr,
};

static const struct attribute_group dql_group = {"byte_queue_limits", nullptr, dql_attrs, nullptr};

static void netdev_queue_release(struct kobject *kobj)
{
	struct netdev_queue *queue = container_of(kobj, struct netdev_queue, kobj);
	struct net_device *dev = queue->dev;
	memset(kobj, 0, sizeof(*kobj));
	dev_put(dev);
}

static const struct kobj_type netdev_queue_ktype = {
	.release = netdev_queue_release,
	.sysfs_ops = &netdev_queue_sysfs_ops,
	.default_attrs = netdev_queue_default_attrs,
};

// queues/rx-N: the processors the queue's flows are spread over
// (rps_cpus) and the size of its flow table (rps_flow_cnt). The tables are
// swapped whole under a lock of each file's own and read by the receive
// path under RCU.

struct rx_queue_attribute {
	struct attribute attr;
	ssize_t (*show)(struct netdev_rx_queue *queue, char *buf);
	ssize_t (*store)(struct netdev_rx_queue *queue, const char *buf, size_t len);
};

static ssize_t rx_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *attribute = container_of(attr, struct rx_queue_attribute, attr);
	if (!attribute->show)
		return -EIO;
	return attribute->show(container_of(kobj, struct netdev_rx_queue, kobj), buf);
}

static ssize_t rx_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *attribute = container_of(attr, struct rx_queue_attribute, attr);
	if (!attribute->store)
		return -EIO;
	return attribute->store(container_of(kobj, struct netdev_rx_queue, kobj), buf, len);
}

static DEFINE_SPINLOCK(rps_map_lock);      // swaps of rps_map
static DEFINE_SPINLOCK(rps_dev_flow_lock); // swaps of rps_flow_table

static ssize_t show_rps_map(struct netdev_rx_queue *queue, char *buf)
{
	struct cpumask mask;
	cpumask_clear(&mask);
	{
		RcuReadGuard rcu;
		if (const struct rps_map *map = rcu_dereference(queue->rps_map))
			for (unsigned int i = 0; i < map->len; i++)
				cpumask_set_cpu(map->cpus[i], &mask);
	}
	int len = cpumask_scnprintf(buf, PAGE_SIZE, &mask);
	if (PAGE_SIZE - static_cast<unsigned int>(len) < 3)
		return -EINVAL;
	len += sprintf(buf + len, "\n");
	return len;
}

static ssize_t store_rps_map(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	struct cpumask mask;
	if (const int err = bitmap_parse(buf, static_cast<unsigned int>(len), cpumask_bits(&mask), nr_cpumask_bits))
		return err;
	size_t size = sizeof(struct rps_map) + cpumask_weight(&mask) * sizeof(u16);
	if (size < 64)
		size = 64;
	auto *map = static_cast<struct rps_map *>(kzalloc(size, GFP_KERNEL));
	if (!map)
		return -ENOMEM;
	unsigned int n = 0;
	unsigned int cpu;
	for_each_cpu_and(cpu, &mask, cpu_online_mask)
		map->cpus[n++] = static_cast<u16>(cpu);
	map->len = n;
	if (!n) {
		kfree(map);
		map = nullptr;
	}
	struct rps_map *old;
	{
		SpinLockGuard guard(rps_map_lock);
		old = queue->rps_map;
		rcu_assign_pointer(queue->rps_map, map);
	}
	if (map)
		atomic_inc(&rps_needed);
	if (old) {
		kfree_rcu(old, rcu);
		atomic_dec(&rps_needed);
	}
	return static_cast<ssize_t>(len);
}

static ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, char *buf)
{
	unsigned long count = 0;
	{
		RcuReadGuard rcu;
		if (const struct rps_dev_flow_table *table = rcu_dereference(queue->rps_flow_table))
			count = static_cast<unsigned long>(table->mask) + 1;
	}
	return sprintf(buf, "%lu\n", count);
}

extern "C" void rps_dev_flow_table_release(struct rcu_head *rcu)
{
	vfree(container_of(rcu, struct rps_dev_flow_table, rcu));
}

static ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	unsigned long long count;
	if (const int err = kstrtoull(buf, 0, &count))
		return err;
	struct rps_dev_flow_table *table = nullptr;
	if (count) {
		// Rounded up to a power of two.
		unsigned long long mask = count - 1;
		for (unsigned int shift = 1; shift < 64; shift <<= 1)
			mask |= mask >> shift;
		if (mask > 0xffffffffULL)
			return -EINVAL;
		table = static_cast<struct rps_dev_flow_table *>(
			vmalloc(sizeof(struct rps_dev_flow_table) + (mask + 1) * sizeof(struct rps_dev_flow)));
		if (!table)
			return -ENOMEM;
		table->mask = static_cast<unsigned int>(mask);
		for (unsigned long long i = 0; i <= mask; i++)
			table->flows[i] = {RPS_NO_CPU, RPS_NO_FILTER, 0};
	}
	struct rps_dev_flow_table *old;
	{
		SpinLockGuard guard(rps_dev_flow_lock);
		old = queue->rps_flow_table;
		rcu_assign_pointer(queue->rps_flow_table, table);
	}
	if (table)
		atomic_inc(&rps_needed);
	if (old) {
		call_rcu(&old->rcu, rps_dev_flow_table_release);
		atomic_dec(&rps_needed);
	}
	return static_cast<ssize_t>(len);
}

static struct rx_queue_attribute rps_cpus_attribute = {{"rps_cpus", 0644}, show_rps_map, store_rps_map};
static struct rx_queue_attribute rps_dev_flow_table_cnt_attribute = {
	{"rps_flow_cnt", 0644}, show_rps_dev_flow_table_cnt, store_rps_dev_flow_table_cnt};
static struct attribute *rx_queue_default_attrs[] = {&rps_cpus_attribute.attr,
						     &rps_dev_flow_table_cnt_attribute.attr, nullptr};

static void rx_queue_release(struct kobject *kobj)
{
	struct netdev_rx_queue *queue = container_of(kobj, struct netdev_rx_queue, kobj);
	struct net_device *dev = queue->dev;
	if (struct rps_map *map = queue->rps_map) {
		RCU_INIT_POINTER(queue->rps_map, nullptr);
		kfree_rcu(map, rcu);
		atomic_dec(&rps_needed);
	}
	if (struct rps_dev_flow_table *table = queue->rps_flow_table) {
		RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
		call_rcu(&table->rcu, rps_dev_flow_table_release);
		atomic_dec(&rps_needed);
	}
	memset(kobj, 0, sizeof(*kobj));
	dev_put(dev);
}

// A queue carries its device's namespace tag, should its directory ever
// sit in a namespace-split one.
static const void *rx_queue_namespace(struct kobject *kobj)
{
	struct netdev_rx_queue *queue = container_of(kobj, struct netdev_rx_queue, kobj);
	struct device *dev = &queue->dev->dev;
	if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_)
		return dev->class_->namespace_(dev);
	return nullptr;
}

static const struct sysfs_ops rx_queue_sysfs_ops = {rx_queue_attr_show, rx_queue_attr_store};

static const struct kobj_type rx_queue_ktype = {
	.release = rx_queue_release,
	.sysfs_ops = &rx_queue_sysfs_ops,
	.default_attrs = rx_queue_default_attrs,
	.namespace_ = rx_queue_namespace,
};

// Removes one queue's directory; its release drops the device reference
// the directory held. A queue never shown (or already removed) is left.
static void queue_kobject_remove(struct kobject *kobj, const struct attribute_group *group)
{
	if (!kobj->state_initialized)
		return;
	if (group && kobj->state_in_sysfs)
		sysfs_remove_group(kobj, group);
	// Announced here, while "queues" still stands: the final put that
	// would announce it may come after the set is gone.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
		kobject_uevent(kobj, KOBJ_REMOVE);
	kobject_del(kobj);
	kobject_put(kobj);
}

// Adds rx-N (with the driver's group, when it has one) for each index
// from old_num up to new_num - 1, or removes them from old_num - 1 down
// to new_num. The directories of the queues
// that stay are kept, and with them the steering maps their release would
// free. A failure removes what this call added, highest index first.
// Called with the routing-netlink lock held once the device is shown.
extern "C" int net_rx_queue_update_kobjects(struct net_device *ndev, unsigned int old_num, unsigned int new_num)
{
	if (!ndev->queues_kset) // not in sysfs, or no longer
		return 0;
	const struct attribute_group *group = ndev->sysfs_rx_queue_group;
	for (unsigned int i = old_num; i < new_num; i++) {
		struct kobject *kobj = &ndev->_rx[i].kobj;
		// A member of the set, the queue's events are the set's to send
		// (the device's own set lets none but the device's through).
		kobj->kset = ndev->queues_kset;
		dev_hold(ndev); // dropped by the queue's release
		int err = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", i);
		if (!err && group) {
			err = sysfs_create_group(kobj, group);
			if (err)
				kobject_del(kobj);
		}
		if (err) {
			kobject_put(kobj);
			while (i-- > old_num)
				queue_kobject_remove(&ndev->_rx[i].kobj, group);
			return err;
		}
		kobject_uevent(kobj, KOBJ_ADD);
	}
	for (unsigned int i = old_num; i-- > new_num;)
		queue_kobject_remove(&ndev->_rx[i].kobj, group);
	return 0;
}

// The same for tx-N, each with its byte_queue_limits directory.
extern "C" int netdev_queue_update_kobjects(struct net_device *ndev, unsigned int old_num, unsigned int new_num)
{
	if (!ndev->queues_kset) // not in sysfs, or no longer
		return 0;
	for (unsigned int i = old_num; i < new_num; i++) {
		struct kobject *kobj = &ndev->_tx[i].kobj;
		kobj->kset = ndev->queues_kset; // as for rx-N
		dev_hold(ndev); // dropped by the queue's release
		int err = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", i);
		if (!err) {
			err = sysfs_create_group(kobj, &dql_group);
			if (err)
				kobject_del(kobj);
		}
		if (err) {
			kobject_put(kobj);
			while (i-- > old_num)
				queue_kobject_remove(&ndev->_tx[i].kobj, &dql_group);
			return err;
		}
		kobject_uevent(kobj, KOBJ_ADD);
	}
	for (unsigned int i = old_num; i-- > new_num;)
		queue_kobject_remove(&ndev->_tx[i].kobj, &dql_group);
	return 0;
}

// Removes every queue directory, receive queues first, and "queues".
static void netdev_queues_del(struct net_device *ndev)
{
	if (!ndev->queues_kset)
		return;
	for (unsigned int i = 0; i < ndev->num_rx_queues; i++)
		queue_kobject_remove(&ndev->_rx[i].kobj, ndev->sysfs_rx_queue_group);
	for (unsigned int i = 0; i < ndev->num_tx_queues; i++)
		queue_kobject_remove(&ndev->_tx[i].kobj, &dql_group);
	kset_unregister(ndev->queues_kset);
	ndev->queues_kset = nullptr;
}

static int netdev_queues_add(struct net_device *ndev)
{
	ndev->queues_kset = kset_create_and_add("queues", nullptr, &ndev->dev.kobj);
	if (!ndev->queues_kset)
		return -ENOMEM;
	int err = net_rx_queue_update_kobjects(ndev, 0, ndev->real_num_rx_queues);
	if (!err)
		err = netdev_queue_update_kobjects(ndev, 0, ndev->real_num_tx_queues);
	if (err)
		netdev_queues_del(ndev);
	return err;
}

// Adds the device's directory with its queues.
static int netdev_add_to_sysfs(struct net_device *ndev)
{
	if (const int err = device_add(&ndev->dev))
		return err;
	if (const int err = netdev_queues_add(ndev)) {
		device_del(&ndev->dev);
		return err;
	}
	return 0;
}

// Every uevent of a device names the interface and its index.
static int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
	struct net_device *dev = to_net_dev(d);
	if (const int err = add_uevent_var(env, "INTERFACE=%s", dev->name))
		return err;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// The network kobject-namespace type: sysfs mounted by a task shows the
// devices of the task's network namespace.
static bool net_current_may_mount(void)
{
	return ns_capable(current_net()->user_ns, CAP_SYS_ADMIN);
}

static void *net_grab_current_ns(void)
{
	return get_net(current_net());
}

static const void *net_netlink_ns(struct sock *sk)
{
	return sock_net(sk);
}

static const void *net_initial_ns(void)
{
	return &init_net;
}

static void net_drop_ns(void *ns)
{
	if (ns)
		put_net(static_cast<struct net *>(ns));
}

extern "C" constinit const struct kobj_ns_type_operations net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = net_current_may_mount,
	.grab_current_ns = net_grab_current_ns,
	.netlink_ns = net_netlink_ns,
	.initial_ns = net_initial_ns,
	.drop_ns = net_drop_ns,
};
EXPORT_SYMBOL_GPL(net_ns_type_operations);

static const void *net_namespace(struct device *d)
{
	return dev_net(to_net_dev(d));
}

// /sys/class/net and /sys/devices/virtual/net are split by namespace: each
// device's entries carry its namespace's tag, so two namespaces may each
// hold a device of one name.
static struct class_ net_class = {
	.name = "net",
	.dev_groups = net_class_groups,
	.dev_uevent = netdev_uevent,
	.dev_release = netdev_release,
	.ns_type = &net_ns_type_operations,
	.namespace_ = net_namespace,
};

extern "C" int netdev_register_kobject(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;
	device_initialize(dev);
	dev->class_ = &net_class;
	dev->platform_data = ndev;
	// A driver may have put a group of its own in the first slot: the
	// core's follow it, and the last slot stays the terminator.
	const struct attribute_group **groups = ndev->sysfs_groups;
	if (*groups)
		groups++;
	*groups++ = &netstat_group;
	if (ndev->wireless_handlers || ndev->ieee80211_ptr)
		*groups = &wireless_group;
	dev->groups = ndev->sysfs_groups;
	dev_set_name(dev, "%s", ndev->name);
	if (const int err = netdev_add_to_sysfs(ndev))
		return err;
	// Block I/O may go through this device (a network disk): its runtime
	// power callbacks must not start I/O to get memory.
	pm_runtime_set_memalloc_noio(dev, true);
	return 0;
}

// Takes the device out of sysfs, if it was shown there.
static void netdev_remove_from_sysfs(struct net_device *ndev)
{
	if (ndev->dev.kobj.state_in_sysfs) {
		netdev_queues_del(ndev);
		pm_runtime_set_memalloc_noio(&ndev->dev, false);
		device_del(&ndev->dev);
	}
}

// Unregistration keeps the record alive for its owner: device_initialize's
// reference is free_netdev's, and the one taken here is dropped when the
// to-do list has waited out the device's users. Without it the record was
// freed there, under free_netdev's feet and under any new device that got
// its memory.
extern "C" void netdev_unregister_kobject(struct net_device *ndev)
{
	get_device(&ndev->dev);
	netdev_remove_from_sysfs(ndev);
}

extern "C" int netdev_rename_kobject(struct net_device *ndev)
{
	if (ndev->dev.kobj.state_in_sysfs)
		return device_rename(&ndev->dev, ndev->name);
	return dev_set_name(&ndev->dev, "%s", ndev->name);
}

// A file of /sys/class/net itself, seen in the namespace `ns` only.
extern "C" int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns)
{
	return class_create_file_ns(&net_class, class_attr, ns);
}
EXPORT_SYMBOL(netdev_class_create_file_ns);

extern "C" void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns)
{
	class_remove_file_ns(&net_class, class_attr, ns);
}
EXPORT_SYMBOL(netdev_class_remove_file_ns);

extern "C" int netdev_kobject_init(void)
{
	// The type first: the class directory is split by it when made.
	if (const int err = kobj_ns_type_register(&net_ns_type_operations))
		return err;
	return class_register(&net_class);
}
