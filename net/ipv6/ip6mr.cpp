// IPv6 multicast routing: the tables of each namespace (chosen by policy
// rules of family 129), their multicast interfaces (MIFs) and forwarding
// caches, the control requests of a routing daemon's raw ICMPv6 socket, and
// the packet half: forwarding, the queue of packets and route queries
// waiting for the daemon, upcalls, PIM registers and route messages.
#include <uapi/varno/netconf.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/socket.h>
#include <asm/checksum.h>
#include <varno/addrconf.h>
#include <varno/capability.h>
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fib_rules.h>
#include <varno/flow.h>
#include <varno/if_inet6.h>
#include <varno/inet6.h>
#include <varno/init.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/jiffies.h>
#include <varno/mroute.h>
#include <varno/mroute6.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/netlink.h>
#include <varno/netns_ipv6.h>
#include <varno/printk.h>
#include <varno/proc_net_file.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/datagram.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "../ipv4/mr_family.h"

namespace {

constexpr unsigned long MFC6_UNRES_LIFE = 10 * HZ;  // an unresolved entry's life
constexpr unsigned long MFC6_ASSERT_THRESH = 3 * HZ; // between wrong-interface upcalls
constexpr u8 PIM6_PROTOCOL = 103;
constexpr u8 PIM6_REGISTER = 0x21; // version 2, register
constexpr u32 PIM6_NULL_REGISTER = 0x40000000;
constexpr u32 MR6_TABLE_LIMIT = 100000000; // "pim6reg%u" fits a device name
constexpr int MR6_VERSION = 0x0305;
constexpr unsigned int RTM_NOTIFY_FLAG = 0x100;

struct pim6reghdr {
	u8 type;
	u8 reserved;
	u16 csum;
	u32 flags; // network order
};
static_assert(sizeof(pim6reghdr) == 8);

// The tables of one namespace.
struct ip6mr_net {
	struct list_head mr6_tables; // writers hold the routing-netlink lock
	struct fib_rules_ops *mr6_rules_ops;
};
int ip6mr_net_id;

ip6mr_net *ip6mr_of(const struct net *net) { return static_cast<ip6mr_net *>(net_generic(net, ip6mr_net_id)); }

// The MIF vectors, the resolved lines and the daemon socket pointers.
DEFINE_RWLOCK(mrt_lock);
// Every table's unresolved queue and count.
DEFINE_SPINLOCK(mfc_unres_lock);
struct kmem_cache *mrt_cachep;

unsigned int line_of(const struct in6_addr *mcastgrp, const struct in6_addr *origin)
{
	return mfc6_hash_line(mcastgrp->s6_addr32, origin->s6_addr32);
}

const struct in6_addr any_addr = {};

// Raw IPv6 sockets hold a table choice; the routing options mean nothing
// on other sockets.
bool raw6_socket(const struct sock *sk) { return sk->sk_type == SOCK_RAW && sk->sk_family == AF_INET6; }

// Only a raw ICMPv6 socket speaks for a routing daemon.
bool daemon_socket(const struct sock *sk) { return raw6_socket(sk) && sk->skc_num == NEXTHDR_ICMP; }

void ip6mr_cache_free(struct mfc6_cache *c);
void ip6mr_cache_resolve(struct net *net, struct mr6_table *mrt, struct mfc6_cache *uc, struct mfc6_cache *c);
void mc_forwarding_add(struct net_device *dev, int delta);
bool is_route_query(const struct sk_buff *skb);

// What the code both families share needs of IPv6.
struct Ipv6Mr {
	using Table = struct mr6_table;
	using Cache = struct mfc6_cache;
	using Vif = struct mif_device;
	using Addr = struct in6_addr;

	static constexpr int RTM_FAMILY = RTNL_FAMILY_IP6MR;
	static constexpr int RULE_GROUP = RTNLGRP_IPV6_RULE;
	static constexpr u32 MROUTE_GROUP = RTNLGRP_IPV6_MROUTE;
	static constexpr u32 DEFAULT_TABLE = RT6_TABLE_MROUTE_DEFAULT;
	static constexpr int ENTRY_STATIC = MFC6F_STATIC;
	static constexpr int VIF_STATIC = MIF6F_STATIC;
	static constexpr unsigned long UNRES_LIFE = MFC6_UNRES_LIFE;
	static constexpr unsigned long UNRES_RETRY = 1;
	static constexpr unsigned int PSEUDO_LEN = sizeof(struct ipv6hdr);
	static constexpr const char *MFC_LISTING_TITLE =
		"Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs\n";
	static constexpr const char *VIF_LISTING = "ip6_mr_vif";
	static constexpr const char *MFC_LISTING = "ip6_mr_cache";
	static constexpr const char *REG_NAME = "pim6reg";
	static constexpr const char *CACHE_NAME = "ip6_mrt_cache";
	static constexpr const char *INIT_NAME = "ip6_mr_init";
	using Net = ip6mr_net;
	static constexpr int *NET_ID = &ip6mr_net_id;
	static constexpr int VIF_REGISTER = MIF6F_REGISTER;
	static constexpr mr_option_numbers OPT = {
		MR6_OPT_INIT, MR6_OPT_DONE, MR6_OPT_ADD_MIF, MR6_OPT_DEL_MIF, MR6_OPT_ADD_MFC, MR6_OPT_DEL_MFC,
		MR6_OPT_VERSION, MR6_OPT_ASSERT, MR6_OPT_PIM, MR6_OPT_TABLE, MR6_OPT_ADD_MFC_PROXY,
		MR6_OPT_DEL_MFC_PROXY};
	static constexpr bool NEGATIVE_OPTLEN_INVALID = true;
	// A request record may be followed by more bytes, which are ignored.
	static constexpr bool LONGER_REQUESTS = true;
	using MfcRequest = struct mf6cctl;
	static int request_parent(const MfcRequest &mfc) { return mfc.mf6cc_parent; }
	static int mfc_add(struct net *net, Table *mrt, const MfcRequest *mfc, bool mrtsock, int parent);
	static int mfc_delete(Table *mrt, const MfcRequest *mfc, int parent);
	static struct sock *daemon(Table *mrt) { return mrt->mroute6_sk; }
	static int start_routing(struct sock *sk, Table *mrt, unsigned int optlen);
	static int stop_routing(struct sock *sk, Table *mrt);
	static int vif_option(struct net *net, Table *mrt, struct sock *sk, bool add, const char __user *optval,
			      unsigned int optlen);
	static constexpr u32 TABLE_LIMIT = MR6_TABLE_LIMIT;
	static constexpr bool TABLE_KEPT_ON_FAILURE = true;
	static void choose_table(struct sock *sk, u32 id) { raw6_sk(sk)->ip6mr_table = id; }
	static constexpr int VERSION = MR6_VERSION;
	// The options are read on any raw IPv6 socket.
	static bool option_socket(const struct sock *sk) { return raw6_socket(sk); }

	static struct list_head &tables(const struct net *net) { return ip6mr_of(net)->mr6_tables; }
	static struct fib_rules_ops *&rules_ops(const struct net *net) { return ip6mr_of(net)->mr6_rules_ops; }
	static struct list_head *lines(Table *t) { return t->mfc6_cache_array; }
	static struct list_head &unres(Table *t) { return t->mfc6_unres_queue; }
	static Vif *vifs(Table *t) { return t->vif6_table; }
	static auto &origin(auto *c) { return c->mf6c_origin; }
	static auto &group(auto *c) { return c->mf6c_mcastgrp; }
	static auto &parent(auto *c) { return c->mf6c_parent; }
	static u32 table_choice(struct sock *sk) { return raw6_sk(sk)->ip6mr_table; }

	static bool equal(const Addr &a, const Addr &b) { return ipv6_addr_equal(&a, &b); }
	static bool any(const Addr &a) { return ipv6_addr_any(&a); }
	static bool is_multicast(const Addr &a) { return ipv6_addr_is_multicast(&a); }
	static unsigned int line(const Addr &mcastgrp, const Addr &origin) { return line_of(&mcastgrp, &origin); }
	static const Addr &request_addr(const struct sockaddr_in6 &a) { return a.sin6_addr; }

	// mrt_lock guards the interface table, the resolved lines and the
	// daemon socket pointer.
	static rwlock_t &vif_lock() { return mrt_lock; }
	static spinlock_t &unres_lock() { return mfc_unres_lock; }
	static ReadLockBhGuard lines_reader() { return ReadLockBhGuard(mrt_lock); }
	// The entry listing holds it across its calls; its stop releases it.
	static void lines_read_lock()
	{
		read_lock(&mrt_lock);
	}
	static void lines_read_unlock() { read_unlock(&mrt_lock); }

	static struct kmem_cache *&cache() { return mrt_cachep; }
	static void free(Cache *c) { ip6mr_cache_free(c); }
	static void resolve(struct net *net, Table *mrt, Cache *uc, Cache *c) { ip6mr_cache_resolve(net, mrt, uc, c); }
	static void expire_process(unsigned long arg) { mr_expire_process<Ipv6Mr>(arg); }
	static bool is_route_query(const struct sk_buff *skb) { return ::is_route_query(skb); }

	static constexpr int UNRES_MAX = MFC6_UNRES_MAX;
	static constexpr u32 UNRES_PKTS = MFC6_UNRES_PKTS;
	static constexpr u16 PARENT_NONE = MFC6_PARENT_NONE;
	static const Addr &packet_origin(const struct sk_buff *skb) { return ipv6_hdr(skb)->saddr; }
	static const Addr &packet_group(const struct sk_buff *skb) { return ipv6_hdr(skb)->daddr; }
	static int report_nocache(Table *mrt, struct sk_buff *skb, int vifi);
	// A new entry runs the queue's expiry, which also sets the timer.
	static void unresolved_queued(Table *mrt, Cache *) { mr_expire_unres_locked<Ipv6Mr>(mrt); }

	static void mc_forwarding(struct net_device *dev, int delta) { mc_forwarding_add(dev, delta); }
	// A register device goes with its MIF, unless its own unregistration
	// brought us here.
	static bool unregister_on_delete(u16 flags, struct net_device *dev, bool)
	{
		return (flags & MIF6F_REGISTER) && dev->reg_state == NETREG_REGISTERED;
	}

	static void reg_vif_setup(struct net_device *dev);
	static int configure_reg_vif(struct net_device *dev) { return dev_open(dev); }
	static int add_pim_protocol();

	static void *no_table_listing() { return ERR_PTR(-ENOENT); }
	static constexpr const char *VIF_LISTING_TITLE = "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n";
	static void show_vif(struct seq_file *seq, ptrdiff_t index, const char *name, const Vif *vif);
	static void show_pair(struct seq_file *seq, const Cache *c)
	{
		seq_printf(seq, "%pI6 %pI6", &c->mf6c_mcastgrp, &c->mf6c_origin);
	}
};

bool mif_exists(const struct mr6_table *mrt, int mifi) { return mr_vif_exists<Ipv6Mr>(mrt, mifi); }
struct mr6_table *ip6mr_get_table(struct net *net, u32 id) { return mr_get_table<Ipv6Mr>(net, id); }

// The table for a packet on its device: input interface the device (or
// loopback for output), output interface the given one.
int table_for(struct net *net, int oif, int iif, u32 mark, struct mr6_table **mrt)
{
	struct flowi6 fl6 = {};
	fl6.flowi6_oif = oif;
	fl6.flowi6_iif = iif;
	fl6.flowi6_mark = mark;
	RcuReadGuard rcu;
	return mr_fib_lookup<Ipv6Mr>(net, &fl6, mrt);
}

// ---- the forwarding cache (callers hold mrt_lock or the routing-netlink lock) ----

void ip6mr_cache_free(struct mfc6_cache *c) { kmem_cache_free(mrt_cachep, c); }

// ---- upcalls and the unresolved queue ----

// Queues an upcall for the daemon: MR6_MSG_NOCACHE, MR6_MSG_WRONGMIF or
// MR6_MSG_WHOLEPKT. Callers hold mrt_lock (read side at least).
int ip6mr_cache_report(struct mr6_table *mrt, struct sk_buff *pkt, int mifi, int assert)
{
	struct sk_buff *skb;
	if (assert == MR6_MSG_WHOLEPKT)
		skb = skb_realloc_headroom(pkt, sizeof(struct mrt6msg));
	else
		skb = alloc_skb(sizeof(struct ipv6hdr) + sizeof(struct mrt6msg), GFP_ATOMIC);
	if (!skb)
		return -ENOBUFS;
	skb->ip_summed = CHECKSUM_UNNECESSARY;

	struct mrt6msg *msg;
	if (assert == MR6_MSG_WHOLEPKT) {
		// The message, then the packet from its IPv6 header on.
		const int offset = skb_network_offset(skb);
		if (offset > 0)
			skb_pull(skb, static_cast<unsigned int>(offset));
		else if (offset < 0)
			skb_push(skb, static_cast<unsigned int>(-offset));
		skb_push(skb, sizeof(*msg));
		skb_reset_transport_header(skb);
		msg = reinterpret_cast<struct mrt6msg *>(skb_transport_header(skb));
		msg->im6_mif = static_cast<u16>(mrt->mroute_reg_vif_num);
	} else {
		// A copy of the packet's header, then the message; the
		// socket reads from the message.
		skb_put(skb, sizeof(struct ipv6hdr));
		skb_reset_network_header(skb);
		memcpy(skb->data, ipv6_hdr(pkt), sizeof(struct ipv6hdr));
		skb_put(skb, sizeof(*msg));
		skb_set_transport_header(skb, sizeof(struct ipv6hdr));
		msg = reinterpret_cast<struct mrt6msg *>(skb_transport_header(skb));
		msg->im6_mif = static_cast<u16>(mifi);
		if (skb_dst(pkt))
			skb_dst_set(skb, dst_clone(skb_dst(pkt)));
		skb_pull(skb, sizeof(struct ipv6hdr));
	}
	msg->im6_mbz = 0;
	msg->im6_msgtype = static_cast<u8>(assert);
	msg->im6_pad = 0;
	msg->im6_src = ipv6_hdr(pkt)->saddr;
	msg->im6_dst = ipv6_hdr(pkt)->daddr;

	return mr_queue_report(mrt->mroute6_sk, skb, "mroute6");
}

int Ipv6Mr::report_nocache(struct mr6_table *mrt, struct sk_buff *skb, int vifi)
{
	return ip6mr_cache_report(mrt, skb, vifi, MR6_MSG_NOCACHE);
}

// A route query waiting on an unresolved entry: a pseudo IPv6 header of
// version 0, then the reply being built.
bool is_route_query(const struct sk_buff *skb) { return ipv6_hdr(skb)->version == 0; }

// ---- forwarding (under the read side of mrt_lock) ----

int ip6mr_forward2_finish(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net *net = dev_net(dst->dev);
	struct inet6_dev *idev = reinterpret_cast<struct rt6_info *>(dst)->rt6i_idev;
	ip6_inc_stats(net, idev, IPSTATS_MIB_OUTFORWDATAGRAMS);
	ip6_add_stats(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	return dst_output(skb);
}

void ip6mr_forward2(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, int mifi)
{
	struct mif_device *vif = &mrt->vif6_table[mifi];
	if (mr_xmit_consumed<Ipv6Mr>(vif, skb, [&] { ip6mr_cache_report(mrt, skb, mifi, MR6_MSG_WHOLEPKT); }))
		return;
	struct flowi6 fl6 = {};
	fl6.flowi6_oif = vif->link;
	fl6.daddr = ipv6_hdr(skb)->daddr;
	struct rt6_info *rt = ip6_route_output(net, nullptr, &fl6);
	if (rt->dst.error) {
		ip6_rt_put(rt);
		kfree_skb(skb);
		return;
	}
	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	struct net_device *in = skb->dev;
	struct net_device *dev = vif->dev;
	skb->dev = dev;
	vif->pkt_out++;
	vif->bytes_out += skb->len;
	if (skb_cow(skb, ll_reserved_space(dev))) {
		kfree_skb(skb);
		return;
	}
	ipv6_hdr(skb)->hop_limit--;
	IP6CB(skb)->flags |= IP6_PARM_FORWARDED;
	NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, skb, in, dev, ip6mr_forward2_finish);
}

void ip6_mr_forward(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *cache)
{
	mr_forward<Ipv6Mr>(
		mrt, skb, cache, false, MFC6_ASSERT_THRESH, [](const struct sk_buff *p) { return ipv6_hdr(p)->hop_limit; },
		[] { return false; }, [&](struct sk_buff *p, int vifi) { ip6mr_forward2(net, mrt, p, vifi); },
		[&](int vifi) { ip6mr_cache_report(mrt, skb, vifi, MR6_MSG_WRONGMIF); });
}

// ---- PIM registers ----

bool pim6_checksum_ok(struct sk_buff *skb, const struct pim6reghdr *pim)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (csum_ipv6_magic(&hdr->saddr, &hdr->daddr, sizeof(*pim), PIM6_PROTOCOL,
			    csum_partial(pim, sizeof(*pim), 0)) == 0)
		return true;
	return csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0)) == 0;
}

int pim6_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	constexpr unsigned int need = sizeof(pim6reghdr) + sizeof(struct ipv6hdr);
	if (!pskb_may_pull(skb, need))
		goto drop;
	{
		const auto *pim = reinterpret_cast<const struct pim6reghdr *>(skb_transport_header(skb));
		if (pim->type != PIM6_REGISTER || (pim->flags & htonl(PIM6_NULL_REGISTER)) ||
		    !pim6_checksum_ok(skb, pim))
			goto drop;
		const auto *encap = reinterpret_cast<const struct ipv6hdr *>(skb_transport_header(skb) + sizeof(*pim));
		if (!ipv6_addr_is_multicast(&encap->daddr) || encap->payload_len == 0 ||
		    ntohs(encap->payload_len) + sizeof(*pim) > skb->len)
			goto drop;
		struct mr6_table *mrt = nullptr;
		if (table_for(net, 0, skb->dev->ifindex, skb->mark, &mrt) < 0)
			goto drop;
		struct net_device *reg_dev = mr_reg_vif_dev_hold<Ipv6Mr, ReadLockGuard>(mrt);
		if (!reg_dev)
			goto drop;
		// The packet's route and the like go; its owner and mark too
		// when it changes namespace.
		const bool xnet = dev_net(reg_dev) != dev_net(skb->dev);
		mr_register_deliver(skb, reg_dev, encap, htons(ETH_P_IPV6), xnet, false);
		return 0;
	}
drop:
	kfree_skb(skb);
	return 0;
}

const struct inet6_protocol pim6_protocol = {
	.early_demux = nullptr,
	.handler = pim6_rcv,
	.err_handler = nullptr,
	.flags = 0,
};

netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct mr6_table *mrt = nullptr;
	if (table_for(dev_net(dev), dev->ifindex, skb->skb_iif ? skb->skb_iif : 1, skb->mark, &mrt) < 0)
		mrt = nullptr;
	return mr_reg_vif_send<Ipv6Mr>(mrt, skb, dev,
				       [&] { ip6mr_cache_report(mrt, skb, mrt->mroute_reg_vif_num, MR6_MSG_WHOLEPKT); });
}

const struct net_device_ops reg_vif_netdev_ops = {
	.ndo_start_xmit = reg_vif_xmit,
};

void Ipv6Mr::reg_vif_setup(struct net_device *dev)
{
	mr_reg_vif_setup(dev, &reg_vif_netdev_ops, sizeof(struct ipv6hdr));
}

// ---- route messages ----

// A held route query answered from the new entry: the attributes are
// added after the reply's message as far as it was built.
void complete_query(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *c)
{
	constexpr unsigned int pseudo = sizeof(struct ipv6hdr);
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data + pseudo);
	if (skb->len < pseudo + NLMSG_HDRLEN + sizeof(struct rtmsg) || nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(struct rtmsg) ||
	    nlh->nlmsg_len > skb->len - pseudo) {
		kfree_skb(skb);
		return;
	}
	skb_pull(skb, pseudo);
	auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	if (mr_fill_resolution<Ipv6Mr>(mrt, skb, c, rtm) > 0) {
		nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(nlh));
		rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
	} else {
		skb_push(skb, pseudo);
		mr_answer_query(net, skb, pseudo, -EMSGSIZE);
	}
}

void ip6mr_cache_resolve(struct net *net, struct mr6_table *mrt, struct mfc6_cache *uc, struct mfc6_cache *c)
{
	while (struct sk_buff *skb = __skb_dequeue(&uc->mfc_un.unres.unresolved)) {
		if (is_route_query(skb)) {
			complete_query(net, mrt, skb, c);
		} else {
			ReadLockBhGuard guard(mrt_lock);
			ip6_mr_forward(net, mrt, skb, c);
		}
	}
}

// ---- configuration (under the routing-netlink lock) ----

void mc_forwarding_add(struct net_device *dev, int delta)
{
	if (struct inet6_dev *idev = __in6_dev_get_rtnl(dev)) {
		idev->cnf.mc_forwarding += delta;
		inet6_netconf_notify_devconf(dev_net(dev), NETCONFA_MC_FORWARDING, dev->ifindex, &idev->cnf);
	}
}

int mif6_add(struct net *net, struct mr6_table *mrt, const struct mif6ctl *vifc, bool mrtsock)
{
	const int vifi = vifc->mif6c_mifi;
	struct mif_device *v = &mrt->vif6_table[vifi];
	if (mif_exists(mrt, vifi))
		return -EADDRINUSE;
	struct net_device *dev = nullptr;
	switch (vifc->mif6c_flags) {
	case MIF6F_REGISTER:
		if (const int err = mr_reg_vif_device<Ipv6Mr>(net, mrt, &dev))
			return err;
		break;
	case 0:
		dev = dev_get_by_index(net, vifc->mif6c_pifi);
		if (const int err = mr_found_vif_device(dev))
			return err;
		break;
	default:
		return -EINVAL;
	}
	mc_forwarding_add(dev, 1);

	v->rate_limit = vifc->vifc_rate_limit;
	v->flags = static_cast<u16>(vifc->mif6c_flags | (mrtsock ? 0 : MIF6F_STATIC));
	v->threshold = vifc->vifc_threshold;
	v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
	v->link = (v->flags & MIF6F_REGISTER) ? dev->iflink : dev->ifindex;

	mr_vif_install<Ipv6Mr>(mrt, vifi, dev);
	return 0;
}

// The TTLs of a request: 1 for each MIF in the first word of its set.
void ttls_of(const struct mf6cctl *mfc, unsigned char ttls[MAXMIFS])
{
	for (int i = 0; i < MAXMIFS; i++)
		ttls[i] = (mfc->mf6cc_ifset.ifs_bits[0] >> i) & 1 ? 1 : MFC_TTL_NONE;
}

int ip6mr_mfc_add(struct net *net, struct mr6_table *mrt, const struct mf6cctl *mfc, bool mrtsock, int parent)
{
	unsigned char ttls[MAXMIFS];
	ttls_of(mfc, ttls);
	return mr_mfc_add<Ipv6Mr>(net, mrt, mfc->mf6cc_origin.sin6_addr, mfc->mf6cc_mcastgrp.sin6_addr, mfc->mf6cc_parent,
				  ttls, mrtsock, parent);
}

int ip6mr_mfc_delete(struct mr6_table *mrt, const struct mf6cctl *mfc, int parent)
{
	return mr_mfc_delete<Ipv6Mr>(mrt, mfc->mf6cc_origin.sin6_addr, mfc->mf6cc_mcastgrp.sin6_addr, parent);
}

int Ipv6Mr::mfc_add(struct net *net, struct mr6_table *mrt, const struct mf6cctl *mfc, bool mrtsock, int parent)
{
	return ip6mr_mfc_add(net, mrt, mfc, mrtsock, parent);
}

int Ipv6Mr::mfc_delete(struct mr6_table *mrt, const struct mf6cctl *mfc, int parent)
{
	return ip6mr_mfc_delete(mrt, mfc, parent);
}

// Changed under the routing-netlink lock.
void mc_forwarding_all_add(struct net *net, int delta)
{
	net->ipv6->devconf_all->mc_forwarding += delta;
	inet6_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv6->devconf_all);
}

// Only the daemon's kind of socket starts routing.
int Ipv6Mr::start_routing(struct sock *sk, struct mr6_table *mrt, unsigned int optlen)
{
	if (!daemon_socket(sk))
		return -EOPNOTSUPP;
	if (optlen < sizeof(int))
		return -EINVAL;
	RtnlGuard rtnl;
	WriteLockBhGuard guard(mrt_lock);
	if (mrt->mroute6_sk)
		return -EADDRINUSE;
	mrt->mroute6_sk = sk;
	mc_forwarding_all_add(sock_net(sk), 1);
	return 0;
}

} // namespace

extern "C" {

int ip6mr_sk_done(struct sock *sk)
{
	struct net *net = sock_net(sk);
	int err = -EACCES;
	RtnlGuard rtnl;
	struct mr6_table *mrt;
	list_for_each_entry(mrt, &ip6mr_of(net)->mr6_tables, list) {
		if (sk != mrt->mroute6_sk)
			continue;
		{
			WriteLockBhGuard guard(mrt_lock);
			mrt->mroute6_sk = nullptr;
			mc_forwarding_all_add(net, -1);
		}
		mr_clean_tables<Ipv6Mr>(mrt, false);
		err = 0;
		break;
	}
	return err;
}

int ip6_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	return mr_setsockopt<Ipv6Mr>(sk, optname, optval, optlen);
}
EXPORT_SYMBOL(ip6_mroute_setsockopt);

int ip6_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	return mr_getsockopt<Ipv6Mr>(sk, optname, optval, optlen);
}

EXPORT_SYMBOL(ip6_mroute_getsockopt);

int ip6mr_ioctl(struct sock *sk, int cmd, void __user *arg)
{
	return mr_counters_ioctl<Ipv6Mr, sioc_mif_req6, sioc_sg_req6, &sioc_mif_req6::mifi>(
		sk, static_cast<unsigned int>(cmd), arg);
}

} // extern "C"

namespace {

int Ipv6Mr::stop_routing(struct sock *sk, struct mr6_table *) { return ip6mr_sk_done(sk); }

// An addition takes a mif6ctl, a deletion the MIF's index alone.
int Ipv6Mr::vif_option(struct net *net, struct mr6_table *mrt, struct sock *sk, bool add, const char __user *optval,
		       unsigned int optlen)
{
	if (add) {
		struct mif6ctl vif;
		if (const int err = mr_copy_vif_request<Ipv6Mr>(&vif, &mif6ctl::mif6c_mifi, optval, optlen))
			return err;
		RtnlGuard rtnl;
		return mif6_add(net, mrt, &vif, sk == daemon(mrt));
	}
	u16 mifi;
	if (const int err = mr_copy_request<Ipv6Mr>(&mifi, optval, optlen))
		return err;
	RtnlGuard rtnl;
	return mr_vif_delete<Ipv6Mr>(mrt, mifi, false, nullptr);
}

} // namespace

// ---- 32-bit callers' counters ----

namespace {

struct compat_sioc_mif_req6 {
	u16 mifi;
	u32 icount, ocount, ibytes, obytes;
};
static_assert(sizeof(compat_sioc_mif_req6) == 20);

struct compat_sioc_sg_req6 {
	struct sockaddr_in6 src;
	struct sockaddr_in6 grp;
	u32 pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(compat_sioc_sg_req6) == 68);
static_assert(__builtin_offsetof(compat_sioc_sg_req6, pktcnt) == 56);

} // namespace

extern "C" int ip6mr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	return mr_counters_ioctl<Ipv6Mr, compat_sioc_mif_req6, compat_sioc_sg_req6, &compat_sioc_mif_req6::mifi>(
		sk, cmd, arg);
}

// ---- the packet half's entry points ----

namespace {

// The source and destination a route reply reports: its RTA_SRC and
// RTA_DST (the unspecified address when absent), read from the message as
// far as it is built.
int reported_addresses(const struct sk_buff *skb, struct in6_addr *src, struct in6_addr *dst)
{
	constexpr unsigned int head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct rtmsg));
	if (skb->len < head)
		return -EINVAL;
	const auto *attrs = reinterpret_cast<const struct nlattr *>(skb->data + head);
	const int len = static_cast<int>(skb->len - head);
	*src = any_addr;
	*dst = any_addr;
	if (const struct nlattr *a = nla_find(attrs, len, RTA_SRC); a && nla_len(a) >= 16)
		memcpy(src, nla_data(a), 16);
	if (const struct nlattr *a = nla_find(attrs, len, RTA_DST); a && nla_len(a) >= 16)
		memcpy(dst, nla_data(a), 16);
	return 0;
}

} // namespace

extern "C" {

int ip6_mr_input(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct mr6_table *mrt = nullptr;
	const int err = table_for(net, 0, skb->dev->ifindex, skb->mark, &mrt);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	ReadLockGuard guard(mrt_lock);
	struct mfc6_cache *cache = mr_cache_find<Ipv6Mr>(mrt, ipv6_hdr(skb)->saddr, ipv6_hdr(skb)->daddr);
	if (!cache) {
		const int vif = mr_find_vif<Ipv6Mr>(mrt, skb->dev);
		if (vif >= 0)
			cache = mr_cache_find_any<Ipv6Mr>(mrt, ipv6_hdr(skb)->daddr, vif);
	}
	if (!cache) {
		const int vif = mr_find_vif<Ipv6Mr>(mrt, skb->dev);
		if (vif >= 0)
			return mr_cache_unresolved<Ipv6Mr>(mrt, vif, skb);
		guard.unlock();
		kfree_skb(skb);
		return -ENODEV;
	}
	ip6_mr_forward(net, mrt, skb, cache);
	return 0;
}

void ip6mr_expire_unresolved_now(struct net *net, u32 id)
{
	struct mr6_table *mrt;
	{
		RcuReadGuard rcu;
		mrt = ip6mr_get_table(net, id);
	}
	if (!mrt)
		return;
	SpinLockBhGuard guard(mfc_unres_lock);
	struct mfc6_cache *c;
	list_for_each_entry(c, &mrt->mfc6_unres_queue, list)
		c->mfc_un.unres.expires = jiffies;
	mr_expire_unres_locked<Ipv6Mr>(mrt);
}

struct sock *mroute6_socket(struct net *net, struct sk_buff *skb)
{
	struct mr6_table *mrt = nullptr;
	if (table_for(net, skb->dev->ifindex, skb->skb_iif ? skb->skb_iif : 1, skb->mark, &mrt) < 0)
		return nullptr;
	return mrt->mroute6_sk;
}

int ip6mr_get_route(struct net *net, struct sk_buff *skb, struct rtmsg *rtm, int nowait)
{
	struct mr6_table *mrt;
	{
		RcuReadGuard rcu;
		mrt = ip6mr_get_table(net, RT6_TABLE_MROUTE_DEFAULT);
	}
	if (!mrt)
		return -ENOENT;
	struct in6_addr src, dst;
	if (const int err = reported_addresses(skb, &src, &dst))
		return err;
	ReadLockBhGuard guard(mrt_lock);
	struct mfc6_cache *cache = mr_cache_find<Ipv6Mr>(mrt, src, dst);
	if (!cache && skb->dev) {
		const int vif = mr_find_vif<Ipv6Mr>(mrt, skb->dev);
		if (vif >= 0)
			cache = mr_cache_find_any<Ipv6Mr>(mrt, dst, vif);
	}
	if (cache) {
		if (!nowait && (rtm->rtm_flags & RTM_NOTIFY_FLAG))
			cache->mfc_flags |= MFC6F_NOTIFY;
		return mr_fill_resolution<Ipv6Mr>(mrt, skb, cache, rtm);
	}
	if (nowait)
		return -EAGAIN;
	const int vif = skb->dev ? mr_find_vif<Ipv6Mr>(mrt, skb->dev) : -1;
	if (vif < 0)
		return -ENODEV;
	// The query waits as a pseudo header (version 0) followed by a copy
	// of the reply as far as it is built; its message header names the
	// requester. Resolution completes that copy, expiry turns it into an
	// error message.
	const auto *reply = reinterpret_cast<const struct nlmsghdr *>(skb->data);
	struct sk_buff *item = skb_copy_expand(skb, sizeof(struct ipv6hdr), static_cast<int>(skb_tailroom(skb)), GFP_ATOMIC);
	if (!item)
		return -ENOMEM;
	NETLINK_CB(item).portid = reply->nlmsg_pid;
	skb_push(item, sizeof(struct ipv6hdr));
	skb_reset_network_header(item);
	struct ipv6hdr *hdr = ipv6_hdr(item);
	memset(hdr, 0, sizeof(*hdr));
	hdr->version = 0;
	hdr->nexthdr = NEXTHDR_NONE;
	hdr->hop_limit = 0;
	hdr->saddr = src;
	hdr->daddr = dst;
	return mr_cache_unresolved<Ipv6Mr>(mrt, vif, item);
}

} // extern "C"

// ---- /proc/net/ip6_mr_vif and /proc/net/ip6_mr_cache ----

namespace {

void Ipv6Mr::show_vif(struct seq_file *seq, ptrdiff_t index, const char *name, const Vif *vif)
{
	seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", index, name, vif->bytes_in, vif->pkt_in,
		   vif->bytes_out, vif->pkt_out, vif->flags);
}

// ---- devices going away, namespaces, start-up ----

int Ipv6Mr::add_pim_protocol() { return inet6_add_protocol(&pim6_protocol, PIM6_PROTOCOL); }

} // namespace

extern "C" int __init ip6_mr_init(void) { return mr_init<Ipv6Mr>(); }

extern "C" void ip6_mr_cleanup(void)
{
	unregister_netdevice_notifier(&mr_notifier<Ipv6Mr>);
	unregister_pernet_subsys(&mr_net_ops<Ipv6Mr>);
	kmem_cache_destroy(mrt_cachep);
}
