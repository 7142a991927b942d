// The test device pair "tpair": a test fixture, not a driver of any real
// hardware. Creating one link of kind "tpair" makes two Ethernet devices;
// a frame sent on one end is received on the other through netif_rx. It
// exists so that tests can carry frames between two endpoints and drive
// the device core's paths (carrier, MTU, a stalled queue, lost, doubled
// and damaged frames) without a network card.
//
// Link data (IFLA_INFO_DATA), at creation and on change:
//   TPAIR_INFO_PEER        string: the other end's name (default "tpair%d")
//   TPAIR_INFO_STALL       u8: 1 stops transmitting (the queue stays
//                          stopped, so the transmit watchdog fires)
//   TPAIR_INFO_DROP_NTH    u32: drop every nth frame sent (0: none)
//   TPAIR_INFO_DUP_NTH     u32: deliver every nth frame twice
//   TPAIR_INFO_CORRUPT_NTH u32: flip the last byte of every nth frame
//   TPAIR_INFO_NAPI_WEIGHT u32: the end receives through a poll context of
//                          this weight, where aggregation may merge the
//                          segments of a flow (0, the default: through
//                          the processor's backlog, as netif_rx does)
//   TPAIR_INFO_LINK_TYPE   u32, at creation only: the link layer of both
//                          ends as a hardware type: 1 Ethernet (default),
//                          6 Fibre Channel, 774 FDDI or 780 HIPPI
//                          (tpair_link.cpp); others are refused
//   TPAIR_INFO_FEATURES    u64: the offloads the end asks for, among
//                          scatter-gather, the generic checksum, TCP and
//                          UDP segmentation and the core's software
//                          segmentation and aggregation; they take effect
//                          through the core's feature negotiation. An end
//                          starts with none but aggregation, so its frames
//                          go through the core's software fallbacks. An end
//                          that sums no checksums passes on unsummed frames
//                          as good ones, damaged or not.
// An end has the transmit and receive queues its creation asks for
// (IFLA_NUM_TX_QUEUES, IFLA_NUM_RX_QUEUES; one each by default), and the
// other end gets the same counts. A frame sent on transmit queue q arrives
// on the other end's receive queue q (modulo its count; an end of one
// receive queue records none), and each transmit queue counts the frames
// it carried.
// An end answers netpoll's polls (ndo_poll_controller): frames waiting
// for its poll context get the context scheduled.
// A frame whose socket asked for software transmit stamps is reported on
// that socket's error queue as it leaves the end. Each end filters VLAN
// ids of both tag protocols, logging each filter the core programs.
// Frames shorter than an Ethernet header are dropped and counted as
// receive length errors of the other end. A frame crosses to the other end
// as a forwarded one (dev_forward_skb): longer than the receiving end's
// MTU allows, it is dropped there and counted as a receive drop. Dumps of the bridge family list
// each end through the default bridge-link message.
//
// Each end answers the device tool and data-centre-bridging requests from
// settings records of its own (tpair_ethtool.cpp and tpair_dcb.cpp say
// what they hold).
//
// debugfs, under tpair/<end name>/ while the end is registered (renamed
// with it, gone with it, back after a move to another namespace):
//   log     a line per frame the end transmitted or received, oldest
//           first, from a bounded ring: "tx|rx LENGTH 0xPROTO HEXBYTES"
//   frames  the same frames, each line led by the frame's number (counted
//           from 1 over the end's life, so a reader polling it can tell
//           the frames it has not seen) and showing more of the frame:
//           "NUMBER tx|rx LENGTH 0xPROTO HEXBYTES"
//   inject  hex bytes written here are received on the end as one frame
//   tx_queues  a line per transmit queue in use: "tx-N FRAMES", the
//           frames the end sent on queue N
//   rx_hwtstamp  "RAW SYS" in nanoseconds: every frame the end receives
//           from then on carries these hardware receive stamps (the raw
//           device time and the device time in system time; 0 0: none),
//           as a card with a stamping clock would give them
#include <varno/debugfs.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kref.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tpair.h>
#include <varno/uaccess.h>

#include "tpair_internal.h"

enum : int {
	TPAIR_INFO_UNSPEC = 0,
	TPAIR_INFO_PEER = 1,
	TPAIR_INFO_STALL = 2,
	TPAIR_INFO_DROP_NTH = 3,
	TPAIR_INFO_DUP_NTH = 4,
	TPAIR_INFO_CORRUPT_NTH = 5,
	TPAIR_INFO_FEATURES = 6,
	TPAIR_INFO_NAPI_WEIGHT = 7,
	TPAIR_INFO_LINK_TYPE = 8,
	TPAIR_INFO_MAX = TPAIR_INFO_LINK_TYPE,
};

// The frames an end sent and received, kept apart from the device so
// that a log file still open when the end goes reads freed memory never:
// the end and every open file hold a reference.
constexpr unsigned int TPAIR_LOG_FRAMES = 64;

struct tpair_debug {
	struct kref ref;
	struct list_head node;   // on tpair_debug_list, under tpair_debug_lock
	unsigned long id;        // names it to the debugfs files (fixed)
	struct net_device *dev;  // under tpair_debug_lock; null once unregistered
	struct dentry *dir;      // under tpair_debug_lock
	spinlock_t lock;         // the ring; taken in transmit and receive
	unsigned long count;     // under lock: frames ever logged
	ktime_t rx_hwtstamp;     // atomic: the hardware stamps received frames get
	ktime_t rx_syststamp;
	struct tpair_log_entry ring[TPAIR_LOG_FRAMES]; // under lock
};

struct tpair_priv {
	struct net_device *peer; // under the RTNL; read by transmit under RCU
	struct tpair_debug *debug; // set at init; read under RCU, cleared at uninit
	struct tpair_ethtool *ethtool; // set at init, freed at uninit; under the RTNL
	struct tpair_dcb *dcb;         // likewise
	bool stalled;
	u32 drop_nth, dup_nth, corrupt_nth;
	unsigned long sent;      // frames handed to transmit, for the nth counts
	// Receive through a poll context: see the tpair_napi functions.
	struct napi_struct napi;       // enabled while the end is up and the weight is set
	struct sk_buff_head napi_queue; // frames waiting for the poll
	int napi_weight;               // 0: receive through the backlog; changed under RTNL
	unsigned long polled;    // netpoll's calls of the poll controller, atomic
	// Frames sent per transmit queue (num_tx_queues counters, atomic);
	// set at init, freed at uninit.
	unsigned long *tx_queue_frames;
};

static struct tpair_priv *tpair_of(const struct net_device *dev)
{
	return static_cast<struct tpair_priv *>(netdev_priv(dev));
}

static void count(unsigned long *counter, unsigned long n = 1)
{
	__atomic_add_fetch(counter, n, __ATOMIC_RELAXED);
}

struct tpair_ethtool *tpair_ethtool_of(const struct net_device *dev)
{
	return tpair_of(dev)->ethtool;
}

struct tpair_dcb *tpair_dcb_of(const struct net_device *dev)
{
	return tpair_of(dev)->dcb;
}

static bool nth(u32 every, unsigned long frame)
{
	return every && frame % every == 0;
}

// A private linear copy of a frame, for the doubled delivery.
static struct sk_buff *tpair_copy(const struct sk_buff *skb)
{
	struct sk_buff *copy = alloc_skb(skb->len, GFP_ATOMIC);
	if (!copy)
		return nullptr;
	memcpy(skb_put(copy, skb->len), skb->data, skb->len);
	copy->dev = skb->dev;
	return copy;
}

static void tpair_log_frame(struct net_device *dev, tpair_dir dir, const struct sk_buff *skb)
{
	RcuReadGuard rcu;
	struct tpair_debug *debug = __atomic_load_n(&tpair_of(dev)->debug, __ATOMIC_ACQUIRE);
	if (!debug)
		return;
	SpinLockIrqSaveGuard guard(debug->lock);
	struct tpair_log_entry &e = debug->ring[debug->count++ % TPAIR_LOG_FRAMES];
	e.dir = dir;
	e.len = skb->len;
	e.number = debug->count;
	e.shown = static_cast<u8>(skb->len < TPAIR_LOG_BYTES ? skb->len : TPAIR_LOG_BYTES);
	e.kept = static_cast<u16>(skb->len < TPAIR_KEEP_BYTES ? skb->len : TPAIR_KEEP_BYTES);
	// A frame of an end that gathers has its payload in pages.
	if (skb_copy_bits(skb, 0, e.head, e.kept))
		e.kept = 0;
	e.protocol = e.kept >= ETH_HLEN ? static_cast<u16>(e.head[12] << 8 | e.head[13]) : 0;
}

static void tpair_count_received(struct net_device *peer, int result, unsigned int len)
{
	if (result == NET_RX_SUCCESS) {
		count(&peer->stats.rx_packets);
		count(&peer->stats.rx_bytes, len);
	}
}

// The hardware receive stamps the end was told to give its frames. The
// stamps live in the shared part of the buffer: a buffer shared with a
// clone (a tap of the sender's) is replaced by a copy of its own first.
static struct sk_buff *tpair_stamp_received(struct sk_buff *skb, struct net_device *dev)
{
	RcuReadGuard rcu;
	struct tpair_debug *debug = __atomic_load_n(&tpair_of(dev)->debug, __ATOMIC_ACQUIRE);
	if (!debug)
		return skb;
	const ktime_t raw = __atomic_load_n(&debug->rx_hwtstamp, __ATOMIC_RELAXED);
	const ktime_t sys = __atomic_load_n(&debug->rx_syststamp, __ATOMIC_RELAXED);
	if (!raw && !sys)
		return skb;
	if (skb_cloned(skb)) {
		struct sk_buff *copy = tpair_copy(skb);
		kfree_skb(skb);
		if (!copy)
			return nullptr;
		skb = copy;
	}
	skb_shinfo(skb)->hwtstamps.hwtstamp = raw;
	skb_shinfo(skb)->hwtstamps.syststamp = sys;
	return skb;
}

// ---- receive through a poll context ----
//
// A frame for an end with a poll weight is turned into a received one at
// once and queued on the end; the end's poll passes up to its weight of
// them through aggregation per call. The context is enabled only while the
// end is up with a weight set; frames queued while it is not wait for the
// next schedule, or are dropped and counted when the end goes down or back
// to the backlog.

static int tpair_napi_poll(struct napi_struct *napi, int budget)
{
	auto *priv = container_of(napi, struct tpair_priv, napi);
	int done = 0;
	while (done < budget) {
		struct sk_buff *skb = skb_dequeue(&priv->napi_queue);
		if (!skb)
			break;
		napi_gro_receive(napi, skb);
		done++;
	}
	if (done < budget) {
		napi_complete(napi);
		// A frame queued after the queue looked empty found the context
		// still scheduled and did not schedule it.
		if (!skb_queue_empty(&priv->napi_queue))
			napi_schedule(napi);
	}
	return done;
}

// Queues a frame for the end's poll; false when the end receives through
// the backlog. The frame is consumed (and counted) otherwise.
static bool tpair_napi_receive(struct net_device *dev, struct sk_buff *skb)
{
	struct tpair_priv *priv = tpair_of(dev);
	if (!__atomic_load_n(&priv->napi_weight, __ATOMIC_ACQUIRE))
		return false;
	const unsigned int len = skb->len;
	if (__dev_forward_skb(dev, skb))
		return true; // dropped and counted
	{
		SpinLockIrqSaveGuard guard(priv->napi_queue.lock);
		if (skb_queue_len(&priv->napi_queue) >= static_cast<u32>(netdev_max_backlog)) {
			atomic_long_inc(&dev->rx_dropped);
			kfree_skb(skb);
			return true;
		}
		__skb_queue_tail(&priv->napi_queue, skb);
	}
	tpair_count_received(dev, NET_RX_SUCCESS, len);
	napi_schedule(&priv->napi);
	return true;
}

static void tpair_napi_purge(struct net_device *dev)
{
	struct tpair_priv *priv = tpair_of(dev);
	while (struct sk_buff *skb = skb_dequeue(&priv->napi_queue)) {
		atomic_long_inc(&dev->rx_dropped);
		kfree_skb(skb);
	}
}

static void tpair_napi_init(struct net_device *dev)
{
	struct tpair_priv *priv = tpair_of(dev);
	skb_queue_head_init(&priv->napi_queue);
	// Starts disabled; the weight is set before the end opens.
	netif_napi_add(dev, &priv->napi, tpair_napi_poll, 64);
}

// Under RTNL, the end up: the context runs while a weight is set.
static void tpair_napi_open(struct net_device *dev)
{
	struct tpair_priv *priv = tpair_of(dev);
	if (!priv->napi_weight)
		return;
	napi_enable(&priv->napi);
	if (!skb_queue_empty(&priv->napi_queue))
		napi_schedule(&priv->napi);
}

static void tpair_napi_stop(struct net_device *dev)
{
	struct tpair_priv *priv = tpair_of(dev);
	if (!priv->napi_weight)
		return;
	napi_disable(&priv->napi);
	tpair_napi_purge(dev);
}

// Under RTNL: a new weight (0: back to the backlog) takes effect with the
// context stopped, so no poll runs with the old one.
static void tpair_napi_set_weight(struct net_device *dev, u32 weight)
{
	struct tpair_priv *priv = tpair_of(dev);
	const bool up = netif_running(dev);
	if (up)
		tpair_napi_stop(dev);
	priv->napi.weight = weight ? static_cast<int>(weight) : 64;
	__atomic_store_n(&priv->napi_weight, static_cast<int>(weight), __ATOMIC_RELEASE);
	if (!weight) {
		// Frames queued meanwhile have nobody to poll them now.
		synchronize_net();
		tpair_napi_purge(dev);
	}
	if (up)
		tpair_napi_open(dev);
}

// ---- several queues ----

// Counts a frame on the transmit queue it was sent on: its index.
static u16 tpair_tx_queue_count(struct net_device *dev, const struct sk_buff *skb)
{
	u16 queue = skb_get_queue_mapping(skb);
	if (queue >= dev->num_tx_queues)
		queue = 0;
	if (unsigned long *frames = tpair_of(dev)->tx_queue_frames)
		count(&frames[queue]);
	return queue;
}

// The receiving end takes the frame on the receive queue of the same number
// when it has several; an end of one queue records none, as a simple card.
static void tpair_rx_queue_record(struct sk_buff *skb, struct net_device *peer, u16 tx_queue)
{
	if (peer->real_num_rx_queues > 1)
		skb_record_rx_queue(skb, static_cast<u16>(tx_queue % peer->real_num_rx_queues));
	else
		skb_set_queue_mapping(skb, 0);
}

static void tpair_queues_start(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netif_tx_start_queue(netdev_get_tx_queue(dev, i));
}

static void tpair_queues_stop(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}

static void tpair_queues_wake(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}

// Hands a whole frame sent on the other end's transmit queue tx_queue to
// the receive path of `peer`.
static void tpair_deliver(struct sk_buff *skb, struct net_device *peer, u16 tx_queue)
{
	skb = tpair_stamp_received(skb, peer);
	if (!skb) {
		count(&peer->stats.rx_dropped);
		return;
	}
	tpair_rx_queue_record(skb, peer, tx_queue);
	const unsigned int len = skb->len;
	// The forward drops (and counts) a frame the end cannot take; only
	// frames it takes show in its log.
	if (is_skb_forwardable(peer, skb))
		tpair_log_frame(peer, tpair_dir::rx, skb);
	if (tpair_napi_receive(peer, skb))
		return;
	tpair_count_received(peer, peer->type == ARPHRD_ETHER ? dev_forward_skb(peer, skb) : tpair_link_receive(peer, skb),
			     len);
}

// An injected frame arrives from outside, in process context.
static void tpair_inject(struct sk_buff *skb, struct net_device *dev)
{
	skb = tpair_stamp_received(skb, dev);
	if (!skb) {
		count(&dev->stats.rx_dropped);
		return;
	}
	const unsigned int len = skb->len;
	tpair_log_frame(dev, tpair_dir::rx, skb);
	skb->protocol = eth_type_trans(skb, dev);
	tpair_count_received(dev, netif_rx_ni(skb), len);
}

// Software transmit stamps: taken as the frame leaves the end, for a
// socket that asked for them, before the frame stops being the socket's.
static void tpair_tx_timestamp(struct sk_buff *skb)
{
	if (skb->sk && (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP))
		skb_tstamp_tx(skb, nullptr);
}

static netdev_tx_t tpair_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct tpair_priv *priv = tpair_of(dev);
	if (__atomic_load_n(&priv->stalled, __ATOMIC_RELAXED)) {
		netif_tx_stop_queue(netdev_get_tx_queue(dev, skb_get_queue_mapping(skb)));
		return NETDEV_TX_BUSY;
	}
	tpair_tx_timestamp(skb);
	// The receiver must not charge the sender's socket, nor take the
	// sender's route for its own: a frame off a wire carries neither.
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
	}
	skb->sk = nullptr;
	skb_dst_drop(skb);

	const unsigned long frame = __atomic_add_fetch(&priv->sent, 1, __ATOMIC_RELAXED);
	RcuReadGuard rcu;
	struct net_device *peer = __atomic_load_n(&priv->peer, __ATOMIC_ACQUIRE);
	if (!peer || !(peer->flags & IFF_UP) || nth(priv->drop_nth, frame)) {
		count(&dev->stats.tx_dropped);
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	count(&dev->stats.tx_packets);
	count(&dev->stats.tx_bytes, skb->len);
	const u16 tx_queue = tpair_tx_queue_count(dev, skb);
	tpair_log_frame(dev, tpair_dir::tx, skb);
	if (skb->len < ETH_HLEN) {
		count(&peer->stats.rx_length_errors);
		count(&peer->stats.rx_errors);
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	if (nth(priv->corrupt_nth, frame))
		skb->data[skb->len - 1] ^= 0xff;
	if (nth(priv->dup_nth, frame)) {
		struct sk_buff *copy = tpair_copy(skb);
		if (copy)
			tpair_deliver(copy, peer, tx_queue);
	}
	tpair_deliver(skb, peer, tx_queue);
	return NETDEV_TX_OK;
}

static int tpair_open(struct net_device *dev)
{
	tpair_napi_open(dev);
	tpair_queues_start(dev);
	return 0;
}

static int tpair_stop(struct net_device *dev)
{
	tpair_queues_stop(dev);
	tpair_napi_stop(dev);
	return 0;
}

static int tpair_change_carrier(struct net_device *dev, bool new_carrier)
{
	if (new_carrier)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	return 0;
}

// ---- netpoll ----
//
// The end's "interrupt work" run by netpoll with interrupts off: frames
// waiting for the end's poll context get it scheduled, as the receive
// interrupt of a card would. Transmission completes at once on the pair,
// so there is nothing else to reap. Each call is counted.

static void tpair_poll_controller(struct net_device *dev)
{
	struct tpair_priv *priv = tpair_of(dev);
	count(&priv->polled);
	if (__atomic_load_n(&priv->napi_weight, __ATOMIC_ACQUIRE) && !skb_queue_empty(&priv->napi_queue))
		napi_schedule(&priv->napi);
}

// ---- VLAN id filters ----
//
// An end filters VLAN ids of both tag protocols "in hardware": it logs
// each filter the core programs or removes, and keeps no table (every
// frame still crosses).

static int tpair_vlan_rx_add_vid(struct net_device *dev, u16 proto, u16 vid)
{
	pr_info("%s: ndo_vlan_rx_add_vid proto 0x%04x vid %u\n", dev->name, ntohs(proto), vid);
	return 0;
}

static int tpair_vlan_rx_kill_vid(struct net_device *dev, u16 proto, u16 vid)
{
	pr_info("%s: ndo_vlan_rx_kill_vid proto 0x%04x vid %u\n", dev->name, ntohs(proto), vid);
	return 0;
}

constexpr netdev_features_t TPAIR_VLAN_FILTERS = NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_HW_VLAN_STAG_FILTER;

// An end reports itself as a port of the bridge family through the
// default message (mode 0, a port that bridges nothing), so that dumps of
// that family have something to show; its forwarding database is the
// default one on its address lists.
static int tpair_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32)
{
	return ndo_dflt_bridge_getlink(skb, pid, seq, dev, 0);
}

// The offloads an end may take up (the core adds its software ones). The
// receiving end takes what arrives as it comes: unsummed and unsegmented
// frames are good frames to it, as to any receiver of a virtual device.
constexpr netdev_features_t TPAIR_FEATURES =
	NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_TSO_ECN | NETIF_F_UFO;

static int tpair_init_dev(struct net_device *dev);
static void tpair_uninit_dev(struct net_device *dev);

static constinit const struct net_device_ops tpair_netdev_ops = {
	.ndo_init = tpair_init_dev,
	.ndo_uninit = tpair_uninit_dev,
	.ndo_open = tpair_open,
	.ndo_stop = tpair_stop,
	.ndo_start_xmit = tpair_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_mtu = eth_change_mtu,
	.ndo_vlan_rx_add_vid = tpair_vlan_rx_add_vid,
	.ndo_vlan_rx_kill_vid = tpair_vlan_rx_kill_vid,
	.ndo_poll_controller = tpair_poll_controller,
	.ndo_bridge_getlink = tpair_bridge_getlink,
	.ndo_change_carrier = tpair_change_carrier,
};

// The debugfs files. Each file names its end's record by id, not by
// address: a lookup under tpair_debug_lock finds only a record whose end
// still has files, so an open racing with the end's removal fails cleanly.
static DEFINE_MUTEX(tpair_debug_lock);
static LIST_HEAD(tpair_debug_list); // records whose end has files
static unsigned long tpair_debug_next_id; // under tpair_debug_lock
static struct dentry *tpair_debug_root; // set once at start-up

static void tpair_debug_release(struct kref *ref)
{
	kfree(container_of(ref, struct tpair_debug, ref));
}

static void tpair_debug_put(struct tpair_debug *debug)
{
	kref_put(&debug->ref, tpair_debug_release);
}

static struct tpair_debug *tpair_debug_find_locked(const void *id)
{
	lockdep_assert_held(&tpair_debug_lock);
	struct tpair_debug *debug;
	list_for_each_entry(debug, &tpair_debug_list, node)
		if (debug->id == reinterpret_cast<unsigned long>(id))
			return debug;
	return nullptr;
}

static unsigned int tpair_copy_log(struct tpair_debug *debug, struct tpair_log_entry *out, unsigned int max)
{
	SpinLockIrqSaveGuard guard(debug->lock);
	const unsigned long count = debug->count;
	const unsigned long kept = count < TPAIR_LOG_FRAMES ? count : TPAIR_LOG_FRAMES;
	const unsigned long n = kept < max ? kept : max;
	for (unsigned long i = 0; i < n; i++)
		out[i] = debug->ring[(count - n + i) % TPAIR_LOG_FRAMES];
	return static_cast<unsigned int>(n);
}

// Both files print the ring the same way; "frames" leads each line with
// the frame's number and shows every byte kept.
template <bool Numbered>
static int tpair_log_show(struct seq_file *m, void *)
{
	auto *debug = static_cast<struct tpair_debug *>(m->private_);
	// Copied out under the ring's lock, printed outside it.
	static struct tpair_log_entry ring[TPAIR_LOG_FRAMES];
	static DEFINE_MUTEX(ring_lock); // ring
	MutexGuard copy_guard(ring_lock);
	const unsigned int n = tpair_copy_log(debug, ring, TPAIR_LOG_FRAMES);
	for (unsigned int i = 0; i < n; i++) {
		const struct tpair_log_entry &e = ring[i];
		const unsigned int shown = Numbered ? e.kept : e.shown;
		char hex[2 * TPAIR_KEEP_BYTES + 1];
		for (unsigned int b = 0; b < shown; b++) {
			hex[2 * b] = hex_asc[e.head[b] >> 4];
			hex[2 * b + 1] = hex_asc[e.head[b] & 0xf];
		}
		hex[2 * shown] = '\0';
		if (Numbered)
			seq_printf(m, "%lu ", e.number);
		seq_printf(m, "%s %u 0x%04x %s\n", e.dir == tpair_dir::tx ? "tx" : "rx", e.len, e.protocol, hex);
	}
	return 0;
}

// Opens one of an end's debug files, shown by Show; the open file keeps a
// reference on the end's debug record until it is released.
template <int (*Show)(struct seq_file *, void *)>
static int tpair_debug_open(struct inode *inode, struct file *file)
{
	struct tpair_debug *debug;
	{
		MutexGuard guard(tpair_debug_lock);
		debug = tpair_debug_find_locked(inode->i_private);
		if (!debug)
			return -ENODEV;
		kref_get(&debug->ref);
	}
	const int err = single_open(file, Show, debug);
	if (err)
		tpair_debug_put(debug);
	return err;
}

static int tpair_debug_release(struct inode *inode, struct file *file)
{
	auto *debug = static_cast<struct tpair_debug *>(static_cast<struct seq_file *>(file->private_data)->private_);
	const int err = single_release(inode, file);
	tpair_debug_put(debug);
	return err;
}

static constinit const struct file_operations tpair_log_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tpair_debug_open<tpair_log_show<false>>,
	.release = tpair_debug_release,
};

static constinit const struct file_operations tpair_frames_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tpair_debug_open<tpair_log_show<true>>,
	.release = tpair_debug_release,
};

// tx_queues: the frames of each transmit queue in use, read while the
// end is registered (tpair_debug_lock keeps it so).
static int tpair_tx_queues_show(struct seq_file *m, void *)
{
	auto *debug = static_cast<struct tpair_debug *>(m->private_);
	MutexGuard guard(tpair_debug_lock);
	struct net_device *dev = debug->dev;
	if (!dev)
		return -ENODEV;
	const unsigned long *frames = tpair_of(dev)->tx_queue_frames;
	for (unsigned int i = 0; frames && i < dev->real_num_tx_queues; i++)
		seq_printf(m, "tx-%u %lu\n", i, __atomic_load_n(&frames[i], __ATOMIC_RELAXED));
	return 0;
}

static constinit const struct file_operations tpair_tx_queues_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tpair_debug_open<tpair_tx_queues_show>,
	.release = tpair_debug_release,
};

// Hex digits, two a byte, bytes optionally apart by blanks, one newline
// at most at the end. Returns the frame's length or -EINVAL.
static long tpair_parse_hex(const char *text, size_t n, u8 *frame, size_t room)
{
	if (n && text[n - 1] == '\n')
		n--;
	size_t len = 0;
	for (size_t i = 0; i < n;) {
		if (text[i] == ' ' || text[i] == '\t') {
			i++;
			continue;
		}
		if (i + 1 >= n || len == room)
			return -EINVAL;
		const int hi = hex_to_bin(text[i]), lo = hex_to_bin(text[i + 1]);
		if (hi < 0 || lo < 0)
			return -EINVAL;
		frame[len++] = static_cast<u8>(hi << 4 | lo);
		i += 2;
	}
	return static_cast<long>(len);
}

static ssize_t tpair_inject_write(struct file *file, const char __user *ubuf, size_t count, loff_t *)
{
	// The longest frame any end takes, written with a blank between bytes.
	constexpr size_t max_frame = ETH_HLEN + ETH_DATA_LEN;
	constexpr size_t max_text = 3 * max_frame + 1;
	if (count == 0 || count > max_text)
		return -EINVAL;
	char *text = static_cast<char *>(kmalloc(count, GFP_KERNEL));
	u8 *frame = static_cast<u8 *>(kmalloc(max_frame, GFP_KERNEL));
	auto free_both = [&] {
		kfree(text);
		kfree(frame);
	};
	if (!text || !frame) {
		free_both();
		return -ENOMEM;
	}
	if (copy_from_user(text, ubuf, count)) {
		free_both();
		return -EFAULT;
	}
	const long len = tpair_parse_hex(text, count, frame, max_frame);
	kfree(text);
	text = nullptr;

	// The lock keeps the end registered until its frame is handed over.
	MutexGuard guard(tpair_debug_lock);
	struct tpair_debug *debug = tpair_debug_find_locked(file_inode(file)->i_private);
	if (!debug || !debug->dev) {
		free_both();
		return -ENODEV;
	}
	struct net_device *dev = debug->dev;
	if (len < ETH_HLEN || static_cast<unsigned long>(len) > ETH_HLEN + dev->mtu) {
		free_both();
		return -EINVAL;
	}
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(len), GFP_KERNEL);
	if (!skb) {
		free_both();
		return -ENOMEM;
	}
	memcpy(skb_put(skb, static_cast<unsigned int>(len)), frame, static_cast<size_t>(len));
	free_both();
	tpair_inject(skb, dev);
	return static_cast<ssize_t>(count);
}

static constinit const struct file_operations tpair_inject_fops = {
	.llseek = no_llseek,
	.write = tpair_inject_write,
	.open = simple_open,
};

// "RAW SYS", two decimal numbers of nanoseconds; SYS may be left out (0).
static ssize_t tpair_hwtstamp_write(struct file *file, const char __user *ubuf, size_t count, loff_t *)
{
	char text[48];
	if (count == 0 || count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, ubuf, count))
		return -EFAULT;
	text[count] = 0;
	char *end;
	const unsigned long long raw = simple_strtoull(text, &end, 10);
	unsigned long long sys = 0;
	if (end == text)
		return -EINVAL;
	while (*end == ' ')
		end++;
	if (*end && *end != '\n') {
		char *p = end;
		sys = simple_strtoull(p, &end, 10);
		if (end == p)
			return -EINVAL;
	}
	if (*end && *end != '\n')
		return -EINVAL;
	MutexGuard guard(tpair_debug_lock);
	struct tpair_debug *debug = tpair_debug_find_locked(file_inode(file)->i_private);
	if (!debug || !debug->dev)
		return -ENODEV;
	__atomic_store_n(&debug->rx_hwtstamp, static_cast<ktime_t>(raw), __ATOMIC_RELAXED);
	__atomic_store_n(&debug->rx_syststamp, static_cast<ktime_t>(sys), __ATOMIC_RELAXED);
	return static_cast<ssize_t>(count);
}

static constinit const struct file_operations tpair_hwtstamp_fops = {
	.llseek = no_llseek,
	.write = tpair_hwtstamp_write,
	.open = simple_open,
};

// Publishes the end's files under its current name. A name another
// namespace's end already shows gets no files (debugfs is one for all).
static void tpair_debug_add_locked(struct tpair_debug *debug, struct net_device *dev)
{
	lockdep_assert_held(&tpair_debug_lock);
	debug->dev = dev;
	if (!tpair_debug_root || debug->dir)
		return;
	struct dentry *dir = debugfs_create_dir(dev->name, tpair_debug_root);
	if (!dir)
		return;
	void *id = reinterpret_cast<void *>(debug->id);
	if (!debugfs_create_file("log", 0400, dir, id, &tpair_log_fops) ||
	    !debugfs_create_file("frames", 0400, dir, id, &tpair_frames_fops) ||
	    !debugfs_create_file("inject", 0200, dir, id, &tpair_inject_fops) ||
	    !debugfs_create_file("tx_queues", 0400, dir, id, &tpair_tx_queues_fops) ||
	    !debugfs_create_file("rx_hwtstamp", 0200, dir, id, &tpair_hwtstamp_fops)) {
		debugfs_remove_recursive(dir);
		return;
	}
	debug->dir = dir;
	list_add_tail(&debug->node, &tpair_debug_list);
}

static void tpair_debug_remove_locked(struct tpair_debug *debug)
{
	lockdep_assert_held(&tpair_debug_lock);
	debug->dev = nullptr;
	if (!debug->dir)
		return;
	list_del(&debug->node);
	debugfs_remove_recursive(debug->dir);
	debug->dir = nullptr;
}

// The files follow the end: made at registration, renamed with it, gone
// at unregistration. A move to another namespace unregisters and
// registers the end again in the notifiers' eyes, and the log stays.
static int tpair_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (dev->netdev_ops != &tpair_netdev_ops)
		return NOTIFY_DONE;
	struct tpair_debug *debug = tpair_of(dev)->debug;
	if (!debug)
		return NOTIFY_DONE;
	MutexGuard guard(tpair_debug_lock);
	switch (event) {
	case NETDEV_REGISTER:
		tpair_debug_add_locked(debug, dev);
		break;
	case NETDEV_CHANGENAME:
		tpair_debug_remove_locked(debug);
		tpair_debug_add_locked(debug, dev);
		break;
	case NETDEV_UNREGISTER:
		tpair_debug_remove_locked(debug);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static constinit struct notifier_block tpair_notifier = {
	.notifier_call = tpair_netdev_event,
};

static int tpair_init_dev(struct net_device *dev)
{
	struct tpair_ethtool *ethtool = tpair_ethtool_alloc();
	struct tpair_dcb *dcb = tpair_dcb_alloc();
	auto *debug = static_cast<struct tpair_debug *>(kzalloc(sizeof(struct tpair_debug), GFP_KERNEL));
	auto *tx_queue_frames = static_cast<unsigned long *>(kcalloc(dev->num_tx_queues, sizeof(unsigned long), GFP_KERNEL));
	if (!ethtool || !dcb || !debug || !tx_queue_frames) {
		tpair_ethtool_free(ethtool);
		tpair_dcb_free(dcb);
		kfree(debug);
		kfree(tx_queue_frames);
		return -ENOMEM;
	}
	tpair_of(dev)->tx_queue_frames = tx_queue_frames;
	tpair_of(dev)->ethtool = ethtool;
	tpair_of(dev)->dcb = dcb;
	kref_init(&debug->ref);
	INIT_LIST_HEAD(&debug->node);
	spin_lock_init(&debug->lock);
	{
		MutexGuard guard(tpair_debug_lock);
		debug->id = ++tpair_debug_next_id;
	}
	__atomic_store_n(&tpair_of(dev)->debug, debug, __ATOMIC_RELEASE);
	tpair_napi_init(dev);
	return 0;
}

// After unregistration (or a failed registration): no transmit runs on
// the end, but a peer's may still be logging into it, so the record is
// let go only after a grace period.
static void tpair_uninit_dev(struct net_device *dev)
{
	tpair_ethtool_free(tpair_of(dev)->ethtool);
	tpair_of(dev)->ethtool = nullptr;
	tpair_dcb_free(tpair_of(dev)->dcb);
	tpair_of(dev)->dcb = nullptr;
	struct tpair_debug *debug = __atomic_exchange_n(&tpair_of(dev)->debug, nullptr, __ATOMIC_ACQ_REL);
	if (!debug)
		return;
	// Down already: the context is disabled; free_netdev deletes it.
	tpair_napi_purge(dev);
	{
		MutexGuard guard(tpair_debug_lock);
		tpair_debug_remove_locked(debug);
	}
	synchronize_rcu();
	tpair_debug_put(debug);
	// The files are gone and no transmit runs: nobody counts or reads.
	kfree(tpair_of(dev)->tx_queue_frames);
	tpair_of(dev)->tx_queue_frames = nullptr;
}

static void tpair_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &tpair_netdev_ops;
	dev->destructor = free_netdev;
	dev->watchdog_timeo = HZ;
	dev->hw_features = TPAIR_FEATURES;
	dev->features |= TPAIR_VLAN_FILTERS;
	tpair_ethtool_setup(dev);
	tpair_dcb_setup(dev);
	eth_hw_addr_random(dev);
}

static constinit const struct nla_policy tpair_policy[TPAIR_INFO_MAX + 1] = {
	{},
	{NLA_STRING, IFNAMSIZ - 1}, // TPAIR_INFO_PEER
	{NLA_U8, 0},                // TPAIR_INFO_STALL
	{NLA_U32, 0},               // TPAIR_INFO_DROP_NTH
	{NLA_U32, 0},               // TPAIR_INFO_DUP_NTH
	{NLA_U32, 0},               // TPAIR_INFO_CORRUPT_NTH
	{NLA_U64, 0},               // TPAIR_INFO_FEATURES
	{NLA_U32, 0},               // TPAIR_INFO_NAPI_WEIGHT
	{NLA_U32, 0},               // TPAIR_INFO_LINK_TYPE
};

static void tpair_apply(struct net_device *dev, struct nlattr *data[])
{
	if (!data)
		return;
	struct tpair_priv *priv = tpair_of(dev);
	if (data[TPAIR_INFO_STALL]) {
		const bool stall = nla_get_u8(data[TPAIR_INFO_STALL]) != 0;
		__atomic_store_n(&priv->stalled, stall, __ATOMIC_RELAXED);
		if (!stall && netif_running(dev))
			tpair_queues_wake(dev);
	}
	if (data[TPAIR_INFO_DROP_NTH])
		priv->drop_nth = nla_get_u32(data[TPAIR_INFO_DROP_NTH]);
	if (data[TPAIR_INFO_DUP_NTH])
		priv->dup_nth = nla_get_u32(data[TPAIR_INFO_DUP_NTH]);
	if (data[TPAIR_INFO_CORRUPT_NTH])
		priv->corrupt_nth = nla_get_u32(data[TPAIR_INFO_CORRUPT_NTH]);
	if (data[TPAIR_INFO_NAPI_WEIGHT])
		tpair_napi_set_weight(dev, nla_get_u32(data[TPAIR_INFO_NAPI_WEIGHT]));
	if (data[TPAIR_INFO_FEATURES]) {
		const netdev_features_t asked = nla_get_u64(data[TPAIR_INFO_FEATURES]);
		dev->wanted_features = (dev->wanted_features & ~dev->hw_features) | (asked & dev->hw_features);
		netdev_update_features(dev);
	}
}

// A poll weight the softirq's budget can still bound.
constexpr u32 TPAIR_NAPI_WEIGHT_MAX = 65536;

static int tpair_validate(struct nlattr *tb[], struct nlattr *data[])
{
	if (data && data[TPAIR_INFO_NAPI_WEIGHT] && nla_get_u32(data[TPAIR_INFO_NAPI_WEIGHT]) > TPAIR_NAPI_WEIGHT_MAX)
		return -EINVAL;
	return eth_link_validate_address(tb);
}

extern struct rtnl_link_ops tpair_link_ops;

static int tpair_newlink(struct net *, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[])
{
	char peer_name[IFNAMSIZ] = "tpair%d";
	if (data && data[TPAIR_INFO_PEER])
		nla_strlcpy(peer_name, data[TPAIR_INFO_PEER], sizeof(peer_name));

	// The other end takes its name and the queue counts from the request;
	// the request's other settings (address, MTU) belong to the first end.
	struct nlattr *peer_tb[IFLA_MAX + 1] = {};
	peer_tb[IFLA_NUM_TX_QUEUES] = tb[IFLA_NUM_TX_QUEUES];
	peer_tb[IFLA_NUM_RX_QUEUES] = tb[IFLA_NUM_RX_QUEUES];
	struct net_device *peer = rtnl_create_link(dev_net(dev), peer_name, &tpair_link_ops, peer_tb);
	if (IS_ERR(peer))
		return static_cast<int>(PTR_ERR(peer));
	// Both ends take the link layer asked for, before either is registered.
	const u32 link_type = data && data[TPAIR_INFO_LINK_TYPE] ? nla_get_u32(data[TPAIR_INFO_LINK_TYPE]) : u32{ARPHRD_ETHER};
	int err = tpair_set_link_type(dev, link_type);
	if (!err)
		err = tpair_set_link_type(peer, link_type);
	if (err) {
		free_netdev(peer);
		return err;
	}
	err = register_netdevice(peer);
	if (err < 0) {
		free_netdev(peer);
		return err;
	}
	err = rtnl_configure_link(peer, nullptr);
	if (err >= 0)
		err = register_netdevice(dev);
	if (err < 0) {
		unregister_netdevice_queue(peer, nullptr);
		return err;
	}
	tpair_apply(dev, data);
	__atomic_store_n(&tpair_of(dev)->peer, peer, __ATOMIC_RELEASE);
	__atomic_store_n(&tpair_of(peer)->peer, dev, __ATOMIC_RELEASE);
	return 0;
}

static int tpair_changelink(struct net_device *dev, struct nlattr *[], struct nlattr *data[])
{
	tpair_apply(dev, data);
	return 0;
}

// Deleting either end deletes both.
static void tpair_dellink(struct net_device *dev, struct list_head *head)
{
	struct net_device *peer = tpair_of(dev)->peer;
	__atomic_store_n(&tpair_of(dev)->peer, nullptr, __ATOMIC_RELEASE);
	unregister_netdevice_queue(dev, head);
	if (peer) {
		__atomic_store_n(&tpair_of(peer)->peer, nullptr, __ATOMIC_RELEASE);
		unregister_netdevice_queue(peer, head);
	}
}

constinit struct rtnl_link_ops tpair_link_ops = {
	.list = {},
	.kind = "tpair",
	.priv_size = sizeof(struct tpair_priv),
	.setup = tpair_setup,
	.maxtype = TPAIR_INFO_MAX,
	.policy = tpair_policy,
	.validate = tpair_validate,
	.newlink = tpair_newlink,
	.changelink = tpair_changelink,
	.dellink = tpair_dellink,
};

extern "C" unsigned int tpair_read_log(struct net_device *dev, struct tpair_log_entry *out, unsigned int max)
{
	if (dev->netdev_ops != &tpair_netdev_ops)
		return 0;
	RcuReadGuard rcu;
	struct tpair_debug *debug = __atomic_load_n(&tpair_of(dev)->debug, __ATOMIC_ACQUIRE);
	return debug ? tpair_copy_log(debug, out, max) : 0;
}

extern "C" unsigned long tpair_tx_queue_frames(struct net_device *dev, unsigned int queue)
{
	if (dev->netdev_ops != &tpair_netdev_ops || queue >= dev->num_tx_queues)
		return 0;
	const unsigned long *frames = tpair_of(dev)->tx_queue_frames;
	return frames ? __atomic_load_n(&frames[queue], __ATOMIC_RELAXED) : 0;
}

extern "C" unsigned long tpair_netpoll_polls(struct net_device *dev)
{
	if (dev->netdev_ops != &tpair_netdev_ops)
		return 0;
	return __atomic_load_n(&tpair_of(dev)->polled, __ATOMIC_RELAXED);
}

extern "C" bool tpair_shows_debugfs_files(struct net_device *dev)
{
	if (dev->netdev_ops != &tpair_netdev_ops)
		return false;
	MutexGuard guard(tpair_debug_lock);
	const struct tpair_debug *debug = tpair_of(dev)->debug;
	return debug && debug->dir;
}

static int __init tpair_init(void)
{
	tpair_debug_root = debugfs_create_dir("tpair", nullptr);
	const int err = register_netdevice_notifier(&tpair_notifier);
	if (err)
		return err;
	return rtnl_link_register(&tpair_link_ops);
}
device_initcall(tpair_init);
