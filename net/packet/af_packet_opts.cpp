// Packet-socket fanout groups, device memberships and the options of level
// SOL_PACKET. Sockets bound alike may form a fanout group: the group
// registers one receive handler in their place and hands each frame to
// exactly one member, chosen by the group's rule, optionally moving on to
// another member when the chosen one is full.
//
// fanout_mutex serialises group creation, joining and release; a group's
// slot array and member count change under its lock and are read by the
// spreading handler without it. Memberships change under the
// routing-netlink lock, which also orders them with device changes.
#include <varno/errno.h>
#include <varno/flow_keys.h>
#include <varno/ip.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/prandom.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/socket.h>

#include "internal.h"
#include "packet_rules.h"

namespace {

DEFINE_MUTEX(fanout_mutex);
constinit LIST_HEAD(fanout_list);

constexpr u8 FANOUT_FLAG_ROLLOVER = PACKET_FANOUT_FLAG_ROLLOVER >> 8;
constexpr u8 FANOUT_FLAG_DEFRAG = PACKET_FANOUT_FLAG_DEFRAG >> 8;

// ---- spreading ----

unsigned int fanout_demux_hash(struct sk_buff *skb, unsigned int num)
{
	if (!skb->hash)
		__skb_get_hash(skb);
	return packet_rules::scale_to_members(skb->hash, num);
}

unsigned int fanout_demux_lb(struct packet_fanout *f, unsigned int num)
{
	int cur = atomic_read(&f->rr_cur);
	for (;;) {
		const int next = static_cast<int>(packet_rules::next_round_robin(static_cast<unsigned int>(cur), num));
		const int seen = atomic_cmpxchg(&f->rr_cur, cur, next);
		if (seen == cur)
			return static_cast<unsigned int>(cur);
		cur = seen;
	}
}

} // namespace

extern "C" bool packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb)
{
	struct sock *sk = &po->sk;
	if (!po->rx_ring.pg_vec)
		return atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->truesize) <= sk->sk_rcvbuf;
	SpinLockGuard guard(sk->sk_receive_queue.lock);
	if (po->tp_version == TPACKET_V3) {
		const struct tpacket_kbdq_core *pkc = &po->rx_ring.prb_bdqc;
		const auto *desc = reinterpret_cast<const struct tpacket_block_desc *>(pkc->pkbdq[pkc->kactive_blk_num].buffer);
		return !(READ_ONCE(desc->hdr.block_status) & TP_STATUS_USER);
	}
	return packet_lookup_frame(po, &po->rx_ring, po->rx_ring.head, TP_STATUS_KERNEL) != nullptr;
}

namespace {

// The move-on hints are written without locks: a stale one only starts a
// search elsewhere.
unsigned int fanout_demux_rollover(struct packet_fanout *f, struct sk_buff *skb, unsigned int idx, int skip,
				   unsigned int num)
{
	int hint = READ_ONCE(f->next[idx]);
	const int before = hint;
	const unsigned int chosen = packet_rules::rollover(
		idx, skip, num, &hint, [&](unsigned int i) { return packet_rcv_has_room(pkt_sk(f->arr[i]), skb); });
	if (hint != before)
		WRITE_ONCE(f->next[idx], hint);
	return chosen;
}

int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		      struct net_device *orig_dev)
{
	auto *f = static_cast<struct packet_fanout *>(pt->af_packet_priv);
	const unsigned int num = READ_ONCE(f->num_members);
	if (!net_eq(dev_net(dev), f->net) || !num) {
		kfree_skb(skb);
		return 0;
	}
	unsigned int idx;
	switch (f->type) {
	case PACKET_FANOUT_LB:
		idx = fanout_demux_lb(f, num);
		break;
	case PACKET_FANOUT_CPU:
		idx = static_cast<unsigned int>(raw_smp_processor_id()) % num;
		break;
	case PACKET_FANOUT_RND:
		idx = packet_rules::scale_to_members(prandom_u32(), num);
		break;
	case PACKET_FANOUT_QM:
		idx = skb->queue_mapping % num;
		break;
	case PACKET_FANOUT_ROLLOVER:
		idx = fanout_demux_rollover(f, skb, 0, -1, num);
		break;
	case PACKET_FANOUT_HASH:
	default:
		if (f->flags & FANOUT_FLAG_DEFRAG) {
			skb = ip_check_defrag(skb, IP_DEFRAG_AF_PACKET);
			if (!skb)
				return 0;
		}
		idx = fanout_demux_hash(skb, num);
		break;
	}
	if ((f->flags & FANOUT_FLAG_ROLLOVER) && !packet_rcv_has_room(pkt_sk(f->arr[idx]), skb))
		idx = fanout_demux_rollover(f, skb, idx, static_cast<int>(idx), num);
	struct packet_sock *po = pkt_sk(f->arr[idx]);
	return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

bool match_fanout_group(struct packet_type *ptype, struct sock *sk)
{
	if (!sk || sk->sk_family != AF_PACKET || ptype->af_packet_priv == nullptr)
		return false;
	return ptype->af_packet_priv == pkt_sk(sk)->fanout;
}

bool fanout_rule_valid(u8 type, u8 flags)
{
	switch (type) {
	case PACKET_FANOUT_ROLLOVER:
		return !(flags & FANOUT_FLAG_ROLLOVER);
	case PACKET_FANOUT_HASH:
	case PACKET_FANOUT_LB:
	case PACKET_FANOUT_CPU:
	case PACKET_FANOUT_RND:
	case PACKET_FANOUT_QM:
		return true;
	default:
		return false;
	}
}

int fanout_add(struct sock *sk, u16 id, u16 type_flags)
{
	struct packet_sock *po = pkt_sk(sk);
	const u8 type = static_cast<u8>(type_flags & 0xff);
	const u8 flags = static_cast<u8>(type_flags >> 8);
	if (!fanout_rule_valid(type, flags))
		return -EINVAL;
	if (!po->running)
		return -EINVAL;
	if (po->fanout)
		return -EALREADY;

	MutexGuard guard(fanout_mutex);
	struct packet_fanout *match = nullptr;
	struct packet_fanout *f;
	list_for_each_entry(f, &fanout_list, list) {
		if (f->id == id && net_eq(f->net, sock_net(sk))) {
			match = f;
			break;
		}
	}
	if (match && match->flags != flags)
		return -EINVAL;
	if (!match) {
		match = static_cast<struct packet_fanout *>(kzalloc(sizeof(*match), GFP_KERNEL));
		if (!match)
			return -ENOMEM;
		match->net = sock_net(sk);
		match->id = id;
		match->type = type;
		match->flags = flags;
		atomic_set(&match->rr_cur, 0);
		INIT_LIST_HEAD(&match->list);
		spin_lock_init(&match->lock);
		atomic_set(&match->sk_ref, 0);
		match->prot_hook.type = po->prot_hook.type;
		match->prot_hook.dev = po->prot_hook.dev;
		match->prot_hook.func = packet_rcv_fanout;
		match->prot_hook.af_packet_priv = match;
		match->prot_hook.id_match = match_fanout_group;
		dev_add_pack(&match->prot_hook);
		list_add(&match->list, &fanout_list);
	}
	if (match->type != type || match->prot_hook.type != po->prot_hook.type ||
	    match->prot_hook.dev != po->prot_hook.dev)
		return -EINVAL;
	if (atomic_read(&match->sk_ref) >= static_cast<int>(PACKET_FANOUT_MAX))
		return -ENOSPC;
	{
		SpinLockGuard bind(po->bind_lock);
		__dev_remove_pack(&po->prot_hook);
		po->fanout = match;
		atomic_inc(&match->sk_ref);
		__fanout_link(sk, po);
	}
	return 0;
}

} // namespace

extern "C" void __fanout_link(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;
	SpinLockGuard guard(f->lock);
	f->arr[f->num_members] = sk;
	smp_wmb();
	f->num_members++;
}

extern "C" void __fanout_unlink(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;
	SpinLockGuard guard(f->lock);
	unsigned int i = 0;
	while (i < f->num_members && f->arr[i] != sk)
		i++;
	BUG_ON(i >= f->num_members);
	f->arr[i] = f->arr[f->num_members - 1];
	f->num_members--;
}

extern "C" void fanout_release(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_fanout *f = po->fanout;
	if (!f)
		return;
	MutexGuard guard(fanout_mutex);
	po->fanout = nullptr;
	if (atomic_dec_and_test(&f->sk_ref)) {
		list_del(&f->list);
		dev_remove_pack(&f->prot_hook);
		kfree(f);
	}
}

// ---- device memberships ----

namespace {

int packet_dev_mc(struct net_device *dev, const struct packet_mclist *i, int what)
{
	switch (i->type) {
	case PACKET_MR_MULTICAST:
		if (i->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
	case PACKET_MR_PROMISC:
		return dev_set_promiscuity(dev, what);
	case PACKET_MR_ALLMULTI:
		return dev_set_allmulti(dev, what);
	case PACKET_MR_UNICAST:
		if (i->alen != dev->addr_len)
			return -EINVAL;
		return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
	default:
		return 0;
	}
}

bool mclist_matches(const struct packet_mclist *ml, const struct packet_mreq_max *mreq)
{
	return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
	       memcmp(ml->addr, mreq->mr_address, ml->alen) == 0;
}

int packet_mc_add(struct sock *sk, const struct packet_mreq_max *mreq)
{
	struct packet_sock *po = pkt_sk(sk);
	RtnlGuard rtnl;
	struct net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
	if (!dev)
		return -ENODEV;
	if (mreq->mr_alen > dev->addr_len)
		return -EINVAL;
	for (struct packet_mclist *ml = po->mclist; ml; ml = ml->next) {
		if (mclist_matches(ml, mreq)) {
			ml->count++;
			return 0;
		}
	}
	auto *i = static_cast<struct packet_mclist *>(kmalloc(sizeof(struct packet_mclist), GFP_KERNEL));
	if (!i)
		return -ENOBUFS;
	i->type = mreq->mr_type;
	i->ifindex = mreq->mr_ifindex;
	i->alen = mreq->mr_alen;
	memcpy(i->addr, mreq->mr_address, i->alen);
	i->count = 1;
	i->next = po->mclist;
	po->mclist = i;
	if (const int err = packet_dev_mc(dev, i, 1)) {
		po->mclist = i->next;
		kfree(i);
		return err;
	}
	return 0;
}

int packet_mc_drop(struct sock *sk, const struct packet_mreq_max *mreq)
{
	RtnlGuard rtnl;
	for (struct packet_mclist **mlp = &pkt_sk(sk)->mclist; *mlp; mlp = &(*mlp)->next) {
		struct packet_mclist *ml = *mlp;
		if (!mclist_matches(ml, mreq))
			continue;
		if (--ml->count == 0) {
			*mlp = ml->next;
			if (struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
				packet_dev_mc(dev, ml, -1);
			kfree(ml);
		}
		return 0;
	}
	return -EADDRNOTAVAIL;
}

} // namespace

extern "C" void packet_dev_mclist(struct net_device *dev, struct packet_mclist *i, int what)
{
	packet_dev_mc(dev, i, what);
}

extern "C" void packet_flush_mclist(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	if (!po->mclist)
		return;
	RtnlGuard rtnl;
	while (struct packet_mclist *ml = po->mclist) {
		po->mclist = ml->next;
		if (struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
			packet_dev_mc(dev, ml, -1);
		kfree(ml);
	}
}

// ---- options ----

namespace {

// Reads an int-sized option value after the length rule of its option.
int read_int_option(const char __user *optval, unsigned int optlen, bool exact, int *val)
{
	if (exact ? optlen != sizeof(int) : optlen < sizeof(int))
		return -EINVAL;
	if (copy_from_user(val, optval, sizeof(int)))
		return -EFAULT;
	return 0;
}

bool has_ring(const struct packet_sock *po) { return po->rx_ring.pg_vec || po->tx_ring.pg_vec; }

int set_ring_option(struct sock *sk, int optname, const char __user *optval, unsigned int optlen)
{
	struct packet_sock *po = pkt_sk(sk);
	const unsigned int len = po->tp_version == TPACKET_V3 ? sizeof(struct tpacket_req3) : sizeof(struct tpacket_req);
	if (optlen < len)
		return -EINVAL;
	if (po->has_vnet_hdr)
		return -EINVAL;
	struct tpacket_req3 req = {};
	if (copy_from_user(&req, optval, len))
		return -EFAULT;
	return packet_set_ring(sk, &req, 0, optname == PACKET_TX_RING);
}

int set_membership(struct sock *sk, int optname, const char __user *optval, unsigned int optlen)
{
	if (optlen < PACKET_MREQ_SHORT_LEN)
		return -EINVAL;
	if (optlen > sizeof(struct packet_mreq_max))
		optlen = sizeof(struct packet_mreq_max);
	struct packet_mreq_max mreq = {};
	if (copy_from_user(&mreq, optval, optlen))
		return -EFAULT;
	if (optlen < static_cast<unsigned int>(mreq.mr_alen) + 8)
		return -EINVAL;
	return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sk, &mreq) : packet_mc_drop(sk, &mreq);
}

} // namespace

extern "C" int packet_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
				 unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int val = 0;
	switch (optname) {
	case PACKET_ADD_MEMBERSHIP:
	case PACKET_DROP_MEMBERSHIP:
		return set_membership(sk, optname, optval, optlen);
	case PACKET_RX_RING:
	case PACKET_TX_RING:
		return set_ring_option(sk, optname, optval, optlen);
	case PACKET_COPY_THRESH:
		if (const int err = read_int_option(optval, optlen, true, &val))
			return err;
		po->copy_thresh = val;
		return 0;
	case PACKET_VERSION:
		if (const int err = read_int_option(optval, optlen, true, &val))
			return err;
		if (has_ring(po))
			return -EBUSY;
		if (val != TPACKET_V1 && val != TPACKET_V2 && val != TPACKET_V3)
			return -EINVAL;
		po->tp_version = static_cast<enum tpacket_versions>(val);
		return 0;
	case PACKET_RESERVE:
		if (const int err = read_int_option(optval, optlen, true, &val))
			return err;
		if (has_ring(po))
			return -EBUSY;
		po->tp_reserve = static_cast<unsigned int>(val);
		return 0;
	case PACKET_LOSS:
		if (const int err = read_int_option(optval, optlen, true, &val))
			return err;
		if (has_ring(po))
			return -EBUSY;
		po->tp_loss = !!val;
		return 0;
	case PACKET_AUXDATA:
		if (const int err = read_int_option(optval, optlen, false, &val))
			return err;
		po->auxdata = !!val;
		return 0;
	case PACKET_ORIGDEV:
		if (const int err = read_int_option(optval, optlen, false, &val))
			return err;
		po->origdev = !!val;
		return 0;
	case PACKET_VNET_HDR:
		if (sock->type != SOCK_RAW)
			return -EINVAL;
		if (has_ring(po))
			return -EBUSY;
		if (const int err = read_int_option(optval, optlen, false, &val))
			return err;
		po->has_vnet_hdr = !!val;
		return 0;
	case PACKET_TIMESTAMP:
		if (const int err = read_int_option(optval, optlen, true, &val))
			return err;
		po->tp_tstamp = static_cast<unsigned int>(val);
		return 0;
	case PACKET_FANOUT:
		if (const int err = read_int_option(optval, optlen, true, &val))
			return err;
		return fanout_add(sk, static_cast<u16>(val & 0xffff), static_cast<u16>(static_cast<u32>(val) >> 16));
	case PACKET_TX_HAS_OFF:
		if (const int err = read_int_option(optval, optlen, true, &val))
			return err;
		if (has_ring(po))
			return -EBUSY;
		po->tp_tx_has_off = !!val;
		return 0;
	case PACKET_QDISC_BYPASS:
		if (const int err = read_int_option(optval, optlen, true, &val))
			return err;
		po->xmit = val ? packet_direct_xmit : dev_queue_xmit;
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

extern "C" int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
				 int __user *optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	int val = 0;
	union tpacket_stats_u st;
	const void *data = &val;
	unsigned int size = sizeof(val);
	switch (optname) {
	case PACKET_STATISTICS: {
		{
			SpinLockBhGuard guard(sk->sk_receive_queue.lock);
			st = po->stats;
			memset(&po->stats, 0, sizeof(po->stats));
		}
		if (po->tp_version == TPACKET_V3) {
			st.stats3.tp_packets += st.stats3.tp_drops;
			size = sizeof(struct tpacket_stats_v3);
		} else {
			st.stats1.tp_packets += st.stats1.tp_drops;
			size = sizeof(struct tpacket_stats);
		}
		data = &st;
		break;
	}
	case PACKET_AUXDATA:
		val = po->auxdata;
		break;
	case PACKET_ORIGDEV:
		val = po->origdev;
		break;
	case PACKET_VNET_HDR:
		val = po->has_vnet_hdr;
		break;
	case PACKET_VERSION:
		val = po->tp_version;
		break;
	case PACKET_HDRLEN: {
		// The version asked about: at most an int's bytes, the rest zero.
		const unsigned int in = len < static_cast<int>(sizeof(int)) ? static_cast<unsigned int>(len) : sizeof(int);
		if (copy_from_user(&val, optval, in))
			return -EFAULT;
		switch (val) {
		case TPACKET_V1:
		case TPACKET_V2:
			val = sizeof(struct tpacket2_hdr);
			break;
		case TPACKET_V3:
			val = sizeof(struct tpacket3_hdr);
			break;
		default:
			return -EINVAL;
		}
		break;
	}
	case PACKET_RESERVE:
		val = static_cast<int>(po->tp_reserve);
		break;
	case PACKET_LOSS:
		val = po->tp_loss;
		break;
	case PACKET_TIMESTAMP:
		val = static_cast<int>(po->tp_tstamp);
		break;
	case PACKET_FANOUT:
		if (const struct packet_fanout *f = po->fanout)
			val = static_cast<int>(f->id | (static_cast<u32>(f->type) << 16) | (static_cast<u32>(f->flags) << 24));
		break;
	case PACKET_TX_HAS_OFF:
		val = po->tp_tx_has_off;
		break;
	case PACKET_QDISC_BYPASS:
		val = po->xmit == packet_direct_xmit;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (static_cast<unsigned int>(len) > size)
		len = static_cast<int>(size);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, data, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 0;
}
