// Transmit queue selection and transmit packet steering (XPS).
//
// A device with several transmit queues needs one for every packet. The
// driver may choose; otherwise a flow stays on the queue cached in its
// socket, and a new one is picked from the sending processor's steering
// map when the administrator gave one (queues/tx-N/xps_cpus), else by a
// hash of the flow over the queues (or over its traffic class's queues).
//
// The steering maps are read under RCU by transmitters (bottom halves off)
// and rebuilt whole under xps_map_mutex; a replaced map is freed after a
// grace period. A processor's map may grow in place (an entry appended
// past len) while readers look at it: the entry is written before len.
#include <asm/numa.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jhash.h>
#include <varno/lockdep.h>
#include <varno/memblock.h>
#include <varno/mutex.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sock.h>

#include "dev_internal.h"

static DEFINE_MUTEX(xps_map_mutex);

static struct xps_dev_maps *xmap_dereference(struct xps_dev_maps *const &p)
{
	return rcu_dereference_protected(p, mutex_is_locked(&xps_map_mutex));
}

// The one-word Jenkins hash of value, spread over count slots.
static u16 spread(u32 value, unsigned int count)
{
	const u32 hash = jhash_1word(value, flow_hash_seed());
	return static_cast<u16>((static_cast<u64>(hash) * count) >> 32);
}

extern "C" u16 __skb_tx_hash(const struct net_device *dev, const struct sk_buff *skb, unsigned int num_tx_queues)
{
	// A forwarded buffer keeps the queue it was received on.
	if (skb_rx_queue_recorded(skb)) {
		u32 queue = skb_get_rx_queue(skb);
		while (queue >= num_tx_queues) [[unlikely]]
			queue -= num_tx_queues;
		return static_cast<u16>(queue);
	}
	u16 offset = 0;
	unsigned int count = num_tx_queues;
	if (dev->num_tc) {
		const u8 tc = dev->prio_tc_map[skb->priority & TC_BITMASK];
		offset = dev->tc_to_txq[tc].offset;
		count = dev->tc_to_txq[tc].count;
	}
	const u32 value = skb->sk && skb->sk->skc_hash ? skb->sk->skc_hash : static_cast<u16>(skb->protocol);
	return static_cast<u16>(offset + spread(value, count));
}
EXPORT_SYMBOL(__skb_tx_hash);

// The queue the current processor's steering map picks, or -1. Called
// with bottom halves off (the map is read under RCU).
static int get_xps_queue(struct net_device *dev, struct sk_buff *skb)
{
	RcuReadGuard rcu;
	const struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps);
	if (!dev_maps)
		return -1;
	const struct xps_map *map = rcu_dereference(dev_maps->cpu_map[raw_smp_processor_id()]);
	if (!map)
		return -1;
	const unsigned int len = __atomic_load_n(&map->len, __ATOMIC_ACQUIRE);
	if (!len)
		return -1;
	int queue;
	if (len == 1) {
		queue = map->queues[0];
	} else {
		const u32 value = skb->sk && skb->sk->skc_hash ? skb->sk->skc_hash
							       : static_cast<u32>(static_cast<u16>(skb->protocol)) ^ skb->hash;
		queue = map->queues[spread(value, len)];
	}
	return queue < static_cast<int>(dev->real_num_tx_queues) ? queue : -1;
}

extern "C" u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	int queue = sk_tx_queue_get(sk);
	if (queue < 0 || skb->ooo_okay || queue >= static_cast<int>(dev->real_num_tx_queues)) {
		int picked = get_xps_queue(dev, skb);
		if (picked < 0)
			picked = skb_tx_hash(dev, skb);
		if (queue != picked && sk && __atomic_load_n(&sk->sk_dst_cache, __ATOMIC_RELAXED))
			sk_tx_queue_set(sk, picked);
		queue = picked;
	}
	return static_cast<u16>(queue);
}
EXPORT_SYMBOL(__netdev_pick_tx);

extern "C" struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, void *accel_priv)
{
	int queue = 0;
	if (dev->real_num_tx_queues != 1) {
		const struct net_device_ops *ops = dev->netdev_ops;
		queue = ops->ndo_select_queue ? ops->ndo_select_queue(dev, skb, accel_priv, __netdev_pick_tx)
					      : __netdev_pick_tx(dev, skb);
		// A forwarding-offload context owns queues past the real ones.
		if (!accel_priv && queue >= static_cast<int>(dev->real_num_tx_queues)) [[unlikely]] {
			if (net_ratelimit())
				pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, queue,
					dev->real_num_tx_queues);
			queue = 0;
		}
	}
	skb_set_queue_mapping(skb, static_cast<u16>(queue));
	return netdev_get_tx_queue(dev, static_cast<unsigned int>(queue));
}
EXPORT_SYMBOL(netdev_pick_tx);

// ---------------------------------------------------------------------------
// Setting the maps.

static size_t xps_map_size(unsigned int entries)
{
	return sizeof(struct xps_map) + entries * sizeof(u16);
}

static size_t xps_dev_maps_size()
{
	const size_t size = sizeof(struct xps_dev_maps) + static_cast<size_t>(nr_cpu_ids) * sizeof(struct xps_map *);
	return size < 64 ? 64 : size;
}

// Takes index out of cpu's map: the map left, or none when there is no
// map or index was its only entry (the map is then unhooked and freed
// after a grace period).
static struct xps_map *remove_xps_queue(struct xps_dev_maps *dev_maps, int cpu, u16 index)
{
	lockdep_assert_held(&xps_map_mutex);
	if (!dev_maps)
		return nullptr;
	struct xps_map *map = dev_maps->cpu_map[cpu];
	if (!map)
		return nullptr;
	for (unsigned int pos = map->len; pos--;) {
		if (map->queues[pos] != index)
			continue;
		if (map->len > 1) {
			map->queues[pos] = map->queues[map->len - 1];
			__atomic_store_n(&map->len, map->len - 1, __ATOMIC_RELEASE);
			break;
		}
		RCU_INIT_POINTER(dev_maps->cpu_map[cpu], nullptr);
		kfree_rcu(map, rcu);
		return nullptr;
	}
	return map;
}

extern "C" void netif_reset_xps_queues_gt(struct net_device *dev, u16 index)
{
	MutexGuard guard(xps_map_mutex);
	struct xps_dev_maps *dev_maps = xmap_dereference(dev->xps_maps);
	if (!dev_maps)
		return;
	bool active = false;
	int cpu;
	for_each_possible_cpu(cpu) {
		unsigned int queue = index;
		for (; queue < dev->num_tx_queues; queue++)
			if (!remove_xps_queue(dev_maps, cpu, static_cast<u16>(queue)))
				break;
		if (queue == dev->num_tx_queues)
			active = true;
	}
	if (!active) {
		RCU_INIT_POINTER(dev->xps_maps, nullptr);
		kfree_rcu(dev_maps, rcu);
	}
	for (unsigned int queue = index; queue < dev->num_tx_queues; queue++)
		netdev_get_tx_queue(dev, queue)->numa_node = NUMA_NO_NODE;
}
EXPORT_SYMBOL(netif_reset_xps_queues_gt);

// A map of cpu that can take index: the old one when it lists index or has
// room, else a larger copy (20 entries, or twice the old room) on cpu's
// node; none when memory is short.
static struct xps_map *expand_xps_map(struct xps_map *map, int cpu, u16 index)
{
	unsigned int alloc_len = XPS_MIN_MAP_ALLOC;
	if (map) {
		for (unsigned int pos = 0; pos < map->len; pos++)
			if (map->queues[pos] == index)
				return map;
		if (map->len < map->alloc_len)
			return map;
		alloc_len = map->alloc_len * 2;
	}
	auto *new_map = static_cast<struct xps_map *>(kzalloc_node(xps_map_size(alloc_len), GFP_KERNEL, cpu_to_node(cpu)));
	if (!new_map)
		return nullptr;
	if (map) {
		for (unsigned int pos = 0; pos < map->len; pos++)
			new_map->queues[pos] = map->queues[pos];
		new_map->len = map->len;
	}
	new_map->alloc_len = alloc_len;
	return new_map;
}

static bool steers(const struct cpumask *mask, int cpu)
{
	return cpumask_test_cpu(cpu, mask) && cpu_online(cpu);
}

extern "C" int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index)
{
	MutexGuard guard(xps_map_mutex);
	struct xps_dev_maps *dev_maps = xmap_dereference(dev->xps_maps);
	struct xps_dev_maps *new_dev_maps = nullptr;
	int cpu;

	// Every steering processor gets a map with room for index; nothing is
	// published until all are had.
	for_each_cpu_and(cpu, mask, cpu_online_mask) {
		if (!new_dev_maps) {
			new_dev_maps = static_cast<struct xps_dev_maps *>(kzalloc(xps_dev_maps_size(), GFP_KERNEL));
			if (!new_dev_maps)
				return -ENOMEM;
		}
		struct xps_map *old = dev_maps ? dev_maps->cpu_map[cpu] : nullptr;
		struct xps_map *map = expand_xps_map(old, cpu, index);
		if (!map) {
			int other;
			for_each_possible_cpu(other) {
				struct xps_map *made = new_dev_maps->cpu_map[other];
				if (made && made != (dev_maps ? dev_maps->cpu_map[other] : nullptr))
					kfree(made);
			}
			kfree(new_dev_maps);
			return -ENOMEM;
		}
		new_dev_maps->cpu_map[cpu] = map;
	}

	int numa_node = -2; // none seen yet; -1 once the processors differ
	bool active = false;
	if (new_dev_maps) {
		for_each_possible_cpu(cpu) {
			struct xps_map *map = new_dev_maps->cpu_map[cpu];
			// A processor that came online since the maps were made
			// does not steer this time.
			if (!steers(mask, cpu) || !map) {
				if (dev_maps && !map)
					new_dev_maps->cpu_map[cpu] = dev_maps->cpu_map[cpu];
				continue;
			}
			bool listed = false;
			for (unsigned int pos = 0; pos < map->len && !listed; pos++)
				listed = map->queues[pos] == index;
			if (!listed) {
				map->queues[map->len] = index;
				__atomic_store_n(&map->len, map->len + 1, __ATOMIC_RELEASE);
			}
			if (numa_node == -2)
				numa_node = cpu_to_node(cpu);
			else if (numa_node != cpu_to_node(cpu))
				numa_node = -1;
		}
		rcu_assign_pointer(dev->xps_maps, new_dev_maps);
		if (dev_maps) {
			for_each_possible_cpu(cpu) {
				struct xps_map *old = dev_maps->cpu_map[cpu];
				if (old && old != new_dev_maps->cpu_map[cpu])
					kfree_rcu(old, rcu);
			}
			kfree_rcu(dev_maps, rcu);
		}
		dev_maps = new_dev_maps;
		active = true;
	}
	netdev_get_tx_queue(dev, index)->numa_node = numa_node >= 0 ? numa_node : NUMA_NO_NODE;
	if (!dev_maps)
		return 0;

	// The other processors stop steering to index.
	for_each_possible_cpu(cpu) {
		if (steers(mask, cpu))
			continue;
		if (remove_xps_queue(dev_maps, cpu, index))
			active = true;
	}
	if (!active) {
		RCU_INIT_POINTER(dev->xps_maps, nullptr);
		kfree_rcu(dev_maps, rcu);
	}
	return 0;
}
EXPORT_SYMBOL(netif_set_xps_queue);
