// Packet sockets (family 17): a privileged program receives and sends
// whole link-layer frames. A socket registers a receive handler for one
// link-layer protocol (or all of them) on one device or on all devices;
// each frame handed to it is filtered, cut to the snapshot length, given
// its link-level source address and queued. Raw sockets see frames from
// their link-layer header, datagram sockets from their network header; the
// old packet type sees raw frames with only the device's name as address.
//
// This file: the socket record, creation and release, binding and the
// receive handler's registration, device events, the queued receive path,
// reading, addresses, ioctls and /proc/net/packet. Rings, sending, fanout
// groups and the options live beside it.
//
// Lock order: the socket lock, then bind_lock; the namespace's
// sklist_lock is taken alone. Receive handlers take only the receive
// queue's lock.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/fs.h>
#include <varno/inet_sock.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/proc_net_file.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/scm.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/user_namespace.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/sockios.h>

#include "internal.h"

namespace {

constinit int packet_net_id;

struct proto packet_proto = {
	.name = "PACKET",
	.obj_size = sizeof(struct packet_sock),
};

extern "C" const struct proto_ops packet_ops;
extern "C" const struct proto_ops packet_ops_spkt;

} // namespace

struct packet_net *packet_pernet(struct net *net)
{
	return static_cast<struct packet_net *>(net_generic(net, packet_net_id));
}

// ---- starting and stopping reception ----

extern "C" void register_prot_hook(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	if (po->running)
		return;
	if (po->fanout)
		__fanout_link(sk, po);
	else
		dev_add_pack(&po->prot_hook);
	sock_hold(sk);
	po->running = 1;
}

// With sync, bind_lock is dropped while the handlers that may still run
// finish, and taken back.
extern "C" void __unregister_prot_hook(struct sock *sk, bool sync)
{
	struct packet_sock *po = pkt_sk(sk);
	po->running = 0;
	if (po->fanout)
		__fanout_unlink(sk, po);
	else
		__dev_remove_pack(&po->prot_hook);
	__sock_put(sk);
	if (sync) {
		SpinUnlockScope unlocked(po->bind_lock);
		synchronize_net();
	}
}

namespace {

void unregister_prot_hook(struct sock *sk, bool sync)
{
	if (pkt_sk(sk)->running)
		__unregister_prot_hook(sk, sync);
}

void packet_report_netdown(struct sock *sk)
{
	sk->sk_err = ENETDOWN;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
}

} // namespace

// ---- the receive steps both paths take ----

// Step 2 of both receive paths: where the frame the socket sees starts.
// The link-layer header goes back in front for raw sockets; outgoing frames
// lose it for datagram sockets (incoming ones start past it already).
void packet_adjust_start(struct sk_buff *skb, const struct sock *sk, const struct net_device *dev)
{
	if (!dev->header_ops)
		return;
	if (sk->sk_type != SOCK_DGRAM)
		skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));
	else if (skb->pkt_type == PACKET_OUTGOING)
		skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
}

bool packet_frame_is_ours(const struct sk_buff *skb, const struct sock *sk, const struct net_device *dev)
{
	return skb->pkt_type != PACKET_LOOPBACK && net_eq(dev_net(dev), sock_net(sk));
}

unsigned int packet_run_filter(const struct sk_buff *skb, const struct sock *sk, unsigned int res)
{
	RcuReadGuard rcu;
	const struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	if (filter)
		res = SK_RUN_FILTER(filter, skb);
	return res;
}

void packet_fill_sll(struct sockaddr_ll *sll, const struct sk_buff *skb, const struct net_device *dev,
		     const struct packet_sock *po, const struct net_device *orig_dev)
{
	sll->sll_family = AF_PACKET;
	sll->sll_hatype = dev->type;
	sll->sll_protocol = skb->protocol;
	sll->sll_pkttype = skb->pkt_type;
	sll->sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;
	sll->sll_halen = static_cast<u8>(dev_parse_header(skb, sll->sll_addr));
}

bool packet_rcv_take(struct sk_buff *skb, struct net_device *dev, const struct sock *sk,
		     struct packet_caller_view *view, unsigned int *snaplen)
{
	if (!packet_frame_is_ours(skb, sk, dev)) {
		consume_skb(skb);
		return false;
	}
	skb->dev = dev;
	*view = {skb, skb->data, skb->len, skb_shared(skb)};
	packet_adjust_start(skb, sk, dev);
	const unsigned int res = packet_run_filter(skb, sk, skb->len);
	if (!res) {
		view->restore();
		consume_skb(skb);
		return false;
	}
	*snaplen = res < skb->len ? res : skb->len;
	return true;
}

// The queued receive of sockets without a receive ring.
extern "C" int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			  struct net_device *orig_dev)
{
	auto *sk = static_cast<struct sock *>(pt->af_packet_priv);
	struct packet_sock *po = pkt_sk(sk);
	struct packet_caller_view view;
	unsigned int snaplen;
	if (!packet_rcv_take(skb, dev, sk, &view, &snaplen))
		return 0;

	auto drop = [&](struct sk_buff *victim) {
		{
			SpinLockGuard guard(sk->sk_receive_queue.lock);
			po->stats.stats1.tp_drops++;
			atomic_inc(&sk->sk_drops);
		}
		if (victim == view.skb)
			view.restore();
		consume_skb(victim);
		return 0;
	};

	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
		return drop(skb);
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			return drop(skb);
		view.restore();
		consume_skb(skb);
		skb = nskb;
	}

	struct packet_skb_cb *cb = PACKET_SKB_CB(skb);
	static_assert(sizeof(cb->sa.ll) <= sizeof(skb->cb) - sizeof(cb->origlen));
	packet_fill_sll(&cb->sa.ll, skb, dev, po, orig_dev);
	cb->origlen = skb->len;
	if (pskb_trim(skb, snaplen))
		return drop(skb);

	skb_set_owner_r(skb, sk);
	skb->dev = nullptr;
	skb_dst_drop(skb);
	nf_reset(skb);
	{
		SpinLockGuard guard(sk->sk_receive_queue.lock);
		po->stats.stats1.tp_packets++;
		skb->dropcount = static_cast<u32>(atomic_read(&sk->sk_drops));
		__skb_queue_tail(&sk->sk_receive_queue, skb);
	}
	sk->sk_data_ready(sk);
	return 0;
}

namespace {

// The old packet type's receive: raw frames, the device named in the
// address.
int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *)
{
	auto *sk = static_cast<struct sock *>(pt->af_packet_priv);
	if (!packet_frame_is_ours(skb, sk, dev)) {
		kfree_skb(skb);
		return 0;
	}
	skb = skb_make_private(skb);
	if (!skb)
		return 0;
	skb_dst_drop(skb);
	nf_reset(skb);
	skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));

	struct sockaddr_pkt *spkt = &PACKET_SKB_CB(skb)->sa.pkt;
	spkt->spkt_family = dev->type;
	memset(spkt->spkt_device, 0, sizeof(spkt->spkt_device));
	strlcpy(reinterpret_cast<char *>(spkt->spkt_device), dev->name, sizeof(spkt->spkt_device));
	spkt->spkt_protocol = skb->protocol;
	if (sock_queue_rcv_skb(sk, skb) != 0)
		kfree_skb(skb);
	return 0;
}

// ---- creation and release ----

void packet_sock_destruct(struct sock *sk)
{
	skb_queue_purge(&sk->sk_error_queue);
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc) > 1);
	if (!sock_flag(sk, SOCK_DEAD))
		pr_err("Attempt to release alive packet socket: %p\n", sk);
}

int packet_create(struct net *net, struct socket *sock, int protocol, int)
{
	if (!ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;

	struct sock *sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto);
	if (!sk)
		return -ENOBUFS;
	sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
	sock_init_data(sock, sk);
	struct packet_sock *po = pkt_sk(sk);
	sk->sk_family = AF_PACKET;
	po->num = static_cast<u16>(protocol);
	po->xmit = dev_queue_xmit;
	po->cached_dev = nullptr;
	po->tx_ring.pending_refcnt = alloc_percpu(unsigned int);
	if (!po->tx_ring.pending_refcnt) {
		sk_free(sk);
		sock->sk = nullptr;
		return -ENOBUFS;
	}
	po->rx_ring.pending_refcnt = nullptr;

	sk->sk_destruct = packet_sock_destruct;
	spin_lock_init(&po->bind_lock);
	mutex_init(&po->pg_vec_lock);
	po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
	po->prot_hook.af_packet_priv = sk;
	if (protocol) {
		po->prot_hook.type = static_cast<u16>(protocol);
		SpinLockGuard guard(po->bind_lock);
		register_prot_hook(sk);
	}

	struct packet_net *pn = packet_pernet(net);
	{
		MutexGuard guard(pn->sklist_lock);
		sock_hold(sk);
		hlist_add_head_rcu(&sk->skc_node, &pn->sklist);
	}
	{
		BottomHalvesOff bh;
		sock_prot_inuse_add(net, &packet_proto, 1);
	}
	return 0;
}

int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	struct net *net = sock_net(sk);
	struct packet_sock *po = pkt_sk(sk);

	{
		MutexGuard guard(packet_pernet(net)->sklist_lock);
		hlist_del_init_rcu(&sk->skc_node);
		__sock_put(sk);
	}
	{
		BottomHalvesOff bh;
		sock_prot_inuse_add(net, &packet_proto, -1);
	}
	{
		SpinLockGuard guard(po->bind_lock);
		unregister_prot_hook(sk, false);
		po->cached_dev = nullptr;
		if (po->prot_hook.dev) {
			dev_put(po->prot_hook.dev);
			po->prot_hook.dev = nullptr;
		}
	}

	packet_flush_mclist(sk);
	if (po->rx_ring.pg_vec) {
		struct tpacket_req3 req = {};
		packet_set_ring(sk, &req, 1, 0);
	}
	if (po->tx_ring.pg_vec) {
		struct tpacket_req3 req = {};
		packet_set_ring(sk, &req, 1, 1);
	}
	fanout_release(sk);

	synchronize_net();
	sock_orphan(sk);
	sock->sk = nullptr;
	skb_queue_purge(&sk->sk_receive_queue);
	free_percpu(po->tx_ring.pending_refcnt);
	po->tx_ring.pending_refcnt = nullptr;
	sock_put(sk);
	return 0;
}

// ---- binding ----

// dev's reference moves to the socket (or is dropped when nothing
// changes).
int packet_do_bind(struct sock *sk, struct net_device *dev, u16 protocol)
{
	struct packet_sock *po = pkt_sk(sk);
	SockLockGuard sock_guard(sk);
	SpinLockGuard guard(po->bind_lock);
	if (protocol == po->num && dev == po->prot_hook.dev) {
		if (dev)
			dev_put(dev);
		return 0;
	}
	unregister_prot_hook(sk, true);
	po->num = protocol;
	po->prot_hook.type = protocol;
	if (po->prot_hook.dev)
		dev_put(po->prot_hook.dev);
	po->prot_hook.dev = dev;
	po->ifindex = dev ? dev->ifindex : 0;
	WRITE_ONCE(po->cached_dev, dev);
	if (!protocol)
		return 0;
	if (!dev || (dev->flags & IFF_UP))
		register_prot_hook(sk);
	else
		packet_report_netdown(sk);
	return 0;
}

int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	if (addr_len != sizeof(struct sockaddr))
		return -EINVAL;
	char name[15];
	memcpy(name, uaddr->sa_data, 14);
	name[14] = '\0';
	struct net_device *dev = dev_get_by_name(sock_net(sk), name);
	if (!dev)
		return -ENODEV;
	if (pkt_sk(sk)->fanout) {
		dev_put(dev);
		return -EINVAL;
	}
	return packet_do_bind(sk, dev, pkt_sk(sk)->num);
}

int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	const auto *sll = reinterpret_cast<const struct sockaddr_ll *>(uaddr);
	if (addr_len < static_cast<int>(sizeof(struct sockaddr_ll)) || sll->sll_family != AF_PACKET)
		return -EINVAL;
	struct net_device *dev = nullptr;
	if (sll->sll_ifindex) {
		dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
		if (!dev)
			return -ENODEV;
	}
	if (pkt_sk(sk)->fanout) {
		if (dev)
			dev_put(dev);
		return -EINVAL;
	}
	return packet_do_bind(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->num);
}

// ---- device events ----

int packet_notifier(struct notifier_block *, unsigned long msg, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	RcuReadGuard rcu;
	struct sock *sk;
	hlist_for_each_entry_rcu(sk, &packet_pernet(net)->sklist, skc_node) {
		struct packet_sock *po = pkt_sk(sk);
		switch (msg) {
		case NETDEV_UNREGISTER:
			for (struct packet_mclist *ml = po->mclist; ml; ml = ml->next) {
				if (ml->ifindex == dev->ifindex)
					packet_dev_mclist(dev, ml, -1);
			}
			[[fallthrough]];
		case NETDEV_DOWN:
			if (dev->ifindex == po->ifindex) {
				SpinLockGuard guard(po->bind_lock);
				if (po->running) {
					__unregister_prot_hook(sk, false);
					packet_report_netdown(sk);
				}
				if (msg == NETDEV_UNREGISTER) {
					po->ifindex = -1;
					WRITE_ONCE(po->cached_dev, nullptr);
					if (po->prot_hook.dev)
						dev_put(po->prot_hook.dev);
					po->prot_hook.dev = nullptr;
				}
			}
			break;
		case NETDEV_UP:
			if (dev->ifindex == po->ifindex) {
				SpinLockGuard guard(po->bind_lock);
				if (po->num)
					register_prot_hook(sk);
			}
			break;
		default:
			break;
		}
	}
	return NOTIFY_DONE;
}

struct notifier_block packet_netdev_notifier = {
	.notifier_call = packet_notifier,
};

// ---- reading ----

constexpr unsigned int packet_recv_flags = MSG_PEEK | MSG_NOWAIT | MSG_TRUNC | MSG_COMPAT32 | MSG_ERRQUEUE;

// The segmentation and checksum header of a received buffer; -EINVAL for
// kinds the header cannot express.
int packet_vnet_hdr_of(const struct sk_buff *skb, struct virtio_net_hdr *h)
{
	*h = {};
	if (skb_is_gso(skb)) {
		const struct skb_shared_info *sinfo = skb_shinfo(skb);
		h->hdr_len = static_cast<u16>(skb_headlen(skb));
		h->gso_size = sinfo->gso_size;
		if (sinfo->gso_type & SKB_GSO_TCPV4)
			h->gso_type = vnet_hdr::gso_tcpv4;
		else if (sinfo->gso_type & SKB_GSO_TCPV6)
			h->gso_type = vnet_hdr::gso_tcpv6;
		else if (sinfo->gso_type & SKB_GSO_UDP)
			h->gso_type = vnet_hdr::gso_udp;
		else
			return -EINVAL; // FCoE and every kind the header has no code for
		if (sinfo->gso_type & SKB_GSO_TCP_ECN)
			h->gso_type |= vnet_hdr::gso_ecn;
	}
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		h->flags = vnet_hdr::needs_csum;
		h->csum_start = static_cast<u16>(skb->csum_start - skb_headroom(skb));
		h->csum_offset = skb->csum_offset;
	} else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		h->flags = vnet_hdr::data_valid;
	}
	return 0;
}

void packet_put_auxdata(struct msghdr *msg, struct sk_buff *skb)
{
	struct tpacket_auxdata aux = {};
	aux.tp_status = TP_STATUS_USER;
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		aux.tp_status |= TP_STATUS_CSUMNOTREADY;
	aux.tp_len = PACKET_SKB_CB(skb)->origlen;
	aux.tp_snaplen = skb->len;
	aux.tp_mac = 0;
	aux.tp_net = static_cast<u16>(skb_network_offset(skb));
	if (skb_has_vlan_tag(skb)) {
		aux.tp_vlan_tci = skb_vlan_tag(skb);
		aux.tp_vlan_tpid = ntohs(skb->vlan_proto);
		aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
	}
	put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
}

int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	if (flags & ~packet_recv_flags)
		return -EINVAL;
	if (flags & MSG_ERRQUEUE)
		return sock_recv_errqueue(sk, msg, static_cast<int>(len), SOL_PACKET, PACKET_TX_TIMESTAMP);

	int err = 0;
	struct sk_buff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), flags & MSG_NOWAIT, &err);
	if (!skb)
		return err;
	struct SkbRelease {
		struct sock *sk;
		struct sk_buff *skb;
		~SkbRelease() { skb_free_datagram(sk, skb); }
	} release{sk, skb};

	size_t vnet_len = 0;
	if (pkt_sk(sk)->has_vnet_hdr) {
		if (len < sizeof(struct virtio_net_hdr))
			return -EINVAL;
		struct virtio_net_hdr h;
		if (const int e = packet_vnet_hdr_of(skb, &h))
			return e;
		if (memcpy_toiovec(msg->msg_iov, reinterpret_cast<unsigned char *>(&h), sizeof(h)))
			return -EFAULT;
		vnet_len = sizeof(h);
		len -= vnet_len;
	}

	size_t copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	if (skb_copy_datagram_iovec(skb, 0, msg->msg_iov, static_cast<int>(copied)))
		return -EFAULT;
	__sock_recv_ts_and_drops(msg, sk, skb);

	if (msg->msg_name) {
		const struct packet_skb_cb *cb = PACKET_SKB_CB(skb);
		if (sock->type == SOCK_PACKET) {
			msg->msg_namelen = sizeof(struct sockaddr_pkt);
		} else {
			msg->msg_namelen = static_cast<int>(__builtin_offsetof(struct sockaddr_ll, sll_addr) +
							    cb->sa.ll.sll_halen);
		}
		memcpy(msg->msg_name, &cb->sa, static_cast<size_t>(msg->msg_namelen));
	}
	if (pkt_sk(sk)->auxdata)
		packet_put_auxdata(msg, skb);

	const size_t result = (flags & MSG_TRUNC) ? skb->len : copied;
	return static_cast<int>(vnet_len + result);
}

// ---- addresses and ioctls ----

int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	uaddr->sa_family = AF_PACKET;
	memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
	RcuReadGuard rcu;
	if (struct net_device *dev = dev_get_by_index_rcu(sock_net(sock->sk), pkt_sk(sock->sk)->ifindex))
		strlcpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
	*uaddr_len = sizeof(*uaddr);
	return 0;
}

int packet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	struct packet_sock *po = pkt_sk(sock->sk);
	auto *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);
	sll->sll_family = AF_PACKET;
	sll->sll_ifindex = po->ifindex;
	sll->sll_protocol = po->num;
	sll->sll_pkttype = 0;
	RcuReadGuard rcu;
	if (struct net_device *dev = dev_get_by_index_rcu(sock_net(sock->sk), po->ifindex)) {
		sll->sll_hatype = dev->type;
		sll->sll_halen = dev->addr_len;
		memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
	} else {
		sll->sll_hatype = 0;
		sll->sll_halen = 0;
	}
	*uaddr_len = static_cast<int>(__builtin_offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen);
	return 0;
}

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	void __user *argp = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case SIOCOUTQ:
	case SIOCINQ:
		return datagram_queue_ioctl(sk, cmd, static_cast<int __user *>(argp));
	case SIOCGSTAMP:
	case SIOCGSTAMPNS:
		return sock_stamp_ioctl(sk, cmd, argp);
	case SIOCADDRT:
	case SIOCDELRT:
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
	case SIOCGIFADDR:
	case SIOCSIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCSIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCSIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFFLAGS:
		return inet_dgram_ops.ioctl(sock, cmd, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

// ---- /proc/net/packet ----

void *packet_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return seq_hlist_start_head_rcu(&packet_pernet(seq_file_net_of(seq))->sklist, *pos);
}

void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	return seq_hlist_next_rcu(v, &packet_pernet(seq_file_net_of(seq))->sklist, pos);
}

void packet_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int packet_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
		return 0;
	}
	struct sock *s = hlist_entry(static_cast<struct hlist_node *>(v), struct sock, skc_node);
	const struct packet_sock *po = pkt_sk(s);
	seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, atomic_read(&s->sk_refcnt), s->sk_type,
		   ntohs(po->num), po->ifindex, po->running ? 1 : 0, atomic_read(&s->sk_rmem_alloc),
		   from_kuid_munged(seq_user_ns(seq), sock_i_uid(s)), sock_i_ino(s));
	return 0;
}

const struct seq_operations packet_seq_ops = {packet_seq_start, packet_seq_stop, packet_seq_next, packet_seq_show};

constexpr const struct file_operations &packet_seq_fops = proc_net_seq_fops<&packet_seq_ops>;

int packet_net_init(struct net *net)
{
	struct packet_net *pn = packet_pernet(net);
	mutex_init(&pn->sklist_lock);
	INIT_HLIST_HEAD(&pn->sklist);
	return proc_net_register_file(net, "packet", 0444, &packet_seq_fops) ? -ENOMEM : 0;
}

void packet_net_exit(struct net *net) { proc_net_remove_file(net, "packet"); }

constinit struct pernet_operations packet_net_ops = {
	.list = {nullptr, nullptr},
	.init = packet_net_init,
	.exit = packet_net_exit,
	.exit_batch = nullptr,
	.id = &packet_net_id,
	.size = sizeof(struct packet_net),
};

// ---- the family ----

const struct net_proto_family packet_family_ops = {
	.family = AF_PACKET,
	.create = packet_create,
	.owner = THIS_MODULE,
};

} // namespace

extern "C" const struct proto_ops packet_ops_spkt = {
	.family = AF_PACKET,
	.owner = THIS_MODULE,
	.release = packet_release,
	.bind = packet_bind_spkt,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname_spkt,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = packet_sendmsg_spkt,
	.recvmsg = packet_recvmsg,
	.sendpage = nullptr,
	.set_peek_off = nullptr,
};

extern "C" const struct proto_ops packet_ops = {
	.family = AF_PACKET,
	.owner = THIS_MODULE,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = packet_poll,
	.ioctl = packet_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = packet_mmap,
	.sendpage = nullptr,
	.set_peek_off = nullptr,
};

static int __init packet_init(void)
{
	if (const int err = proto_register(&packet_proto, 0))
		return err;
	if (const int err = sock_register(&packet_family_ops)) {
		proto_unregister(&packet_proto);
		return err;
	}
	if (const int err = register_pernet_subsys(&packet_net_ops)) {
		sock_unregister(AF_PACKET);
		proto_unregister(&packet_proto);
		return err;
	}
	register_netdevice_notifier(&packet_netdev_notifier);
	return 0;
}
device_initcall(packet_init);
