// The receive side of the network device core: the per-processor backlog
// and its processing, packet-type handlers and their dispatch, and the
// flush of a device's packets when it goes away.
//
// Lock order: rtnl_mutex, then ptype_lock.
#include <trace/events/napi.h>
#include <trace/events/net.h>
#include <varno/bottom_half.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/flow_keys.h>
#include <varno/if_vlan.h>
#include <varno/checksum.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/dst.h>
#include <varno/netdevice.h>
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

// Receive.

DEFINE_PER_CPU(struct softnet_data, softnet_data);

// Handler lists: read under RCU, changed under ptype_lock.
static DEFINE_SPINLOCK(ptype_lock);
struct list_head ptype_base[16];
struct list_head ptype_all;

extern "C" struct softnet_data *softnet_data_of(int cpu)
{
	return &per_cpu(softnet_data, cpu);
}

static struct list_head *ptype_head(const struct packet_type *pt)
{
	if (pt->type == htons(ETH_P_ALL))
		return &ptype_all;
	return &ptype_base[ntohs(pt->type) & 15];
}

extern "C" void dev_add_pack(struct packet_type *pt)
{
	SpinLockGuard guard(ptype_lock);
	list_add_rcu(&pt->list, ptype_head(pt));
}
EXPORT_SYMBOL(dev_add_pack);

extern "C" void __dev_remove_pack(struct packet_type *pt)
{
	SpinLockGuard guard(ptype_lock);
	struct packet_type *p;
	list_for_each_entry(p, ptype_head(pt), list) {
		if (p == pt) {
			list_del_rcu(&pt->list);
			return;
		}
	}
	pr_warn("dev_remove_pack: %p not found\n", pt);
}
EXPORT_SYMBOL(__dev_remove_pack);

extern "C" void dev_remove_pack(struct packet_type *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}
EXPORT_SYMBOL(dev_remove_pack);

extern "C" void synchronize_net(void)
{
	might_sleep();
	if (lockdep_rtnl_is_held())
		synchronize_rcu_expedited();
	else
		synchronize_rcu();
}
EXPORT_SYMBOL(synchronize_net);

// Walks the handler lists for the proc file; caller holds rcu_read_lock.
extern "C" struct packet_type *ptype_get_idx(loff_t pos)
{
	loff_t i = 0;
	struct packet_type *pt;
	list_for_each_entry_rcu(pt, &ptype_all, list)
		if (i++ == pos)
			return pt;
	for (int h = 0; h < 16; h++)
		list_for_each_entry_rcu(pt, &ptype_base[h], list)
			if (i++ == pos)
				return pt;
	return nullptr;
}

// Users that need receive time stamps. Turning the need off from an
// interrupt only records the decrement; the next enable applies those
// first, so the count never drops under a receiver in the middle of use.
static atomic_t netstamp_needed = ATOMIC_INIT(0);
static atomic_t netstamp_needed_deferred = ATOMIC_INIT(0);

extern "C" void net_enable_timestamp(void)
{
	int deferred = atomic_xchg(&netstamp_needed_deferred, 0);
	if (deferred) {
		while (--deferred)
			atomic_dec(&netstamp_needed);
		return;
	}
	atomic_inc(&netstamp_needed);
}
EXPORT_SYMBOL(net_enable_timestamp);

extern "C" void net_disable_timestamp(void)
{
	if (in_interrupt()) {
		atomic_inc(&netstamp_needed_deferred);
		return;
	}
	atomic_dec(&netstamp_needed);
}
EXPORT_SYMBOL(net_disable_timestamp);

// Stamps a buffer that has none when someone needs stamps and this is the
// point the setting chose (before queueing, or when processed).
static void net_timestamp_check(bool at_queueing, struct sk_buff *skb)
{
	if (atomic_read(&netstamp_needed) && !skb->tstamp && (netdev_tstamp_prequeue != 0) == at_queueing)
		skb->tstamp = ktime_get_real();
}

extern "C" void netdev_rx_csum_fault(struct net_device *dev)
{
	if (net_ratelimit()) {
		pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
		dump_stack();
	}
}
EXPORT_SYMBOL(netdev_rx_csum_fault);

// ---- receive packet steering ----

namespace {

// The buffer's flow hash, computed when not known; 0: nothing to hash.
u32 flow_hash(struct sk_buff *skb)
{
	if (!skb->hash)
		__skb_get_hash(skb);
	return skb->hash;
}

// The backlog flow limit of this processor: once its backlog is half
// full, a flow holding more than half of the last 128 packets is cut.
// Interrupts are off (the backlog's lock is held).
bool skb_flow_limit(struct sk_buff *skb, unsigned int qlen)
{
	if (qlen < static_cast<unsigned int>(netdev_max_backlog) / 2)
		return false;
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	RcuReadGuard rcu;
	struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
	if (!fl)
		return false;
	const unsigned int new_flow = flow_hash(skb) & (fl->num_buckets - 1);
	const unsigned int old_flow = fl->history[fl->history_head];
	fl->history[fl->history_head] = static_cast<u16>(new_flow);
	fl->history_head = (fl->history_head + 1) & (FLOW_LIMIT_HISTORY - 1);
	if (fl->buckets[old_flow])
		fl->buckets[old_flow]--;
	if (++fl->buckets[new_flow] > FLOW_LIMIT_HISTORY / 2) {
		fl->count++;
		return true;
	}
	return false;
}

// The flow now goes to next; its earlier packets are all behind next's
// head by then. (No device here steers flows in hardware.)
struct rps_dev_flow *set_rps_cpu(struct rps_dev_flow *rflow, u16 next)
{
	if (next != RPS_NO_CPU)
		rflow->last_qtail = per_cpu(softnet_data, next).input_queue_head;
	rflow->cpu = next;
	return rflow;
}

bool online(u16 cpu)
{
	return cpu < nr_cpu_ids && cpu_online(cpu);
}

// Another processor's backlog was scheduled from here: it is woken at the
// end of this processor's receive softirq. Interrupts are off.
bool rps_ipi_queued(struct softnet_data *sd)
{
	struct softnet_data *mysd = this_cpu_ptr(&softnet_data);
	if (sd == mysd)
		return false;
	sd->rps_ipi_next = mysd->rps_ipi_list;
	mysd->rps_ipi_list = sd;
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	return true;
}

// Wakes the processors whose backlogs this one scheduled.
void net_rps_send_ipis(struct softnet_data *sd)
{
	// Only this processor adds to its list, and every addition raises the
	// receive softirq, whose end comes back here: a list seen empty needs
	// no interrupt-off section now.
	if (!READ_ONCE(sd->rps_ipi_list))
		return;
	struct softnet_data *remsd;
	{
		IrqSaveGuard irq;
		remsd = sd->rps_ipi_list;
		sd->rps_ipi_list = nullptr;
	}
	while (remsd) {
		struct softnet_data *next = remsd->rps_ipi_next;
		if (cpu_online(remsd->cpu))
			smp_call_function_single_async(static_cast<int>(remsd->cpu), &remsd->csd);
		remsd = next;
	}
}

// On the woken processor, interrupts off: its backlog is polled there.
void rps_trigger_softirq(void *data)
{
	auto *sd = static_cast<struct softnet_data *>(data);
	list_add_tail(&sd->backlog.poll_list, &sd->poll_list);
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	sd->received_rps++;
}

} // namespace

extern "C" int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp)
{
	struct netdev_rx_queue *rxqueue = dev->_rx;
	if (!rxqueue)
		return -1;
	if (skb->queue_mapping) {
		const unsigned int index = skb->queue_mapping - 1u;
		if (index >= dev->real_num_rx_queues) [[unlikely]] {
			WARN_ONCE(dev->real_num_rx_queues > 1, "%s received packet on queue %u, but number of RX queues is %u\n",
				  dev->name, index, dev->real_num_rx_queues);
			return -1;
		}
		rxqueue += index;
	}
	const struct rps_map *map = rcu_dereference(rxqueue->rps_map);
	struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
	if (!map && !flow_table)
		return -1;
	// One processor: no hashing.
	if (map && map->len == 1 && !flow_table)
		return online(map->cpus[0]) ? map->cpus[0] : -1;

	skb_reset_network_header(skb);
	const u32 hash = flow_hash(skb);
	if (!hash)
		return -1;

	const struct rps_sock_flow_table *sock_flow_table = rcu_dereference(rps_sock_flow_table);
	if (flow_table && sock_flow_table) {
		struct rps_dev_flow *rflow = &flow_table->flows[hash & flow_table->mask];
		u16 tcpu = rflow->cpu;
		const u16 next = sock_flow_table->ents[hash & sock_flow_table->mask];
		// The flow follows its socket only once its earlier packets have
		// all left the old processor's backlog, so it is never reordered.
		if (tcpu != next &&
		    (tcpu == RPS_NO_CPU || !online(tcpu) ||
		     static_cast<int>(per_cpu(softnet_data, tcpu).input_queue_head - rflow->last_qtail) >= 0)) {
			tcpu = next;
			rflow = set_rps_cpu(rflow, next);
		}
		if (tcpu != RPS_NO_CPU && online(tcpu)) {
			*rflowp = rflow;
			return tcpu;
		}
	}
	if (map) {
		const u16 tcpu = map->cpus[(static_cast<u64>(hash) * map->len) >> 32];
		if (online(tcpu))
			return tcpu;
	}
	return -1;
}
EXPORT_SYMBOL(get_rps_cpu);

extern "C" bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id)
{
	if (!dev->_rx || rxq_index >= dev->real_num_rx_queues)
		return true;
	RcuReadGuard rcu;
	const struct rps_dev_flow_table *flow_table = rcu_dereference(dev->_rx[rxq_index].rps_flow_table);
	if (!flow_table || flow_id > flow_table->mask)
		return true;
	const struct rps_dev_flow *rflow = &flow_table->flows[flow_id];
	const u16 cpu = rflow->cpu;
	if (rflow->filter != filter_id || cpu == RPS_NO_CPU)
		return true;
	// Recently used: the backlog has not gone far past the flow's packets.
	return static_cast<int>(per_cpu(softnet_data, cpu).input_queue_head - rflow->last_qtail) >=
	       static_cast<int>(10 * flow_table->mask);
}
EXPORT_SYMBOL(rps_may_expire_flow);

namespace {

// Sets the socket flow table's entry of hash to cpu. The table is read
// under RCU as the steering choice reads it, so a resize never frees it
// under the write; an entry that already holds cpu is not written, so that
// a flow read over and over on one processor does not dirty the line.
void rps_sock_flow_set(u32 hash, u16 cpu)
{
	if (!hash)
		return;
	RcuReadGuard rcu;
	struct rps_sock_flow_table *table = rcu_dereference(rps_sock_flow_table);
	if (!table)
		return;
	u16 &ent = table->ents[hash & table->mask];
	if (READ_ONCE(ent) != cpu)
		WRITE_ONCE(ent, cpu);
}

} // namespace

// The processor number may be out of date by the time it is stored (the
// caller may be moved): the steering choice only takes it as a hint.
extern "C" void sk_rx_flow_record(const struct sock *sk)
{
	rps_sock_flow_set(READ_ONCE(sk->sk_rxhash), static_cast<u16>(raw_smp_processor_id()));
}
EXPORT_SYMBOL(sk_rx_flow_record);

extern "C" void sk_rx_flow_clear(const struct sock *sk) { rps_sock_flow_set(READ_ONCE(sk->sk_rxhash), RPS_NO_CPU); }
EXPORT_SYMBOL(sk_rx_flow_clear);

extern "C" void sk_rxhash_save(struct sock *sk, const struct sk_buff *skb)
{
	const u32 hash = skb->hash;
	if (READ_ONCE(sk->sk_rxhash) == hash) [[likely]]
		return;
	sk_rx_flow_clear(sk);
	WRITE_ONCE(sk->sk_rxhash, hash);
}
EXPORT_SYMBOL(sk_rxhash_save);

extern "C" void sk_rxhash_reset(struct sock *sk)
{
	sk_rx_flow_clear(sk);
	WRITE_ONCE(sk->sk_rxhash, 0u);
}
EXPORT_SYMBOL(sk_rxhash_reset);

static int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
	struct softnet_data *sd = &per_cpu(softnet_data, cpu);
	{
		SpinLockIrqSaveGuard guard(sd->input_pkt_queue.lock);
		const unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);
		if (qlen <= static_cast<u32>(netdev_max_backlog) && !skb_flow_limit(skb, qlen)) {
			// The first packet of an idle backlog schedules it: here, or
			// on its processor at the end of this one's receive softirq.
			// The bit is taken under the backlog's lock, which its poll
			// also holds to clear it.
			if (!qlen && !__test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state) &&
			    !rps_ipi_queued(sd)) {
				list_add_tail(&sd->backlog.poll_list, &sd->poll_list);
				__raise_softirq_irqoff(NET_RX_SOFTIRQ);
			}
			__skb_queue_tail(&sd->input_pkt_queue, skb);
			*qtail = ++sd->input_queue_tail;
			return NET_RX_SUCCESS;
		}
		sd->dropped++;
	}
	// Freed outside the backlog's lock: the buffer's destructor may take
	// its socket's locks.
	if (skb->dev)
		atomic_long_inc(&skb->dev->rx_dropped);
	kfree_skb(skb);
	return NET_RX_DROP;
}

// Steers to the processor steering chooses, if any; qtail is the flow's
// record of where it was queued.
extern "C" int netif_rx_internal(struct sk_buff *skb)
{
	net_timestamp_check(true, skb);
	trace_netif_rx(skb);
	if (atomic_read(&rps_needed)) {
		RcuReadGuard rcu;
		struct rps_dev_flow voidflow;
		struct rps_dev_flow *rflow = &voidflow;
		int cpu = get_rps_cpu(skb->dev, skb, &rflow);
		if (cpu < 0)
			cpu = raw_smp_processor_id();
		return enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
	}
	unsigned int qtail;
	return enqueue_to_backlog(skb, raw_smp_processor_id(), &qtail);
}

extern "C" void softnet_rps_init(struct softnet_data *sd)
{
	sd->csd.func = rps_trigger_softirq;
	sd->csd.info = sd;
	sd->rps_ipi_list = nullptr;
}

extern "C" int netif_rx(struct sk_buff *skb)
{
	trace_netif_rx_entry(skb);
	// The backlog belongs to the processor the buffer is queued on; stay
	// on it until the softirq is raised there.
	preempt_disable();
	const int ret = netif_rx_internal(skb);
	preempt_enable();
	return ret;
}
EXPORT_SYMBOL(netif_rx);

extern "C" int netif_rx_ni(struct sk_buff *skb)
{
	trace_netif_rx_ni_entry(skb);
	preempt_disable();
	const int ret = netif_rx_internal(skb);
	if (local_softirq_pending())
		do_softirq();
	preempt_enable();
	return ret;
}
EXPORT_SYMBOL(netif_rx_ni);

// Re-injects a sent packet (a multicast or broadcast copy) as received by
// this host. The network header becomes the data's start; the packet was
// built here, so its checksums need no checking.
extern "C" int dev_loopback_xmit(struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
	skb->pkt_type = PACKET_LOOPBACK;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	// Only routed packets are looped back; the receive side relies on it.
	WARN_ON(!skb_dst(skb));
	// It leaves the sender's RCU section on the backlog.
	skb_dst_force(skb);
	netif_rx_ni(skb);
	return 0;
}

// Room for the device's link header and one VLAN tag besides the MTU: a
// tagged frame of full size still fits. A buffer awaiting segmentation is
// cut to size further on.
extern "C" bool is_skb_forwardable(struct net_device *dev, struct sk_buff *skb)
{
	if (!(dev->flags & IFF_UP))
		return false;
	constexpr unsigned int vlan_tag_len = 4;
	if (skb->len <= dev->mtu + dev->hard_header_len + vlan_tag_len)
		return true;
	return skb_shinfo(skb)->gso_size != 0;
}
EXPORT_SYMBOL_GPL(is_skb_forwardable);

// Turns a frame that skb->dev was sending into one dev received: 0, or
// NET_RX_DROP after counting a receive drop on dev and freeing it.
extern "C" int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	// User pages promised to the sender only until its transmit completes
	// cannot travel on into a receive queue.
	if (skb_orphan_frags(skb, GFP_ATOMIC) || !is_skb_forwardable(dev, skb)) {
		atomic_long_inc(&dev->rx_dropped);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb_scrub_packet(skb, !net_eq(dev_net(skb->dev), dev_net(dev)));
	skb->protocol = eth_type_trans(skb, dev);
	// A complete checksum covered the link header just taken off.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(eth_hdr(skb), ETH_HLEN, 0));
	return 0;
}
EXPORT_SYMBOL_GPL(__dev_forward_skb);

extern "C" int dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	return __dev_forward_skb(dev, skb) ?: netif_rx_internal(skb);
}
EXPORT_SYMBOL_GPL(dev_forward_skb);

// User pages lent to a sender for zero-copy transmit are only promised
// until that transmit completes: a handler that may keep the buffer gets
// private copies first. False when the copies could not be made.
static inline bool own_frags(struct sk_buff *skb)
{
	if (!(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY)) [[likely]]
		return true;
	return skb_orphan_frags(skb, GFP_ATOMIC) == 0;
}

// Every handler but the last shares the buffer through an extra reference:
// a buffer reaching one handler is never cloned.
static inline int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	if (!own_frags(skb)) [[unlikely]]
		return -ENOMEM;
	atomic_inc(&skb->users);
	return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

// The protocols a buffer from the emergency reserves may reach: those that
// serve the sockets swapping over the network.
static bool skb_pfmemalloc_protocol(const struct sk_buff *skb)
{
	switch (skb->protocol) {
	case htons(ETH_P_ARP):
	case htons(ETH_P_IP):
	case htons(ETH_P_IPV6):
	case htons(ETH_P_8021Q):
	case htons(ETH_P_8021AD):
		return true;
	default:
		return false;
	}
}

// Hands the buffer to the device's ingress discipline, if it has one
// other than the no-op one. False when the discipline's verdict consumed
// the buffer (*ret says how), true to go on delivering it.
static bool handle_ingress(struct sk_buff *skb, struct packet_type **pt_prev, int *ret, struct net_device *orig_dev)
{
	struct netdev_queue *ingress = rcu_dereference(skb->dev->ingress_queue);
	if (!ingress)
		return true;
	struct Qdisc *q = rcu_dereference(ingress->qdisc);
	if (q == &noop_qdisc)
		return true;
	if (*pt_prev) {
		*ret = deliver_skb(skb, *pt_prev, orig_dev);
		*pt_prev = nullptr;
	}
	int result = TC_ACT_OK;
	const unsigned int redirects = tc_verd::redirects(skb->tc_verd);
	if (redirects > tc_verd::max_redirects) {
		pr_warn_ratelimited("Redir loop detected Dropping packet (%d->%d)\n", skb->skb_iif,
				    skb->dev->ifindex);
		result = TC_ACT_SHOT;
	} else {
		skb->tc_verd = tc_verd::with_at(tc_verd::with_redirects(skb->tc_verd, redirects + 1),
						tc_verd::at_ingress);
		SpinLockGuard guard(*qdisc_lock(q));
		if (!test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
			qdisc_skb_cb(skb)->pkt_len = skb->len;
			if (const struct qdisc_size_table *stab = rcu_dereference(q->stab))
				__qdisc_calculate_pkt_len(skb, stab);
			result = q->enqueue(skb, q) & NET_XMIT_MASK;
		}
	}
	if (result == TC_ACT_SHOT || result == TC_ACT_STOLEN) {
		kfree_skb(skb);
		*ret = NET_RX_DROP;
		return false;
	}
	skb->tc_verd = 0;
	return true;
}

static int __netif_receive_skb_core(struct sk_buff *skb, bool pfmemalloc)
{
	struct net_device *orig_dev = skb->dev;
	struct packet_type *pt_prev = nullptr;
	int ret = NET_RX_DROP;
	bool deliver_exact = false;
	// No handler takes it: counted on the device it reached.
	auto drop = [&skb] {
		atomic_long_inc(&skb->dev->rx_dropped);
		kfree_skb(skb);
		rcu_read_unlock();
		return NET_RX_DROP;
	};

	net_timestamp_check(false, skb);
	trace_netif_receive_skb(skb);
	rcu_read_lock();
	skb_reset_network_header(skb);
	if (skb->transport_header == SKB_HEADER_UNSET)
		skb->transport_header = skb->network_header;
	if (skb->mac_header != SKB_HEADER_UNSET)
		skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);

another_round:
	skb->skb_iif = skb->dev->ifindex;
	this_cpu_ptr(&softnet_data)->processed++;

	// A tag in the data is taken out of band first.
	if (is_vlan_protocol(skb->protocol)) {
		skb = skb_vlan_untag(skb);
		if (!skb) {
			rcu_read_unlock();
			return ret;
		}
	}

	struct packet_type *ptype;
	// A buffer already classified (handed back by an action) skips the
	// taps and the ingress discipline.
	if (skb->tc_verd & tc_verd::no_classify) {
		skb->tc_verd &= static_cast<u16>(~tc_verd::no_classify);
		goto skip_ingress;
	}
	// Taps may hold on to what they see: reserve memory is not theirs.
	if (!pfmemalloc) {
		list_for_each_entry_rcu(ptype, &ptype_all, list) {
			if (!ptype->dev || ptype->dev == skb->dev) {
				if (pt_prev)
					ret = deliver_skb(skb, pt_prev, orig_dev);
				pt_prev = ptype;
			}
		}
	}

	if (!handle_ingress(skb, &pt_prev, &ret, orig_dev)) {
		rcu_read_unlock();
		return ret;
	}
skip_ingress:
	if (pfmemalloc && !skb_pfmemalloc_protocol(skb))
		return drop();

	// A tagged frame belongs to the VLAN device of its tag, if there is one.
	if (skb_has_vlan_tag(skb)) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		if (vlan_do_receive(&skb))
			goto another_round;
		if (!skb) {
			rcu_read_unlock();
			return ret;
		}
	}

	if (rx_handler_func_t *rx_handler = rcu_dereference(skb->dev->rx_handler)) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		switch (rx_handler(&skb)) {
		case RX_HANDLER_CONSUMED:
			ret = NET_RX_SUCCESS;
			rcu_read_unlock();
			return ret;
		case RX_HANDLER_ANOTHER:
			goto another_round;
		case RX_HANDLER_EXACT:
			deliver_exact = true;
			break;
		case RX_HANDLER_PASS:
			break;
		default:
			BUG();
		}
	}

	// No VLAN device took the tag: the frame goes on untagged, and one
	// tagged for a VLAN is not for this host.
	if (skb_has_vlan_tag(skb)) {
		if (skb->vlan_tci & VLAN_VID_MASK)
			skb->pkt_type = PACKET_OTHERHOST;
		skb->vlan_tci = 0;
	}

	{
		const u16 type = skb->protocol;
		list_for_each_entry_rcu(ptype, &ptype_base[ntohs(type) & 15], list) {
			if (ptype->type == type &&
			    (ptype->dev == skb->dev || ptype->dev == orig_dev || (!ptype->dev && !deliver_exact))) {
				if (pt_prev)
					ret = deliver_skb(skb, pt_prev, orig_dev);
				pt_prev = ptype;
			}
		}
	}
	// The last handler takes the buffer without an extra reference.
	if (!pt_prev || !own_frags(skb))
		return drop();
	ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	rcu_read_unlock();
	return ret;
}

namespace {

// Lends the current task the right to use the emergency reserves, and
// puts its own setting back when the scope ends.
class MemallocTaskGuard {
public:
	[[nodiscard]] MemallocTaskGuard() : saved_(current->flags & PF_MEMALLOC) { current->flags |= PF_MEMALLOC; }
	~MemallocTaskGuard() { current->flags = (current->flags & ~PF_MEMALLOC) | saved_; }
	MemallocTaskGuard(const MemallocTaskGuard &) = delete;
	MemallocTaskGuard &operator=(const MemallocTaskGuard &) = delete;

private:
	unsigned int saved_;
};

} // namespace

// A buffer taken from the emergency reserves is processed with the right
// to use them, so the sockets serving swap can answer; it stays away from
// taps and protocols that do not serve them. The switch costs nothing
// while no such socket exists.
extern "C" int __netif_receive_skb(struct sk_buff *skb)
{
	if (sk_memalloc_socks() && skb->pfmemalloc) [[unlikely]] {
		MemallocTaskGuard memalloc;
		return __netif_receive_skb_core(skb, true);
	}
	return __netif_receive_skb_core(skb, false);
}

// The hook is published after its data and cleared before it, so a
// receiver that sees the hook sees its data.
extern "C" int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler,
					  void *rx_handler_data)
{
	ASSERT_RTNL();
	if (dev->rx_handler)
		return -EBUSY;
	rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
	rcu_assign_pointer(dev->rx_handler, rx_handler);
	return 0;
}
EXPORT_SYMBOL_GPL(netdev_rx_handler_register);

extern "C" void netdev_rx_handler_unregister(struct net_device *dev)
{
	ASSERT_RTNL();
	RCU_INIT_POINTER(dev->rx_handler, nullptr);
	// Receivers still inside the hook may use its data until they leave.
	synchronize_net();
	RCU_INIT_POINTER(dev->rx_handler_data, nullptr);
}
EXPORT_SYMBOL_GPL(netdev_rx_handler_unregister);

// Copies an outgoing buffer to the taps on dev or on every device, except
// a tap that belongs to the sending socket. One clone serves every tap:
// each but the last gets an extra reference on it.
extern "C" void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
	struct packet_type *pt_prev = nullptr;
	struct sk_buff *clone = nullptr;
	rcu_read_lock();
	struct packet_type *ptype;
	list_for_each_entry_rcu(ptype, &ptype_all, list) {
		if (ptype->dev && ptype->dev != dev)
			continue;
		// A socket's own tap does not see what that socket sends.
		if (skb->sk && (ptype->af_packet_priv == static_cast<void *>(skb->sk) ||
				(ptype->id_match && ptype->id_match(ptype, skb->sk))))
			continue;
		if (pt_prev) {
			deliver_skb(clone, pt_prev, clone->dev);
			pt_prev = ptype;
			continue;
		}
		clone = skb_clone(skb, GFP_ATOMIC);
		if (!clone)
			break;
		// Taps see when it left, if anyone wants stamps at all.
		clone->tstamp = atomic_read(&netstamp_needed) ? ktime_get_real() : 0;
		skb_reset_mac_header(clone);
		if (skb_network_header(clone) < clone->data || skb_network_header(clone) > skb_tail_pointer(clone)) {
			pr_crit_ratelimited("protocol %04x is buggy, dev %s\n", ntohs(clone->protocol), dev->name);
			skb_reset_network_header(clone);
		}
		clone->transport_header = clone->network_header;
		clone->pkt_type = PACKET_OUTGOING;
		pt_prev = ptype;
	}
	if (pt_prev)
		pt_prev->func(clone, clone->dev, pt_prev, clone->dev);
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(dev_queue_xmit_nit);

extern "C" int netif_receive_skb_internal(struct sk_buff *skb)
{
	net_timestamp_check(true, skb);
	if (atomic_read(&rps_needed)) {
		RcuReadGuard rcu;
		struct rps_dev_flow voidflow;
		struct rps_dev_flow *rflow = &voidflow;
		const int cpu = get_rps_cpu(skb->dev, skb, &rflow);
		if (cpu >= 0)
			return enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
	}
	return __netif_receive_skb(skb);
}

extern "C" int netif_receive_skb(struct sk_buff *skb)
{
	trace_netif_receive_skb_entry(skb);
	return netif_receive_skb_internal(skb);
}
EXPORT_SYMBOL(netif_receive_skb);

// The process queue belongs to this processor's softirq, but a device's
// unregistration purges it from an interrupt (flush_backlog): take each
// packet with interrupts off.
static struct sk_buff *dequeue_process_queue(struct softnet_data *sd)
{
	IrqSaveGuard irq;
	return __skb_dequeue(&sd->process_queue);
}

// The backlog's poll: drains up to quota packets of this processor's
// backlog, taking the input queue's lock once per batch. Emptied, it
// leaves the poll list and is idle again; its state is a plain write, as
// only this processor schedules or completes its own backlog.
static int process_backlog(struct napi_struct *napi, int quota)
{
	struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
	net_rps_send_ipis(sd);
	napi->weight = weight_p;
	int work = 0;
	for (;;) {
		while (struct sk_buff *skb = dequeue_process_queue(sd)) {
			__netif_receive_skb(skb);
			sd->input_queue_head++;
			if (++work >= quota)
				return work;
		}
		SpinLockIrqGuard guard(sd->input_pkt_queue.lock);
		if (skb_queue_empty(&sd->input_pkt_queue)) {
			list_del_init(&napi->poll_list);
			napi->state = 0;
			return work;
		}
		skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
	}
}

extern "C" void softnet_backlog_init(struct softnet_data *sd)
{
	INIT_LIST_HEAD(&sd->poll_list);
	INIT_LIST_HEAD(&sd->backlog.poll_list);
	INIT_LIST_HEAD(&sd->backlog.dev_list);
	sd->backlog.poll = process_backlog;
	sd->backlog.weight = weight_p;
	sd->backlog.poll_owner = -1;
	spin_lock_init(&sd->backlog.poll_lock);
}

namespace {

// The context at the head of this processor's poll list, or none when
// the round must end: the list is empty, or the budget or the time is
// used up (then the softirq runs again later for the rest).
struct napi_struct *next_to_poll(struct softnet_data *sd, int budget, unsigned long time_limit)
{
	IrqSaveGuard irq;
	if (list_empty(&sd->poll_list))
		return nullptr;
	if (budget <= 0 || time_after_eq(jiffies, time_limit)) {
		sd->time_squeeze++;
		__raise_softirq_irqoff(NET_RX_SOFTIRQ);
		return nullptr;
	}
	// Interrupts only append, so it stays at the head while it is polled.
	return list_first_entry(&sd->poll_list, struct napi_struct, poll_list);
}

// Netpoll may poll a device's contexts from another processor; the
// softirq then takes each context's poll lock around the poll.
class NetpollPollGuard {
public:
	[[nodiscard]] explicit NetpollPollGuard(struct napi_struct *napi)
		: napi_(napi), lock_(napi->poll_lock, defer_lock),
		  taken_(napi->dev && rcu_access_pointer(napi->dev->npinfo))
	{
		if (taken_) {
			lock_.relock();
			napi_->poll_owner = smp_processor_id();
		}
	}
	~NetpollPollGuard()
	{
		if (taken_)
			napi_->poll_owner = -1;
	}
	NetpollPollGuard(const NetpollPollGuard &) = delete;
	NetpollPollGuard &operator=(const NetpollPollGuard &) = delete;

private:
	struct napi_struct *napi_;
	SpinLockGuard lock_; // released after poll_owner is cleared
	bool taken_;
};

} // namespace

void net_rx_action(struct softirq_action *)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	const unsigned long time_limit = jiffies + 2;
	int budget = netdev_budget;
	while (struct napi_struct *napi = next_to_poll(sd, budget, time_limit)) {
		NetpollPollGuard netpoll(napi);
		const int weight = napi->weight;
		int work = 0;
		// Netpoll may have completed it meanwhile.
		if (test_bit(NAPI_STATE_SCHED, &napi->state)) {
			work = napi->poll(napi, weight);
			trace_napi_poll(napi);
		}
		WARN_ON_ONCE(work > weight);
		budget -= work;
		// A poll that did less than its weight completed itself; one that
		// did its weight still belongs to this loop.
		if (work != weight)
			continue;
		if (test_bit(NAPI_STATE_DISABLE, &napi->state)) [[unlikely]] {
			napi_complete(napi);
			continue;
		}
		// Nothing is held longer than one poll round.
		if (napi->gro_list)
			napi_gro_flush(napi, false);
		IrqSaveGuard irq;
		list_move_tail(&napi->poll_list, &sd->poll_list);
	}
	net_rps_send_ipis(sd);
}

// Frees this processor's queued packets of the device at info, from both
// queues of its backlog. Runs as a cross-processor call, interrupts off, so
// no pass of the receive softirq is half-way through the process queue.
static void flush_backlog(void *info)
{
	auto *dev = static_cast<struct net_device *>(info);
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	auto purge = [&](struct sk_buff_head *queue) {
		struct sk_buff *skb = skb_peek(queue);
		while (skb) {
			struct sk_buff *next = skb_peek_next(skb, queue);
			if (skb->dev == dev) {
				__skb_unlink(skb, queue);
				__dev_kfree_skb_irq(skb, SKB_REASON_DROPPED);
				sd->input_queue_head++;
			}
			skb = next;
		}
	};
	{
		SpinLockGuard guard(sd->input_pkt_queue.lock);
		purge(&sd->input_pkt_queue);
	}
	purge(&sd->process_queue);
}

// Frees dev's buffers from every processor's backlog; the device is
// unlisted, so nothing queues new ones. Packets a softirq pass already
// took are delivered within its read section, which the caller waits out.
extern "C" void flush_backlog_of(struct net_device *dev)
{
	on_each_cpu(flush_backlog, dev, 1);
	synchronize_net();
}

// ---------------------------------------------------------------------------
