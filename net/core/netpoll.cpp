// netpoll: UDP datagrams built here and handed straight to a device's
// driver, polling the device for completed work, for callers that cannot
// use the stack (interrupts off, console and crash paths). A busy driver
// gets the frame later from a deferred queue; a small pool of buffers
// keeps sending possible when memory is short.
//
// A device's netpoll state (npinfo) is published under RCU and set up and
// released under the routing-netlink lock. Sending never sleeps: it
// try-locks the transmit queue and the poll contexts so that it cannot
// deadlock against a processor already inside the driver. dev_lock keeps
// polling out while the device opens or closes.
#include <trace/events/napi.h>
#include <asm/checksum.h>
#include <varno/bottom_half.h>
#include <varno/checksum.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/if_inet6.h>
#include <varno/if_vlan.h>
#include <varno/inetdevice.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/ip.h>
#include <varno/ipv6.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/moduleparam.h>
#include <varno/netdev_xmit.h>
#include <varno/netdevice.h>
#include <varno/netpoll.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/semaphore.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/srcu.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/udp.h>
#include <varno/workqueue.h>

#include "dev_internal.h"
#include "netpoll_internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "netpoll."

#define np_info(np, fmt, ...) pr_info("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_notice(np, fmt, ...) pr_notice("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_err(np, fmt, ...) pr_err("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)

// Seconds netpoll_setup waits for carrier on a device it opened.
static unsigned int carrier_timeout = 4;
module_param(carrier_timeout, uint, 0644);

// Buffers kept for when allocation fails; the queue's lock is taken with
// interrupts off, as netpoll may allocate from interrupt context.
static struct sk_buff_head skb_pool;
// Readers of npinfo that may sleep (netpoll_poll_disable).
static struct srcu_struct netpoll_srcu;
// IPv4 identification numbers: the first datagram gets 1.
static atomic_t ip_ident;

constexpr unsigned int USEC_PER_POLL = 50;
// A UDP checksum that comes out 0 is sent as all ones: 0 means none.
constexpr u16 CSUM_MANGLED_0 = 0xffff;
constexpr int FIND_SKB_TRIES = 10;

atomic_t netpoll_alloc_failures;

// An atomic allocation, unless the in-kernel tests asked for failures.
static struct sk_buff *netpoll_alloc_skb(unsigned int size)
{
	for (int left = atomic_read(&netpoll_alloc_failures); left > 0; left = atomic_read(&netpoll_alloc_failures))
		if (atomic_cmpxchg(&netpoll_alloc_failures, left, left - 1) == left)
			return nullptr;
	return alloc_skb(size, GFP_ATOMIC);
}

// ---------------------------------------------------------------------------
// The buffer pool and the completion queue.

extern "C" void refill_skbs(void)
{
	SpinLockIrqSaveGuard guard(skb_pool.lock);
	while (skb_pool.qlen < MAX_SKBS) {
		struct sk_buff *skb = netpoll_alloc_skb(NETPOLL_POOL_BUFFER);
		if (!skb)
			break;
		__skb_queue_tail(&skb_pool, skb);
	}
}

extern "C" unsigned int netpoll_pool_length(void)
{
	return skb_queue_len(&skb_pool);
}

// Whether a finished buffer can be freed in any context: nothing of it
// calls back into a socket, a security association, a route or another
// buffer. (No connection tracking is kept on buffers here.)
static bool skb_irq_freeable(const struct sk_buff *skb)
{
	return !skb->destructor && !skb->sp && !skb->_skb_refdst && !skb_has_frag_list(skb);
}

// Frees this processor's finished buffers so that polling makes memory
// available; those that must not be freed here go back to the queue for
// the transmit softirq.
extern "C" void zap_completion_queue(void)
{
	struct sk_buff *clist;
	{
		IrqSaveGuard irq;
		struct softnet_data *sd = this_cpu_ptr(&softnet_data);
		clist = sd->completion_queue;
		sd->completion_queue = nullptr;
	}
	while (clist) {
		struct sk_buff *skb = clist;
		clist = clist->next;
		skb->next = nullptr;
		if (skb_irq_freeable(skb)) {
			__kfree_skb(skb);
		} else {
			atomic_inc(&skb->users);
			__dev_kfree_skb_any(skb, SKB_REASON_DROPPED);
		}
	}
}

// A buffer of len bytes with reserve bytes reserved at its head, from the
// allocator or the pool, polling the device between tries; none after ten.
static struct sk_buff *find_skb(struct netpoll *np, unsigned int len, unsigned int reserve)
{
	zap_completion_queue();
	refill_skbs();
	for (int tries = 0; tries < FIND_SKB_TRIES; tries++) {
		struct sk_buff *skb = netpoll_alloc_skb(len);
		// Pool buffers hold a full-sized datagram and no more.
		if (!skb && len <= NETPOLL_POOL_BUFFER)
			skb = skb_dequeue(&skb_pool);
		if (skb) {
			atomic_set(&skb->users, 1);
			skb_reserve(skb, static_cast<int>(reserve));
			return skb;
		}
		netpoll_poll_dev(np->dev);
	}
	return nullptr;
}

// ---------------------------------------------------------------------------
// Polling the device.

// Whether this processor is inside one of the device's polls now.
static bool netpoll_owner_active(struct net_device *dev)
{
	const int cpu = smp_processor_id();
	struct napi_struct *napi;
	list_for_each_entry_rcu(napi, &dev->napi_list, dev_list)
		if (napi->poll_owner == cpu)
			return true;
	return false;
}

static void poll_one_napi(struct napi_struct *napi, int budget)
{
	if (!test_bit(NAPI_STATE_SCHED, &napi->state))
		return;
	set_bit(NAPI_STATE_NPSVC, &napi->state);
	const int work = napi->poll(napi, budget);
	trace_napi_poll(napi);
	WARN_ONCE(work > budget, "%pF exceeded budget in poll\n", napi->poll);
	clear_bit(NAPI_STATE_NPSVC, &napi->state);
}

static void poll_napi(struct net_device *dev)
{
	const int cpu = smp_processor_id();
	struct napi_struct *napi;
	list_for_each_entry_rcu(napi, &dev->napi_list, dev_list) {
		if (napi->poll_owner == cpu)
			continue;
		SpinLockGuard poll(napi->poll_lock, try_to_lock);
		// Budget 0: transmit completions only, nothing passed up.
		if (poll.owns_lock())
			poll_one_napi(napi, 0);
	}
}

extern "C" void netpoll_poll_dev(struct net_device *dev)
{
	struct netpoll_info *ni = rcu_dereference_bh(dev->npinfo);
	// A device opening or closing is left alone.
	if (!ni || down_trylock(&ni->dev_lock))
		return;
	if (netif_running(dev) && dev->netdev_ops->ndo_poll_controller) {
		dev->netdev_ops->ndo_poll_controller(dev);
		poll_napi(dev);
	}
	up(&ni->dev_lock);
	zap_completion_queue();
}
EXPORT_SYMBOL(netpoll_poll_dev);

extern "C" void netpoll_poll_disable(struct net_device *dev)
{
	const int idx = srcu_read_lock(&netpoll_srcu);
	if (struct netpoll_info *ni = rcu_dereference_protected(dev->npinfo, true))
		down(&ni->dev_lock);
	srcu_read_unlock(&netpoll_srcu, idx);
}
EXPORT_SYMBOL(netpoll_poll_disable);

extern "C" void netpoll_poll_enable(struct net_device *dev)
{
	RcuReadGuard rcu;
	if (struct netpoll_info *ni = rcu_dereference(dev->npinfo))
		up(&ni->dev_lock);
}
EXPORT_SYMBOL(netpoll_poll_enable);

// ---------------------------------------------------------------------------
// Transmitting.

// Holds a queue's transmit lock if it can be had at once (always "held"
// for a device that locks for itself), recording this processor as owner.
class TxqTryLock {
public:
	[[nodiscard]] TxqTryLock(struct netdev_queue *txq, struct net_device *dev)
		: txq_(txq), taken_(false), held_(dev->features & NETIF_F_LLTX)
	{
		if (!held_ && spin_trylock(&txq->_xmit_lock)) {
			txq->xmit_lock_owner = smp_processor_id();
			taken_ = held_ = true;
		}
	}
	~TxqTryLock()
	{
		if (taken_) {
			txq_->xmit_lock_owner = -1;
			spin_unlock(&txq_->_xmit_lock);
		}
	}
	TxqTryLock(const TxqTryLock &) = delete;
	TxqTryLock &operator=(const TxqTryLock &) = delete;
	bool held() const { return held_; }

private:
	struct netdev_queue *txq_;
	bool taken_;
	bool held_;
};

extern "C" int netpoll_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq)
{
	if (skb_has_vlan_tag(skb)) {
		const netdev_features_t features = netif_skb_features(skb);
		const bool hw = skb->vlan_proto == htons(ETH_P_8021AD) ? features & NETIF_F_HW_VLAN_STAG_TX
								       : features & NETIF_F_HW_VLAN_CTAG_TX;
		if (!hw) {
			skb = dev_vlan_insert_tag(skb);
			if (!skb)
				return NETDEV_TX_OK; // freed: as good as sent
		}
	}
	const int status = dev->netdev_ops->ndo_start_xmit(skb, dev);
	if (status == NETDEV_TX_OK)
		txq_trans_update(txq);
	return status;
}

// Defers a frame behind those already waiting.
static void netpoll_defer(struct netpoll_info *npinfo, struct sk_buff *skb)
{
	skb_queue_tail(&npinfo->txq, skb);
	schedule_delayed_work(&npinfo->tx_work, 0);
}

extern "C" void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev)
{
	(void)np;
	WARN_ON_ONCE(!irqs_disabled());
	struct netpoll_info *npinfo = rcu_dereference_bh(dev->npinfo);
	if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
		atomic_long_inc(&dev->tx_dropped);
		__dev_kfree_skb_irq(skb, SKB_REASON_DROPPED);
		return;
	}
	// Frames already waiting go first; inside this processor's own poll
	// the driver is busy with us.
	if (!skb_queue_len(&npinfo->txq) && !netpoll_owner_active(dev)) {
		struct netdev_queue *txq = netdev_pick_tx(dev, skb, nullptr);
		int status = NETDEV_TX_BUSY;
		// One tick of tries.
		for (unsigned long tries = jiffies_to_usecs(1) / USEC_PER_POLL; tries > 0; --tries) {
			{
				TxqTryLock lock(txq, dev);
				if (lock.held() && !netif_xmit_stopped(txq))
					status = netpoll_start_xmit(skb, dev, txq);
			}
			if (status == NETDEV_TX_OK)
				break;
			netpoll_poll_dev(dev);
			udelay(USEC_PER_POLL);
		}
		WARN_ONCE(!irqs_disabled(), "netpoll_send_skb_on_dev(): %s enabled interrupts in poll (%pF)\n", dev->name,
			  dev->netdev_ops->ndo_start_xmit);
		if (status == NETDEV_TX_OK)
			return;
	}
	netpoll_defer(npinfo, skb);
}
EXPORT_SYMBOL(netpoll_send_skb_on_dev);

// The deferred transmit: waiting frames in order, until the driver or the
// queue refuses one (then again in a tenth of a second).
static void queue_process(struct work_struct *work)
{
	struct netpoll_info *npinfo = container_of(to_delayed_work(work), struct netpoll_info, tx_work);
	while (struct sk_buff *skb = skb_dequeue(&npinfo->txq)) {
		struct net_device *dev = skb->dev;
		if (!netif_device_present(dev) || !netif_running(dev)) {
			atomic_long_inc(&dev->tx_dropped);
			kfree_skb(skb);
			continue;
		}
		u16 index = skb_get_queue_mapping(skb);
		if (index >= dev->real_num_tx_queues)
			index = 0;
		struct netdev_queue *txq = netdev_get_tx_queue(dev, index);
		bool sent = false;
		{
			IrqSaveGuard irq;
			TxqLock lock(txq, smp_processor_id(), !(dev->features & NETIF_F_LLTX));
			if (!netif_xmit_frozen_or_stopped(txq) && netpoll_start_xmit(skb, dev, txq) == NETDEV_TX_OK)
				sent = true;
			else
				skb_queue_head(&npinfo->txq, skb);
		}
		if (!sent) {
			schedule_delayed_work(&npinfo->tx_work, HZ / 10);
			return;
		}
	}
}

extern "C" void netpoll_send_udp(struct netpoll *np, const char *msg, int len)
{
	struct net_device *dev = np->dev;
	// Unbound, or a length no datagram has: nothing is sent.
	if (!dev || len < 0)
		return;
	const unsigned int ulen = static_cast<unsigned int>(len);
	const unsigned int udp_len = ulen + sizeof(struct udphdr);
	const unsigned int ip_len = udp_len + (np->ipv6 ? 40 : 20);
	// The length fields are 16 bits wide (IPv4's total length, IPv6's
	// payload length and UDP's): a longer message would go out with
	// wrapped lengths and a checksum over bytes the receiver never
	// counts, so it is dropped.
	if ((np->ipv6 ? udp_len : ip_len) > 0xffff)
		return;
	const unsigned int total_len = ip_len + ll_reserved_space(dev);
	struct sk_buff *skb = find_skb(np, total_len + dev->needed_tailroom, total_len - ulen);
	if (!skb)
		return;

	memcpy(skb_put(skb, ulen), msg, ulen);
	auto *udph = reinterpret_cast<struct udphdr *>(skb_push(skb, sizeof(struct udphdr)));
	skb_reset_transport_header(skb);
	udph->source = htons(np->local_port);
	udph->dest = htons(np->remote_port);
	udph->len = htons(static_cast<u16>(udp_len));
	udph->check = 0;
	const __wsum sum = csum_partial(udph, static_cast<int>(udp_len), 0);

	u16 proto;
	if (np->ipv6) {
		udph->check = csum_ipv6_magic(&np->local_ip.in6, &np->remote_ip.in6, udp_len, IPPROTO_UDP, sum);
		if (!udph->check)
			udph->check = CSUM_MANGLED_0;
		u8 *ip6h = skb_push(skb, 40);
		skb_reset_network_header(skb);
		memset(ip6h, 0, 8);
		ip6h[0] = 6 << 4; // version 6, class 0, flow label 0
		ip6h[4] = static_cast<u8>(udp_len >> 8);
		ip6h[5] = static_cast<u8>(udp_len);
		ip6h[6] = IPPROTO_UDP;
		ip6h[7] = 32; // hop limit
		memcpy(ip6h + 8, &np->local_ip.in6, 16);
		memcpy(ip6h + 24, &np->remote_ip.in6, 16);
		proto = ETH_P_IPV6;
	} else {
		udph->check = csum_tcpudp_magic(np->local_ip.ip, np->remote_ip.ip, udp_len, IPPROTO_UDP, sum);
		if (!udph->check)
			udph->check = CSUM_MANGLED_0;
		auto *iph = reinterpret_cast<struct iphdr *>(skb_push(skb, sizeof(struct iphdr)));
		skb_reset_network_header(skb);
		memset(iph, 0, sizeof(*iph));
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = htons(static_cast<u16>(ip_len));
		iph->id = htons(static_cast<u16>(atomic_inc_return(&ip_ident)));
		iph->ttl = 64;
		iph->protocol = IPPROTO_UDP;
		iph->saddr = np->local_ip.ip;
		iph->daddr = np->remote_ip.ip;
		ip_send_check(iph);
		proto = ETH_P_IP;
	}
	auto *eth = reinterpret_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));
	skb_reset_mac_header(skb);
	eth->h_proto = htons(proto);
	memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	memcpy(eth->h_dest, np->remote_mac, ETH_ALEN);
	skb->protocol = htons(proto);
	skb->dev = dev;

	IrqSaveGuard irq;
	netpoll_send_skb_on_dev(np, skb, dev);
}
EXPORT_SYMBOL(netpoll_send_udp);

// ---------------------------------------------------------------------------
// Binding and releasing.

static void netpoll_async_cleanup(struct work_struct *work);

extern "C" int __netpoll_setup(struct netpoll *np, struct net_device *ndev)
{
	ASSERT_RTNL();
	np->dev = ndev;
	strlcpy(np->dev_name, ndev->name, IFNAMSIZ);
	INIT_WORK(&np->cleanup_work, netpoll_async_cleanup);
	const struct net_device_ops *ops = ndev->netdev_ops;
	if ((ndev->priv_flags & IFF_DISABLE_NETPOLL) || !ops->ndo_poll_controller) {
		np_err(np, "%s doesn't support polling, aborting\n", np->dev_name);
		return -ENOTSUPP;
	}
	struct netpoll_info *npinfo = rcu_dereference_protected(ndev->npinfo, lockdep_rtnl_is_held());
	if (!npinfo) {
		npinfo = static_cast<struct netpoll_info *>(kzalloc(sizeof(*npinfo), GFP_KERNEL));
		if (!npinfo)
			return -ENOMEM;
		sema_init(&npinfo->dev_lock, 1);
		skb_queue_head_init(&npinfo->txq);
		INIT_DELAYED_WORK(&npinfo->tx_work, queue_process);
		atomic_set(&npinfo->refcnt, 1);
		if (ops->ndo_netpoll_setup) {
			if (const int err = ops->ndo_netpoll_setup(ndev, npinfo)) {
				kfree(npinfo);
				return err;
			}
		}
	} else {
		atomic_inc(&npinfo->refcnt);
	}
	npinfo->netpoll = np;
	rcu_assign_pointer(ndev->npinfo, npinfo);
	return 0;
}
EXPORT_SYMBOL_GPL(__netpoll_setup);

namespace {

// The routing-netlink lock for netpoll_setup, let go while it waits for
// carrier.
class RtnlHold {
public:
	[[nodiscard]] RtnlHold() { rtnl_lock(); }
	~RtnlHold() { rtnl_unlock(); }
	void unlock() { rtnl_unlock(); }
	void relock() { rtnl_lock(); }
	RtnlHold(const RtnlHold &) = delete;
	RtnlHold &operator=(const RtnlHold &) = delete;
};

// A device reference dropped unless kept.
class DevRef {
public:
	explicit DevRef(struct net_device *dev) : dev_(dev) { dev_hold(dev); }
	~DevRef()
	{
		if (dev_)
			dev_put(dev_);
	}
	void keep() { dev_ = nullptr; }
	DevRef(const DevRef &) = delete;
	DevRef &operator=(const DevRef &) = delete;

private:
	struct net_device *dev_;
};

// The device's first IPv6 address that is not link-local: 0 or
// -EDESTADDRREQ.
int first_ipv6_address(struct net_device *dev, struct in6_addr *out)
{
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return -EDESTADDRREQ;
	ReadLockBhGuard guard(idev->lock);
	struct inet6_ifaddr *ifp;
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		if (__ipv6_addr_type(&ifp->addr) & ADDRTYPE_LINKLOCAL)
			continue;
		*out = ifp->addr;
		return 0;
	}
	return -EDESTADDRREQ;
}

} // namespace

extern "C" int netpoll_setup(struct netpoll *np)
{
	RtnlHold rtnl;
	struct net_device *ndev = __dev_get_by_name(current_net(), np->dev_name);
	if (!ndev) {
		np_err(np, "%s doesn't exist, aborting\n", np->dev_name);
		return -ENODEV;
	}
	DevRef ref(ndev);
	if (netdev_master_upper_dev_get(ndev)) {
		np_err(np, "%s is a slave device, aborting\n", np->dev_name);
		return -EBUSY;
	}
	if (!netif_running(ndev)) {
		np_info(np, "device %s not up yet, forcing it\n", np->dev_name);
		if (const int err = dev_open(ndev)) {
			np_err(np, "failed to open %s\n", ndev->name);
			return err;
		}
		rtnl.unlock();
		const unsigned long atleast = jiffies + HZ / 10;
		const unsigned long atmost = jiffies + carrier_timeout * HZ;
		while (!netif_carrier_ok(ndev)) {
			if (time_after(jiffies, atmost)) {
				np_notice(np, "timeout waiting for carrier\n");
				break;
			}
			msleep(1);
		}
		// Some drivers report carrier before the link is up.
		if (time_before(jiffies, atleast)) {
			np_notice(np, "carrier detect appears untrustworthy, waiting 4 seconds\n");
			msleep(4000);
		}
		rtnl.relock();
	}
	if (!np->local_ip.ip) {
		if (!np->ipv6) {
			struct in_device *in_dev = __in_dev_get_rtnl(ndev);
			if (!in_dev || !in_dev->ifa_list) {
				np_err(np, "no IP address for %s, aborting\n", np->dev_name);
				return -EDESTADDRREQ;
			}
			np->local_ip.ip = in_dev->ifa_list->ifa_local;
			np_info(np, "local IP %pI4\n", &np->local_ip.ip);
		} else {
			if (first_ipv6_address(ndev, &np->local_ip.in6)) {
				np_err(np, "no IPv6 address for %s, aborting\n", np->dev_name);
				return -EDESTADDRREQ;
			}
			np_info(np, "local IPv6 %pI6c\n", &np->local_ip.in6);
		}
	}
	refill_skbs();
	if (const int err = __netpoll_setup(np, ndev)) {
		np->dev = nullptr;
		return err;
	}
	ref.keep();
	return 0;
}
EXPORT_SYMBOL(netpoll_setup);

// The release of a device's netpoll state once nobody can reach it: the
// waiting frames are dropped and the deferred transmit is stopped. Runs in
// process context (below), so it waits for a running transmit work to
// finish before the state is freed.
extern "C" void rcu_cleanup_netpoll_info(struct rcu_head *rcu)
{
	struct netpoll_info *npinfo = container_of(rcu, struct netpoll_info, rcu);
	skb_queue_purge(&npinfo->txq);
	cancel_delayed_work_sync(&npinfo->tx_work);
	// Whatever a last run of the work put back.
	skb_queue_purge(&npinfo->txq);
	kfree(npinfo);
}

extern "C" void __netpoll_cleanup(struct netpoll *np)
{
	ASSERT_RTNL();
	struct netpoll_info *npinfo = rcu_dereference_protected(np->dev->npinfo, lockdep_rtnl_is_held());
	if (!npinfo)
		return;
	synchronize_srcu(&netpoll_srcu);
	if (atomic_dec_and_test(&npinfo->refcnt)) {
		if (np->dev->netdev_ops->ndo_netpoll_cleanup)
			np->dev->netdev_ops->ndo_netpoll_cleanup(np->dev);
		RCU_INIT_POINTER(np->dev->npinfo, nullptr);
		// Senders read npinfo with interrupts or bottom halves off.
		synchronize_rcu_bh();
		rcu_cleanup_netpoll_info(&npinfo->rcu);
	}
}
EXPORT_SYMBOL_GPL(__netpoll_cleanup);

static void netpoll_async_cleanup(struct work_struct *work)
{
	struct netpoll *np = container_of(work, struct netpoll, cleanup_work);
	{
		RtnlGuard rtnl;
		__netpoll_cleanup(np);
	}
	kfree(np);
}

extern "C" void __netpoll_free_async(struct netpoll *np)
{
	schedule_work(&np->cleanup_work);
}
EXPORT_SYMBOL_GPL(__netpoll_free_async);

extern "C" void netpoll_cleanup(struct netpoll *np)
{
	if (!np->dev)
		return;
	RtnlGuard rtnl;
	__netpoll_cleanup(np);
	dev_put(np->dev);
	np->dev = nullptr;
}
EXPORT_SYMBOL(netpoll_cleanup);

static int __init netpoll_init(void)
{
	skb_queue_head_init(&skb_pool);
	return init_srcu_struct(&netpoll_srcu);
}
core_initcall(netpoll_init);
