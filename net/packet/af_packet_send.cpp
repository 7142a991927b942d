// Sending from packet sockets: single frames copied from the caller (with
// an optional segmentation and checksum header in front), batches of frames
// taken from the transmit ring without copying their payload, and the old
// packet type's sends by device name. Frames leave through the socket's
// transmit function: the device layer's queued transmit, or the direct
// transmit here that hands them straight to the driver.
#include <varno/bottom_half.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/etherdevice.h>
#include <varno/flow_keys.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/net.h>
#include <varno/netdev_xmit.h>
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/smp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/socket.h>

#include "internal.h"

namespace {

// Room for one VLAN tag above the MTU.
constexpr unsigned int VLAN_HLEN = 4;
// The EtherType of a frame carrying a VLAN tag, at offset 12 of its
// link-layer header.
constexpr u16 ETH_P_8021Q_TAG = 0x8100;

// No device of this system sends without a frame check sequence: the
// devices' private flags have no bit that offers it.
constexpr bool dev_sends_without_fcs(const struct net_device *) { return false; }

// Where a raw or datagram send goes: the device, referenced for the one
// send and released when the record goes, the protocol and, with an
// address, the link-layer destination.
struct Destination {
	struct net_device *dev = nullptr;
	u16 proto = 0;
	const unsigned char *addr = nullptr;

	Destination() = default;
	~Destination()
	{
		if (dev)
			dev_put(dev);
	}
	Destination(const Destination &) = delete;
	Destination &operator=(const Destination &) = delete;
};

int packet_destination(struct packet_sock *po, const struct msghdr *msg, Destination *d)
{
	if (!msg->msg_name) {
		RcuReadGuard rcu;
		struct net_device *dev = READ_ONCE(po->cached_dev);
		if (dev)
			dev_hold(dev);
		d->dev = dev;
		d->proto = po->num;
	} else {
		const auto *saddr = static_cast<const struct sockaddr_ll *>(msg->msg_name);
		if (msg->msg_namelen < static_cast<int>(sizeof(struct sockaddr_ll)) ||
		    msg->msg_namelen < static_cast<int>(saddr->sll_halen + __builtin_offsetof(struct sockaddr_ll, sll_addr)))
			return -EINVAL;
		d->proto = saddr->sll_protocol;
		d->addr = saddr->sll_addr;
		d->dev = dev_get_by_index(sock_net(&po->sk), saddr->sll_ifindex);
	}
	if (!d->dev)
		return -ENXIO;
	if (!(d->dev->flags & IFF_UP))
		return -ENETDOWN;
	return 0;
}

// Whether a frame longer than the MTU allows carries a VLAN tag.
bool frame_is_vlan_tagged(const struct sk_buff *skb)
{
	const unsigned char *mac = skb_mac_header(skb);
	return ((mac[12] << 8) | mac[13]) == ETH_P_8021Q_TAG;
}

// Without direct transmit, the transport header as the flow dissector
// finds it, else at the network header.
void packet_locate_transport(struct sk_buff *skb, int reserve)
{
	struct flow_keys keys;
	if (skb_flow_dissect(skb, &keys))
		skb_set_transport_header(skb, keys.thoff);
	else
		skb_set_transport_header(skb, reserve);
}

u16 packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	u16 queue;
	if (ops->ndo_select_queue) {
		queue = ops->ndo_select_queue(dev, skb, nullptr, __packet_pick_tx_queue);
		if (queue >= dev->real_num_tx_queues) {
			if (net_ratelimit())
				pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, queue,
					dev->real_num_tx_queues);
			queue = 0;
		}
	} else {
		queue = __packet_pick_tx_queue(dev, skb);
	}
	return queue;
}

// A positive transmit result as the caller sees it: congestion is success.
int packet_xmit_result(int result)
{
	if (result <= 0)
		return 0;
	return result == NET_XMIT_CN ? 0 : -ENOBUFS;
}

// ---- the copying send ----

// The segmentation and checksum header the caller put in front of its data.
struct VnetRequest {
	struct virtio_net_hdr hdr = {};
	unsigned int gso_type = 0; // SKB_GSO_* bits, 0 without segmentation
};

int packet_read_vnet_hdr(struct msghdr *msg, size_t *len, VnetRequest *v)
{
	if (*len < sizeof(v->hdr))
		return -EINVAL;
	*len -= sizeof(v->hdr);
	if (memcpy_fromiovec(reinterpret_cast<unsigned char *>(&v->hdr), msg->msg_iov, sizeof(v->hdr)))
		return -EFAULT;
	struct virtio_net_hdr &h = v->hdr;
	if ((h.flags & vnet_hdr::needs_csum) && h.csum_start + h.csum_offset + 2 > h.hdr_len)
		h.hdr_len = static_cast<u16>(h.csum_start + h.csum_offset + 2);
	if (h.hdr_len > *len)
		return -EINVAL;
	if (h.gso_type != vnet_hdr::gso_none) {
		switch (h.gso_type & ~vnet_hdr::gso_ecn) {
		case vnet_hdr::gso_tcpv4:
			v->gso_type = SKB_GSO_TCPV4;
			break;
		case vnet_hdr::gso_tcpv6:
			v->gso_type = SKB_GSO_TCPV6;
			break;
		case vnet_hdr::gso_udp:
			v->gso_type = SKB_GSO_UDP;
			break;
		default:
			return -EINVAL;
		}
		if (h.gso_type & vnet_hdr::gso_ecn)
			v->gso_type |= SKB_GSO_TCP_ECN;
		if (!h.gso_size)
			return -EINVAL;
	}
	return 0;
}

// A send buffer with head room and tail room: all linear, or with a
// segmentation header only its first linear bytes, the rest in pages.
struct sk_buff *packet_alloc_skb(struct sock *sk, size_t prepad, size_t reserve, size_t len, size_t linear,
				 int noblock, int *err)
{
	if (prepad + len < PAGE_SIZE || !linear)
		linear = len;
	struct sk_buff *skb = sock_alloc_send_pskb(sk, prepad + linear, len - linear, noblock, err, 0);
	if (!skb)
		return nullptr;
	skb_reserve(skb, static_cast<unsigned int>(reserve));
	skb_put(skb, static_cast<unsigned int>(linear));
	skb->data_len = static_cast<unsigned int>(len - linear);
	skb->len += static_cast<unsigned int>(len - linear);
	return skb;
}

int packet_snd(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	Destination d;
	const int derr = packet_destination(po, msg, &d);
	if (derr)
		return derr;
	struct net_device *dev = d.dev;
	const int reserve = sock->type == SOCK_RAW ? dev->hard_header_len : 0;

	VnetRequest vnet;
	size_t vnet_len = 0;
	if (po->has_vnet_hdr) {
		if (const int err = packet_read_vnet_hdr(msg, &len, &vnet))
			return err;
		vnet_len = sizeof(vnet.hdr);
	}
	unsigned int extra_len = 0;
	if (sock_flag(sk, SOCK_NOFCS)) {
		if (!dev_sends_without_fcs(dev))
			return -EPROTONOSUPPORT;
		extra_len = 4;
	}
	if (!vnet.gso_type && len > dev->mtu + reserve + VLAN_HLEN + extra_len)
		return -EMSGSIZE;

	int err = 0;
	struct sk_buff *skb = packet_alloc_skb(sk, ll_reserved_space(dev) + dev->needed_tailroom, ll_reserved_space(dev),
					       len, vnet.hdr.hdr_len, msg->msg_flags & MSG_NOWAIT, &err);
	if (!skb)
		return err;
	struct SkbOwner {
		struct sk_buff *skb;
		~SkbOwner()
		{
			if (skb)
				kfree_skb(skb);
		}
	} owner{skb};

	skb_set_network_header(skb, reserve);
	int offset = 0;
	if (sock->type == SOCK_DGRAM) {
		// The link-layer header goes in front of the data, into the
		// reserved head room.
		offset = dev_hard_header(skb, dev, ntohs(d.proto), d.addr, nullptr, static_cast<unsigned int>(len));
		if (offset < 0)
			return -EINVAL;
	}
	skb_reset_mac_header(skb);
	if (skb_copy_datagram_from_iovec(skb, offset, msg->msg_iov, 0, static_cast<int>(len)))
		return -EFAULT;
	sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);

	if (!vnet.gso_type && len > dev->mtu + reserve + extra_len && !frame_is_vlan_tagged(skb))
		return -EMSGSIZE;

	skb->protocol = d.proto;
	skb->dev = dev;
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb->queue_mapping = packet_pick_tx_queue(dev, skb);

	if (po->has_vnet_hdr) {
		if ((vnet.hdr.flags & vnet_hdr::needs_csum) &&
		    !skb_partial_csum_set(skb, vnet.hdr.csum_start, vnet.hdr.csum_offset))
			return -EINVAL;
		skb_shinfo(skb)->gso_size = vnet.hdr.gso_size;
		skb_shinfo(skb)->gso_type = vnet.gso_type;
		if (vnet.gso_type) {
			skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
			skb_shinfo(skb)->gso_segs = 0;
		}
	}
	if (po->xmit != packet_direct_xmit)
		packet_locate_transport(skb, reserve);
	if (extra_len)
		skb->no_fcs = 1;

	owner.skb = nullptr; // the transmit function owns it now
	if (const int e = packet_xmit_result(po->xmit(skb)))
		return e;
	return static_cast<int>(len + vnet_len);
}

// ---- the ring send ----

// The frame a buffer carries, for its destructor.
void *frame_of(const struct sk_buff *skb) { return skb_shinfo(skb)->destructor_arg; }

} // namespace

extern "C" void tpacket_destruct_skb(struct sk_buff *skb)
{
	struct packet_sock *po = pkt_sk(skb->sk);
	if (po->tx_ring.pg_vec) {
		void *ph = frame_of(skb);
		packet_dec_pending(&po->tx_ring);
		struct timespec ts;
		const u32 ts_status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp);
		if (ts_status) {
			if (po->tp_version == TPACKET_V1) {
				static_cast<struct tpacket_hdr *>(ph)->tp_sec = static_cast<u32>(ts.tv_sec);
				static_cast<struct tpacket_hdr *>(ph)->tp_usec = static_cast<u32>(ts.tv_nsec / 1000);
			} else {
				static_cast<struct tpacket2_hdr *>(ph)->tp_sec = static_cast<u32>(ts.tv_sec);
				static_cast<struct tpacket2_hdr *>(ph)->tp_nsec = static_cast<u32>(ts.tv_nsec);
			}
		}
		__packet_set_status(po, ph, static_cast<int>(TP_STATUS_AVAILABLE | ts_status));
	}
	sock_wfree(skb);
}

namespace {

u32 frame_tp_len(const struct packet_sock *po, const void *ph)
{
	return po->tp_version == TPACKET_V2 ? static_cast<const struct tpacket2_hdr *>(ph)->tp_len
					    : static_cast<const struct tpacket_hdr *>(ph)->tp_len;
}

u32 frame_data_offset(const struct packet_sock *po, const void *ph)
{
	const bool dgram = po->sk.sk_type == SOCK_DGRAM;
	if (po->tp_version == TPACKET_V2) {
		const auto *h = static_cast<const struct tpacket2_hdr *>(ph);
		return dgram ? h->tp_net : h->tp_mac;
	}
	const auto *h = static_cast<const struct tpacket_hdr *>(ph);
	return dgram ? h->tp_net : h->tp_mac;
}

// Builds the buffer of one ring frame: the headers copied, the rest of
// the payload attached as fragments of the ring's own pages. tp_len or a
// negative error.
int tpacket_fill_skb(struct packet_sock *po, struct sk_buff *skb, void *frame, struct net_device *dev, int size_max,
		     const Destination &d, int hlen)
{
	struct sock *sk = &po->sk;
	skb->protocol = d.proto;
	skb->dev = dev;
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
	skb_shinfo(skb)->destructor_arg = frame;

	const int tp_len = static_cast<int>(frame_tp_len(po, frame));
	if (tp_len > size_max) {
		pr_err("packet size is too long (%d > %d)\n", tp_len, size_max);
		return -EMSGSIZE;
	}
	skb_reserve(skb, static_cast<unsigned int>(hlen));
	skb_reset_network_header(skb);

	const unsigned int base = po->tp_hdrlen - sizeof(struct sockaddr_ll);
	unsigned int off = base;
	if (po->tp_tx_has_off) {
		off = frame_data_offset(po, frame);
		if (off < base || off > po->tx_ring.frame_size - static_cast<unsigned int>(tp_len))
			return -EINVAL;
	}
	char *data = static_cast<char *>(frame) + off;
	int to_write = tp_len;

	if (sk->sk_type == SOCK_DGRAM) {
		if (dev_hard_header(skb, dev, ntohs(d.proto), d.addr, nullptr, static_cast<unsigned int>(tp_len)) < 0)
			return -EINVAL;
	} else if (dev->hard_header_len) {
		if (tp_len <= dev->hard_header_len) {
			pr_err("packet size is too short (%d < %d)\n", tp_len, dev->hard_header_len);
			return -EINVAL;
		}
		skb_push(skb, dev->hard_header_len);
		memcpy(skb->data, data, dev->hard_header_len);
		data += dev->hard_header_len;
		to_write -= dev->hard_header_len;
	}
	skb_reset_mac_header(skb);

	unsigned int offset = static_cast<unsigned int>(offset_in_page(data));
	unsigned int len = static_cast<unsigned int>(to_write) < PAGE_SIZE - offset ? static_cast<unsigned int>(to_write)
										      : PAGE_SIZE - offset;
	skb->data_len = static_cast<unsigned int>(to_write);
	skb->len += static_cast<unsigned int>(to_write);
	skb->truesize += static_cast<unsigned int>(to_write);
	atomic_add(to_write, &sk->sk_wmem_alloc);
	while (to_write) {
		const unsigned int nr_frags = skb_shinfo(skb)->nr_frags;
		if (nr_frags >= MAX_SKB_FRAGS) {
			pr_err("Packet exceed the number of skb frags(%lu)\n", static_cast<unsigned long>(MAX_SKB_FRAGS));
			return -EFAULT;
		}
		struct page *page = pgv_to_page(data);
		data += len;
		get_page(page);
		skb_fill_page_desc(skb, static_cast<int>(nr_frags), page, static_cast<int>(offset), static_cast<int>(len));
		to_write -= static_cast<int>(len);
		offset = 0;
		len = static_cast<unsigned int>(to_write) < PAGE_SIZE ? static_cast<unsigned int>(to_write) : PAGE_SIZE;
	}
	if (po->xmit != packet_direct_xmit)
		packet_locate_transport(skb, 0);
	return tp_len;
}

int tpacket_snd(struct packet_sock *po, struct msghdr *msg)
{
	struct sock *sk = &po->sk;
	MutexGuard guard(po->pg_vec_lock);
	Destination d;
	const int derr = packet_destination(po, msg, &d);
	if (derr)
		return derr;
	struct net_device *dev = d.dev;

	int size_max = static_cast<int>(po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(struct sockaddr_ll)));
	if (size_max > static_cast<int>(dev->mtu + dev->hard_header_len + VLAN_HLEN))
		size_max = static_cast<int>(dev->mtu + dev->hard_header_len + VLAN_HLEN);
	const bool need_wait = !(msg->msg_flags & MSG_NOWAIT);
	int total = 0;

	for (;;) {
		void *ph = packet_lookup_frame(po, &po->tx_ring, po->tx_ring.head, TP_STATUS_SEND_REQUEST);
		if (!ph) {
			if (need_wait && need_resched())
				schedule();
			if (need_wait && packet_read_pending(&po->tx_ring))
				continue;
			break;
		}
		const int hlen = static_cast<int>(ll_reserved_space(dev));
		const int tlen = dev->needed_tailroom;
		int err = 0;
		struct sk_buff *skb = sock_alloc_send_skb(sk, static_cast<unsigned long>(hlen + tlen) + sizeof(struct sockaddr_ll),
							  !need_wait, &err);
		if (!skb)
			return err;
		int tp_len = tpacket_fill_skb(po, skb, ph, dev, size_max, d, hlen);
		if (tp_len > static_cast<int>(dev->mtu + dev->hard_header_len) && !frame_is_vlan_tagged(skb))
			tp_len = -EMSGSIZE;
		if (tp_len < 0) {
			kfree_skb(skb);
			if (po->tp_loss) {
				__packet_set_status(po, ph, TP_STATUS_AVAILABLE);
				packet_increment_head(&po->tx_ring);
				continue;
			}
			__packet_set_status(po, ph, TP_STATUS_WRONG_FORMAT);
			return tp_len;
		}
		skb->queue_mapping = packet_pick_tx_queue(dev, skb);
		skb->destructor = tpacket_destruct_skb;
		__packet_set_status(po, ph, TP_STATUS_SENDING);
		packet_inc_pending(&po->tx_ring);
		const int result = po->xmit(skb);
		if (result > 0 && packet_xmit_result(result)) {
			if (__packet_get_status(po, ph) == static_cast<int>(TP_STATUS_AVAILABLE))
				__packet_set_status(po, ph, TP_STATUS_SEND_REQUEST);
			return -ENOBUFS;
		}
		packet_increment_head(&po->tx_ring);
		total += tp_len;
	}
	return total;
}

} // namespace

// ---- queue choice and direct transmit ----

extern "C" u16 __packet_pick_tx_queue(struct net_device *dev, struct sk_buff *)
{
	return static_cast<u16>(static_cast<u16>(raw_smp_processor_id()) % dev->real_num_tx_queues);
}

extern "C" int packet_direct_xmit(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	auto drop = [&] {
		atomic_long_inc(&dev->tx_dropped);
		kfree_skb(skb);
		return NET_XMIT_DROP;
	};
	if (!netif_running(dev) || !netif_carrier_ok(dev))
		return drop();
	if (skb_needs_linearize(skb, netif_skb_features(skb)) && skb_linearize(skb))
		return drop();

	struct netdev_queue *txq = netdev_get_tx_queue(dev, skb->queue_mapping);
	int ret = NETDEV_TX_BUSY;
	{
		BottomHalvesOff bh;
		TxqLock lock(txq, smp_processor_id(), !(dev->features & NETIF_F_LLTX));
		if (!netif_xmit_frozen_or_stopped(txq)) {
			ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
			if (ret == NETDEV_TX_OK)
				txq_trans_update(txq);
		}
	}
	// 15 and above (busy, locked) mean the driver did not take it.
	if (ret >= NET_XMIT_MASK)
		kfree_skb(skb);
	return ret;
}

// ---- the entry points ----

extern "C" int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct packet_sock *po = pkt_sk(sock->sk);
	if (po->tx_ring.pg_vec)
		return tpacket_snd(po, msg);
	return packet_snd(sock, msg, len);
}

extern "C" int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	const auto *saddr = static_cast<const struct sockaddr_pkt *>(msg->msg_name);
	if (!saddr)
		return -ENOTCONN;
	if (msg->msg_namelen < static_cast<int>(sizeof(struct sockaddr)))
		return -EINVAL;
	const u16 proto = msg->msg_namelen == sizeof(struct sockaddr_pkt) ? saddr->spkt_protocol : 0;
	char name[sizeof(saddr->spkt_device)];
	memcpy(name, saddr->spkt_device, sizeof(name));
	name[sizeof(name) - 1] = '\0';

	struct sk_buff *skb = nullptr;
	struct SkbOwner {
		struct sk_buff **skb;
		~SkbOwner()
		{
			if (*skb)
				kfree_skb(*skb);
		}
	} owner{&skb};

	for (;;) {
		rcu_read_lock();
		struct net_device *dev = dev_get_by_name_rcu(sock_net(sk), name);
		auto fail = [&](int err) {
			rcu_read_unlock();
			return err;
		};
		if (!dev)
			return fail(-ENODEV);
		if (!(dev->flags & IFF_UP))
			return fail(-ENETDOWN);
		unsigned int extra_len = 0;
		if (sock_flag(sk, SOCK_NOFCS)) {
			if (!dev_sends_without_fcs(dev))
				return fail(-EPROTONOSUPPORT);
			extra_len = 4;
		}
		if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN + extra_len)
			return fail(-EMSGSIZE);

		if (!skb) {
			// The buffer is made outside RCU (it may sleep); the
			// device is looked up again, as it may have changed.
			const unsigned int reserved = ll_reserved_space(dev);
			const unsigned int tlen = dev->needed_tailroom;
			const unsigned int hhlen = dev->header_ops ? dev->hard_header_len : 0;
			rcu_read_unlock();
			skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
			if (!skb)
				return -ENOBUFS;
			skb_reserve(skb, reserved);
			skb_reset_network_header(skb);
			if (hhlen) {
				skb->data -= hhlen;
				skb->tail -= hhlen;
				if (len < hhlen)
					skb_reset_network_header(skb);
			}
			skb_put(skb, static_cast<unsigned int>(len));
			if (skb_copy_datagram_from_iovec(skb, 0, msg->msg_iov, 0, static_cast<int>(len)))
				return -EFAULT;
			continue;
		}

		if (len > dev->mtu + dev->hard_header_len + extra_len) {
			skb_reset_mac_header(skb);
			if (!frame_is_vlan_tagged(skb))
				return fail(-EMSGSIZE);
		}
		skb->protocol = proto;
		skb->dev = dev;
		skb->priority = sk->sk_priority;
		skb->mark = sk->sk_mark;
		sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
		if (extra_len)
			skb->no_fcs = 1;
		packet_locate_transport(skb, 0);
		struct sk_buff *sent = skb;
		skb = nullptr;
		dev_queue_xmit(sent);
		rcu_read_unlock();
		return static_cast<int>(len);
	}
}
