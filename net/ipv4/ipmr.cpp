// IPv4 multicast routing: the tables of each namespace (chosen by policy
// rules of family 128), their virtual interfaces and forwarding caches, the
// control requests of a routing daemon's raw IGMP socket, and the packet
// half: forwarding, the queue of packets waiting for the daemon, upcalls,
// PIM registers and route messages.
#include <uapi/varno/ip.h>
#include <uapi/varno/igmp.h>
#include <uapi/varno/netconf.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/socket.h>
#include <varno/capability.h>
#include <varno/checksum.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fib_rules.h>
#include <varno/flow.h>
#include <varno/inetdevice.h>
#include <varno/inetpeer.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/mroute.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/neighbour.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/proc_net_file.h>
#include <varno/raw.h>
#include <varno/rculist.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sprintf.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "mr_family.h"

namespace {

constexpr unsigned long MFC_UNRES_LIFE = 10 * HZ;   // an unresolved entry's life
constexpr unsigned long MFC_ASSERT_THRESH = 3 * HZ; // between wrong-interface upcalls
constexpr unsigned long MFC_EXPIRE_RETRY = HZ / 10;
constexpr int PIM_PROTOCOL = 103;
constexpr u8 PIM_V1_TYPE = 0x14; // IGMP type of a version 1 PIM message
constexpr u8 PIM_V1_REGISTER = 1;
constexpr u32 PIM_V1_VERSION = 0x10000000;
constexpr u8 PIM_REGISTER = 0x21; // version 2, register
constexpr u32 PIM_NULL_REGISTER = 0x40000000;
constexpr u32 MRT_TABLE_LIMIT = 1000000000;
constexpr int VIFF_REQUEST_MASK = VIFF_TUNNEL | VIFF_REGISTER | VIFF_USE_IFINDEX;

struct pimreghdr {
	u8 type;
	u8 reserved;
	u16 csum;
	u32 flags; // network order
};
static_assert(sizeof(pimreghdr) == 8);

// The tables of one namespace.
struct ipmr_net {
	struct list_head mr_tables; // RCU; writers hold the routing-netlink lock
	struct fib_rules_ops *mr_rules_ops;
};
int ipmr_net_id;

ipmr_net *ipmr_of(const struct net *net) { return static_cast<ipmr_net *>(net_generic(net, ipmr_net_id)); }

// Interface-table changes against the forwarding path.
DEFINE_RWLOCK(mrt_lock);
// Every table's unresolved queue.
DEFINE_SPINLOCK(mfc_unres_lock);
struct kmem_cache *mrt_cachep;

void ipmr_cache_free(struct mfc_cache *c);
void ipmr_cache_resolve(struct net *net, struct mr_table *mrt, struct mfc_cache *uc, struct mfc_cache *c);
void mc_forwarding_add(struct in_device *in_dev, int delta);

// A route query waiting on an unresolved entry: its pseudo header has
// version 0.
bool is_route_query(const struct sk_buff *skb) { return ip_hdr(skb)->version == 0; }

// Only a raw IGMP socket speaks for a routing daemon.
bool daemon_socket(const struct sock *sk) { return sk->sk_type == SOCK_RAW && sk->skc_num == IPPROTO_IGMP; }

// What the code both families share needs of IPv4.
struct Ipv4Mr {
	using Table = struct mr_table;
	using Cache = struct mfc_cache;
	using Vif = struct vif_device;
	using Addr = u32;

	static constexpr int RTM_FAMILY = RTNL_FAMILY_IPMR;
	static constexpr int RULE_GROUP = RTNLGRP_IPV4_RULE;
	static constexpr u32 MROUTE_GROUP = RTNLGRP_IPV4_MROUTE;
	static constexpr u32 DEFAULT_TABLE = RT_TABLE_MROUTE_DEFAULT;
	static constexpr int ENTRY_STATIC = MFC_STATIC;
	static constexpr int VIF_STATIC = VIFF_STATIC;
	static constexpr unsigned long UNRES_LIFE = MFC_UNRES_LIFE;
	static constexpr unsigned long UNRES_RETRY = MFC_EXPIRE_RETRY;
	static constexpr unsigned int PSEUDO_LEN = sizeof(struct iphdr);
	static constexpr const char *MFC_LISTING_TITLE = "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n";
	static constexpr const char *VIF_LISTING = "ip_mr_vif";
	static constexpr const char *MFC_LISTING = "ip_mr_cache";
	static constexpr const char *REG_NAME = "pimreg";
	static constexpr const char *CACHE_NAME = "ip_mrt_cache";
	static constexpr const char *INIT_NAME = "ip_mr_init";
	using Net = ipmr_net;
	static constexpr int *NET_ID = &ipmr_net_id;
	static constexpr int VIF_REGISTER = VIFF_REGISTER;
	// A negative option length is taken as unsigned: the value's 4 bytes.
	static constexpr mr_option_numbers OPT = {
		MRT_INIT, MRT_DONE, MRT_ADD_VIF, MRT_DEL_VIF, MRT_ADD_MFC, MRT_DEL_MFC, MRT_VERSION, MRT_ASSERT,
		MRT_PIM, MRT_TABLE, MRT_ADD_MFC_PROXY, MRT_DEL_MFC_PROXY};
	static constexpr bool NEGATIVE_OPTLEN_INVALID = false;
	// A request record is exactly its length.
	static constexpr bool LONGER_REQUESTS = false;
	using MfcRequest = struct mfcctl;
	static int request_parent(const MfcRequest &mfc) { return mfc.mfcc_parent; }
	static int mfc_add(struct net *net, Table *mrt, const MfcRequest *mfc, bool mrtsock, int parent);
	static int mfc_delete(Table *mrt, const MfcRequest *mfc, int parent);
	static struct sock *daemon(Table *mrt) { return rcu_dereference_protected(mrt->mroute_sk, true); }
	static int start_routing(struct sock *sk, Table *mrt, unsigned int optlen);
	static int stop_routing(struct sock *sk, Table *mrt);
	static int vif_option(struct net *net, Table *mrt, struct sock *sk, bool add, const char __user *optval,
			      unsigned int optlen);
	static constexpr u32 TABLE_LIMIT = MRT_TABLE_LIMIT;
	static constexpr bool TABLE_KEPT_ON_FAILURE = false;
	static void choose_table(struct sock *sk, u32 id) { raw_sk(sk)->ipmr_table = id; }
	static constexpr int VERSION = 0x0305;
	static bool option_socket(const struct sock *sk) { return daemon_socket(sk); }

	static struct list_head &tables(const struct net *net) { return ipmr_of(net)->mr_tables; }
	static struct fib_rules_ops *&rules_ops(const struct net *net) { return ipmr_of(net)->mr_rules_ops; }
	static struct list_head *lines(Table *t) { return t->mfc_cache_array; }
	static struct list_head &unres(Table *t) { return t->mfc_unres_queue; }
	static Vif *vifs(Table *t) { return t->vif_table; }
	static auto &origin(auto *c) { return c->mfc_origin; }
	static auto &group(auto *c) { return c->mfc_mcastgrp; }
	static auto &parent(auto *c) { return c->mfc_parent; }
	static u32 table_choice(struct sock *sk) { return raw_sk(sk)->ipmr_table; }

	static bool equal(u32 a, u32 b) { return a == b; }
	static bool any(u32 a) { return a == 0; }
	static bool is_multicast(u32 a) { return ipv4_is_multicast(a); }
	static unsigned int line(u32 mcastgrp, u32 origin) { return MFC_HASH(mcastgrp, origin); }
	static u32 request_addr(u32 a) { return a; }

	// The interface table is changed under mrt_lock; the resolved lines
	// are read under RCU.
	static rwlock_t &vif_lock() { return mrt_lock; }
	static spinlock_t &unres_lock() { return mfc_unres_lock; }
	static RcuReadGuard lines_reader() { return RcuReadGuard(); }
	static void lines_read_lock() { rcu_read_lock(); }
	static void lines_read_unlock() { rcu_read_unlock(); }

	static struct kmem_cache *&cache() { return mrt_cachep; }
	static void free(Cache *c) { ipmr_cache_free(c); }
	static void resolve(struct net *net, Table *mrt, Cache *uc, Cache *c) { ipmr_cache_resolve(net, mrt, uc, c); }
	static void expire_process(unsigned long arg) { mr_expire_process<Ipv4Mr>(arg); }
	static bool is_route_query(const struct sk_buff *skb) { return ::is_route_query(skb); }

	static constexpr int UNRES_MAX = MFC_UNRES_MAX;
	static constexpr u32 UNRES_PKTS = MFC_UNRES_PKTS;
	static constexpr u16 PARENT_NONE = MFC_PARENT_NONE;
	static const Addr &packet_origin(const struct sk_buff *skb) { return ip_hdr(skb)->saddr; }
	static const Addr &packet_group(const struct sk_buff *skb) { return ip_hdr(skb)->daddr; }
	static int report_nocache(Table *mrt, struct sk_buff *skb, int vifi);
	// The first entry of the queue starts its expiry timer.
	static void unresolved_queued(Table *mrt, Cache *c)
	{
		if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
			mod_timer(&mrt->ipmr_expire_timer, c->mfc_un.unres.expires);
	}

	static void mc_forwarding(struct net_device *dev, int delta)
	{
		if (struct in_device *in_dev = __in_dev_get_rtnl(dev))
			mc_forwarding_add(in_dev, delta);
	}
	// A tunnel or register device goes with its interface, unless it is
	// going already.
	static bool unregister_on_delete(unsigned short flags, struct net_device *, bool notify)
	{
		return (flags & (VIFF_TUNNEL | VIFF_REGISTER)) && !notify;
	}

	static void reg_vif_setup(struct net_device *dev);
	static int configure_reg_vif(struct net_device *dev);
	static int add_pim_protocol();

	static void *no_table_listing() { return nullptr; }
	static constexpr const char *VIF_LISTING_TITLE =
		"Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n";
	static void show_vif(struct seq_file *seq, ptrdiff_t index, const char *name, const Vif *vif);
	static void show_pair(struct seq_file *seq, const Cache *c)
	{
		seq_printf(seq, "%08X %08X", c->mfc_mcastgrp, c->mfc_origin);
	}
};

bool vif_exists(const struct mr_table *mrt, int vifi) { return mr_vif_exists<Ipv4Mr>(mrt, vifi); }
struct mr_table *ipmr_get_table(struct net *net, u32 id) { return mr_get_table<Ipv4Mr>(net, id); }

} // namespace

// ---- what IPv6 multicast routing shares ----

extern "C" {

int mr_rule_match(struct fib_rule *, struct flowi *, int) { return 1; }
int mr_rule_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **) { return 0; }
int mr_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 1; }
int mr_rule_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *frh)
{
	frh->dst_len = 0;
	frh->src_len = 0;
	frh->tos = 0;
	return 0;
}

void mr_answer_query(struct net *net, struct sk_buff *skb, unsigned int pseudo_len, int error)
{
	const u32 size = nlmsg_msg_size(sizeof(struct nlmsgerr));
	if (skb->len < pseudo_len + NLMSG_HDRLEN || skb->len - pseudo_len + skb_tailroom(skb) < size) {
		kfree_skb(skb);
		return;
	}
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb_pull(skb, pseudo_len));
	if (skb->len < size)
		skb_put(skb, size - skb->len);
	else
		skb_trim(skb, size);
	nlh->nlmsg_type = NLMSG_ERROR;
	nlh->nlmsg_len = size;
	auto *e = static_cast<struct nlmsgerr *>(nlmsg_data(nlh));
	e->error = error;
	memset(&e->msg, 0, sizeof(e->msg));
	rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
}

} // extern "C"

namespace {

// The table policy rules of family 128 choose for a flow.
int ipmr_fib_lookup(struct net *net, struct flowi4 *flp4, struct mr_table **mrt)
{
	return mr_fib_lookup<Ipv4Mr>(net, flp4, mrt);
}

struct mr_table *ipmr_rt_fib_lookup(struct net *net, struct sk_buff *skb)
{
	struct flowi4 fl4 = {};
	fl4.daddr = ip_hdr(skb)->daddr;
	fl4.saddr = ip_hdr(skb)->saddr;
	fl4.flowi4_tos = ip_hdr(skb)->tos & 0x1e;
	fl4.flowi4_mark = skb->mark;
	struct rtable *rt = skb_rtable(skb);
	if (rt && rt_is_output_route(rt)) {
		fl4.flowi4_oif = skb->dev->ifindex;
		fl4.flowi4_iif = 1;
	} else {
		fl4.flowi4_iif = skb->dev->ifindex;
	}
	struct mr_table *mrt = nullptr;
	const int err = ipmr_fib_lookup(net, &fl4, &mrt);
	if (err)
		return static_cast<struct mr_table *>(ERR_PTR(err));
	return mrt;
}

// ---- the forwarding cache ----

void ipmr_cache_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(mrt_cachep, container_of(head, struct mfc_cache, rcu));
}

void ipmr_cache_free(struct mfc_cache *c) { call_rcu_sched(&c->rcu, ipmr_cache_free_rcu); }

struct mfc_cache *ipmr_cache_find(struct mr_table *mrt, u32 origin, u32 mcastgrp)
{
	return mr_cache_find<Ipv4Mr>(mrt, origin, mcastgrp);
}

int ipmr_mfc_add(struct net *net, struct mr_table *mrt, const struct mfcctl *mfc, bool mrtsock, int parent)
{
	return mr_mfc_add<Ipv4Mr>(net, mrt, mfc->mfcc_origin, mfc->mfcc_mcastgrp, mfc->mfcc_parent, mfc->mfcc_ttls,
				  mrtsock, parent);
}

int ipmr_mfc_delete(struct mr_table *mrt, const struct mfcctl *mfc, int parent)
{
	return mr_mfc_delete<Ipv4Mr>(mrt, mfc->mfcc_origin, mfc->mfcc_mcastgrp, parent);
}

int Ipv4Mr::mfc_add(struct net *net, struct mr_table *mrt, const struct mfcctl *mfc, bool mrtsock, int parent)
{
	return ipmr_mfc_add(net, mrt, mfc, mrtsock, parent);
}

int Ipv4Mr::mfc_delete(struct mr_table *mrt, const struct mfcctl *mfc, int parent)
{
	return ipmr_mfc_delete(mrt, mfc, parent);
}

// ---- virtual interfaces ----

void announce_mc_forwarding(struct net *net, int ifindex, struct ipv4_devconf *conf)
{
	inet_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, ifindex, conf);
}

void mc_forwarding_add(struct in_device *in_dev, int delta)
{
	struct ipv4_devconf *conf = &in_dev->cnf;
	conf->data[IPV4_DEVCONF_MC_FORWARDING - 1] += delta;
	announce_mc_forwarding(dev_net(in_dev->dev), in_dev->dev->ifindex, conf);
	ip_rt_multicast_event(in_dev);
}

netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev);

const struct net_device_ops reg_vif_netdev_ops = {
	.ndo_start_xmit = reg_vif_xmit,
};

void Ipv4Mr::reg_vif_setup(struct net_device *dev)
{
	mr_reg_vif_setup(dev, &reg_vif_netdev_ops, sizeof(struct iphdr));
}

// The configuration every created interface device gets: all IPv4 and ARP
// settings explicit, no reverse-path filter, and the device up.
int Ipv4Mr::configure_reg_vif(struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return -ENOBUFS;
	ipv4_devconf_setall(&in_dev->cnf);
	if (in_dev->arp_parms)
		in_dev->arp_parms->data_state |= (1UL << NEIGH_VAR_DATA_MAX) - 1;
	ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_RP_FILTER, 0);
	return dev_open(dev) ? -ENOBUFS : 0;
}

int vif_add(struct net *net, struct mr_table *mrt, const struct vifctl *vifc, bool mrtsock)
{
	const int vifi = vifc->vifc_vifi;
	struct vif_device *v = &mrt->vif_table[vifi];
	if (vif_exists(mrt, vifi))
		return -EADDRINUSE;
	struct net_device *dev = nullptr;
	switch (vifc->vifc_flags) {
	case VIFF_REGISTER:
		if (const int err = mr_reg_vif_device<Ipv4Mr>(net, mrt, &dev))
			return err;
		break;
	case VIFF_TUNNEL:
		// IP-in-IP tunnel devices are made by the tunnel driver's
		// "tunl0" device, and this system holds no such driver: no
		// device can make one.
		return -ENOBUFS;
	case VIFF_USE_IFINDEX:
	case 0:
		if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
			dev = dev_get_by_index(net, vifc->vifc_lcl_ifindex);
			if (dev && !__in_dev_get_rtnl(dev)) {
				dev_put(dev);
				return -EADDRNOTAVAIL;
			}
		} else {
			dev = ip_dev_find(net, vifc->vifc_lcl_addr);
		}
		if (const int err = mr_found_vif_device(dev))
			return err;
		break;
	default:
		return -EINVAL;
	}
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev) {
		// Nothing of the failed request stays behind.
		dev_set_allmulti(dev, -1);
		if (vifc->vifc_flags == VIFF_REGISTER)
			unregister_netdevice_queue(dev, nullptr);
		dev_put(dev);
		return -EADDRNOTAVAIL;
	}
	mc_forwarding_add(in_dev, 1);

	v->rate_limit = vifc->vifc_rate_limit;
	v->local = vifc->vifc_lcl_addr;
	v->remote = vifc->vifc_rmt_addr;
	v->flags = static_cast<unsigned short>(vifc->vifc_flags | (mrtsock ? 0 : VIFF_STATIC));
	v->threshold = vifc->vifc_threshold;
	v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
	v->link = dev->ifindex;
	if (v->flags & (VIFF_TUNNEL | VIFF_REGISTER))
		v->link = dev->iflink;

	mr_vif_install<Ipv4Mr>(mrt, vifi, dev);
	return 0;
}

// ---- the daemon's exit ----

void mc_forwarding_all_add(struct net *net, int delta)
{
	struct ipv4_devconf *all = net_ipv4(net)->devconf_all;
	all->data[IPV4_DEVCONF_MC_FORWARDING - 1] += delta;
	announce_mc_forwarding(net, NETCONFA_IFINDEX_ALL, all);
}

void mrtsock_destruct(struct sock *sk)
{
	struct net *net = sock_net(sk);
	RtnlGuard rtnl;
	struct mr_table *mrt;
	list_for_each_entry(mrt, &ipmr_of(net)->mr_tables, list) {
		if (sk == rcu_dereference_protected(mrt->mroute_sk, true)) {
			mc_forwarding_all_add(net, -1);
			RCU_INIT_POINTER(mrt->mroute_sk, nullptr);
			mr_clean_tables<Ipv4Mr>(mrt, false);
		}
	}
}

// ---- socket options and ioctls ----

int Ipv4Mr::start_routing(struct sock *sk, struct mr_table *mrt, unsigned int optlen)
{
	if (optlen != sizeof(int))
		return -EINVAL;
	RtnlGuard rtnl;
	if (rcu_dereference_protected(mrt->mroute_sk, true))
		return -EADDRINUSE;
	const int err = ip_ra_control(sk, 1, mrtsock_destruct);
	if (err)
		return err;
	rcu_assign_pointer(mrt->mroute_sk, sk);
	mc_forwarding_all_add(sock_net(sk), 1);
	return 0;
}

int Ipv4Mr::stop_routing(struct sock *sk, struct mr_table *mrt)
{
	if (sk != rcu_access_pointer(mrt->mroute_sk))
		return -EACCES;
	return ip_ra_control(sk, 0, nullptr);
}

// Both interface options take a vifctl; a deletion reads only its index.
int Ipv4Mr::vif_option(struct net *net, struct mr_table *mrt, struct sock *sk, bool add, const char __user *optval,
		       unsigned int optlen)
{
	struct vifctl vif;
	if (const int err = mr_copy_vif_request<Ipv4Mr>(&vif, &vifctl::vifc_vifi, optval, optlen))
		return err;
	RtnlGuard rtnl;
	if (add)
		return vif_add(net, mrt, &vif, sk == daemon(mrt));
	return mr_vif_delete<Ipv4Mr>(mrt, vif.vifc_vifi, false, nullptr);
}

} // namespace

extern "C" {

int ip_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	return mr_setsockopt<Ipv4Mr>(sk, optname, optval, optlen);
}
EXPORT_SYMBOL(ip_mroute_setsockopt);

int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	return mr_getsockopt<Ipv4Mr>(sk, optname, optval, optlen);
}

EXPORT_SYMBOL(ip_mroute_getsockopt);

int ipmr_ioctl(struct sock *sk, int cmd, void __user *arg)
{
	return mr_counters_ioctl<Ipv4Mr, sioc_vif_req, sioc_sg_req, &sioc_vif_req::vifi>(
		sk, static_cast<unsigned int>(cmd), arg);
}

} // extern "C"

// ---- the packet half ----

namespace {

int ipmr_find_vif(struct mr_table *mrt, const struct net_device *dev) { return mr_find_vif<Ipv4Mr>(mrt, dev); }

// Queues an upcall for the daemon: assert is IGMPMSG_NOCACHE,
// IGMPMSG_WRONGVIF or IGMPMSG_WHOLEPKT.
int ipmr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, int vifi, int assert)
{
	const unsigned int ihl = ip_hdr(pkt)->ihl * 4U;
	struct sk_buff *skb;
	if (assert == IGMPMSG_WHOLEPKT)
		skb = skb_realloc_headroom(pkt, sizeof(struct iphdr));
	else
		skb = alloc_skb(128, GFP_ATOMIC);
	if (!skb)
		return -ENOBUFS;

	if (assert == IGMPMSG_WHOLEPKT) {
		// The whole packet follows a copy of its own header.
		skb_push(skb, sizeof(struct iphdr));
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		memcpy(skb->data, pkt->data, sizeof(struct iphdr));
		auto *msg = reinterpret_cast<struct igmpmsg *>(skb_network_header(skb));
		msg->im_msgtype = IGMPMSG_WHOLEPKT;
		msg->im_mbz = 0;
		msg->im_vif = static_cast<u8>(mrt->mroute_reg_vif_num);
		ip_hdr(skb)->ihl = sizeof(struct iphdr) >> 2;
		ip_hdr(skb)->tot_len = htons(ntohs(ip_hdr(pkt)->tot_len) + sizeof(struct iphdr));
	} else {
		// The packet's header, then an IGMP-shaped header.
		skb_reset_network_header(skb);
		memcpy(skb_put(skb, ihl), pkt->data, ihl);
		ip_hdr(skb)->protocol = 0; // im_mbz
		auto *msg = reinterpret_cast<struct igmpmsg *>(skb_network_header(skb));
		msg->im_vif = static_cast<u8>(vifi);
		skb_dst_set(skb, dst_clone(skb_dst(pkt)));
		auto *igmp = reinterpret_cast<struct igmphdr *>(skb_put(skb, sizeof(struct igmphdr)));
		memset(igmp, 0, sizeof(*igmp));
		igmp->type = static_cast<u8>(assert);
		msg->im_msgtype = static_cast<u8>(assert);
		ip_hdr(skb)->tot_len = htons(static_cast<u16>(skb->len));
		skb->transport_header = skb->network_header;
	}

	RcuReadGuard rcu;
	return mr_queue_report(rcu_dereference(mrt->mroute_sk), skb, "mroute");
}

int Ipv4Mr::report_nocache(struct mr_table *mrt, struct sk_buff *skb, int vifi)
{
	return ipmr_cache_report(mrt, skb, vifi, IGMPMSG_NOCACHE);
}

void answer_query_with_error(struct net *net, struct sk_buff *skb, int error)
{
	mr_answer_query(net, skb, sizeof(struct iphdr), error);
}

int ipmr_forward_finish(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	ip_inc_stats(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
	ip_add_stats(net, IPSTATS_MIB_OUTOCTETS, skb->len);
	if (IPCB(skb)->opt.optlen)
		ip_forward_options(skb);
	return dst_output(skb);
}

// Wraps the packet in an IP-in-IP header from saddr to daddr for a tunnel
// interface.
void ip_encap(struct net *, struct sk_buff *skb, u32 saddr, u32 daddr)
{
	const struct iphdr *old_iph = ip_hdr(skb);
	skb_push(skb, sizeof(struct iphdr));
	skb->transport_header = skb->network_header;
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->tos = old_iph->tos;
	iph->ttl = old_iph->ttl;
	iph->frag_off = 0;
	iph->daddr = daddr;
	iph->saddr = saddr;
	iph->protocol = IPPROTO_IPIP;
	iph->ihl = 5;
	iph->tot_len = htons(static_cast<u16>(skb->len));
	__ip_select_ident(iph, 1);
	ip_send_check(iph);
	memset(&IPCB(skb)->opt, 0, sizeof(IPCB(skb)->opt));
}

void ipmr_queue_xmit(struct net *net, struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *, int vifi)
{
	struct vif_device *vif = &mrt->vif_table[vifi];
	if (mr_xmit_consumed<Ipv4Mr>(vif, skb, [&] { ipmr_cache_report(mrt, skb, vifi, IGMPMSG_WHOLEPKT); }))
		return;
	const struct iphdr *iph = ip_hdr(skb);
	const bool tunnel = vif->flags & VIFF_TUNNEL;
	const unsigned int encap = tunnel ? sizeof(struct iphdr) : 0;
	struct flowi4 fl4 = {};
	fl4.flowi4_oif = vif->link;
	fl4.flowi4_tos = iph->tos & 0x1e;
	fl4.flowi4_proto = IPPROTO_IPIP;
	fl4.daddr = tunnel ? vif->remote : iph->daddr;
	fl4.saddr = tunnel ? vif->local : 0;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return;
	}
	struct net_device *dev = rt->dst.dev;
	if (skb->len + encap > dst_mtu(&rt->dst) && (ntohs(ip_hdr(skb)->frag_off) & IP_DF)) {
		// Fragmenting is not done here; nothing tells the sender.
		ip_inc_stats(net, IPSTATS_MIB_FRAGFAILS);
		ip_rt_put(rt);
		kfree_skb(skb);
		return;
	}
	const unsigned int room = encap + ll_reserved_space(dev) + rt->dst.header_len;
	if (skb_cow(skb, room)) {
		ip_rt_put(rt);
		kfree_skb(skb);
		return;
	}
	vif->pkt_out++;
	vif->bytes_out += skb->len;
	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	ip_decrease_ttl(ip_hdr(skb));
	if (tunnel) {
		ip_encap(net, skb, vif->local, vif->remote);
		vif->dev->stats.tx_packets++;
		vif->dev->stats.tx_bytes += skb->len;
	}
	IPCB(skb)->flags |= IPSKB_FORWARDED;
	NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, skb, skb->dev, dev, ipmr_forward_finish);
}

void ip_mr_forward(struct net *net, struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *cache, bool local)
{
	mr_forward<Ipv4Mr>(
		mrt, skb, cache, local, MFC_ASSERT_THRESH, [](const struct sk_buff *p) { return ip_hdr(p)->ttl; },
		[skb] { return rt_is_output_route(skb_rtable(skb)); },
		[&](struct sk_buff *p, int vifi) { ipmr_queue_xmit(net, mrt, p, cache, vifi); },
		[&](int vifi) { ipmr_cache_report(mrt, skb, vifi, IGMPMSG_WRONGVIF); });
}

void ipmr_cache_resolve(struct net *net, struct mr_table *mrt, struct mfc_cache *uc, struct mfc_cache *c);

// Moves the packet to the register device and receives it there.
int __pim_rcv(struct mr_table *mrt, struct sk_buff *skb, unsigned int pimlen)
{
	const struct iphdr *encap = reinterpret_cast<const struct iphdr *>(skb_transport_header(skb) + pimlen);
	if (!ipv4_is_multicast(encap->daddr) || encap->tot_len == 0 ||
	    ntohs(encap->tot_len) + pimlen > skb->len)
		return 1;
	struct net_device *reg_dev = mr_reg_vif_dev_hold<Ipv4Mr, ReadLockBhGuard>(mrt);
	if (!reg_dev)
		return 1;
	mr_register_deliver(skb, reg_dev, encap, htons(0x0800), false, true);
	return 0;
}

// The checksum of a version 2 register: over the 8-byte header, or when
// that does not verify, over the whole message.
bool pim_checksum_ok(struct sk_buff *skb, const struct pimreghdr *pim)
{
	if (csum_fold(csum_partial(pim, sizeof(*pim), 0)) == 0)
		return true;
	return csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0)) == 0;
}

// A register message of either PIM version, whose header is a Header: it
// goes to the table the packet's flow selects when accept(table, header)
// lets it, and is dropped otherwise. Always 0: the packet is consumed.
template <typename Header, typename Accept>
int pim_register_rcv(struct sk_buff *skb, Accept accept)
{
	if (pskb_may_pull(skb, sizeof(Header) + sizeof(struct iphdr))) {
		const auto *pim = reinterpret_cast<const Header *>(skb_transport_header(skb));
		struct mr_table *mrt = ipmr_rt_fib_lookup(dev_net(skb->dev), skb);
		if (!IS_ERR(mrt) && accept(mrt, pim) && !__pim_rcv(mrt, skb, sizeof(Header)))
			return 0;
	}
	kfree_skb(skb);
	return 0;
}

int pim_rcv(struct sk_buff *skb)
{
	return pim_register_rcv<struct pimreghdr>(skb, [skb](const struct mr_table *, const struct pimreghdr *pim) {
		return pim->type == PIM_REGISTER && !(pim->flags & htonl(PIM_NULL_REGISTER)) &&
		       pim_checksum_ok(skb, pim);
	});
}

const struct net_protocol pim_protocol = {
	.handler = pim_rcv,
	.netns_ok = 1,
};

} // namespace

extern "C" {

int pim_rcv_v1(struct sk_buff *skb)
{
	// Version 1 registers come inside IGMP, and only to a table whose
	// daemon asked for PIM.
	return pim_register_rcv<struct igmphdr>(skb, [](const struct mr_table *mrt, const struct igmphdr *pim) {
		return mrt->mroute_do_pim && pim->group == htonl(PIM_V1_VERSION) && pim->code == PIM_V1_REGISTER;
	});
}

int ip_mr_input(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const bool local = skb_rtable(skb)->rt_flags & RTCF_LOCAL;
	if (IPCB(skb)->flags & IPSKB_FORWARDED) {
		// Sent by us already: only our own members may still want it.
		if (local)
			return ip_local_deliver(skb);
		kfree_skb(skb);
		return 0;
	}
	struct mr_table *mrt = ipmr_rt_fib_lookup(net, skb);
	if (IS_ERR(mrt)) {
		kfree_skb(skb);
		return static_cast<int>(PTR_ERR(mrt));
	}
	if (!local) {
		if (IPCB(skb)->opt.router_alert) {
			if (ip_call_ra_chain(skb))
				return 0;
		} else if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
			// IGMP packets the host is not a member for go to the
			// daemon as they are.
			struct sock *mroute_sk = rcu_dereference(mrt->mroute_sk);
			if (mroute_sk) {
				raw_rcv(mroute_sk, skb);
				return 0;
			}
		}
	}

	struct mfc_cache *cache = ipmr_cache_find(mrt, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
	if (!cache) {
		const int vif = ipmr_find_vif(mrt, skb->dev);
		if (vif >= 0)
			cache = mr_cache_find_any<Ipv4Mr>(mrt, ip_hdr(skb)->daddr, vif);
	}
	if (!cache) {
		if (local) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
			ip_local_deliver(skb);
			if (!skb2)
				return -ENOBUFS;
			skb = skb2;
		}
		ReadLockGuard guard(mrt_lock);
		const int vif = ipmr_find_vif(mrt, skb->dev);
		if (vif < 0) {
			guard.unlock();
			kfree_skb(skb);
			return -ENODEV;
		}
		const int err = mr_cache_unresolved<Ipv4Mr>(mrt, vif, skb);
		return err;
	}
	{
		ReadLockGuard guard(mrt_lock);
		ip_mr_forward(net, mrt, skb, cache, local);
	}
	if (local)
		return ip_local_deliver(skb);
	return 0;
}

} // extern "C"

namespace {

netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct flowi4 fl4 = {};
	fl4.flowi4_oif = dev->ifindex;
	fl4.flowi4_iif = skb->skb_iif ? skb->skb_iif : 1;
	fl4.flowi4_mark = skb->mark;
	struct mr_table *mrt = nullptr;
	if (ipmr_fib_lookup(net, &fl4, &mrt) < 0)
		mrt = nullptr;
	return mr_reg_vif_send<Ipv4Mr>(mrt, skb, dev,
				       [&] { ipmr_cache_report(mrt, skb, mrt->mroute_reg_vif_num, IGMPMSG_WHOLEPKT); });
}

} // namespace

// ---- route messages ----

namespace {

void ipmr_cache_resolve(struct net *net, struct mr_table *mrt, struct mfc_cache *uc, struct mfc_cache *c)
{
	while (struct sk_buff *skb = __skb_dequeue(&uc->mfc_un.unres.unresolved)) {
		if (!is_route_query(skb)) {
			ip_mr_forward(net, mrt, skb, c, false);
			continue;
		}
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb_pull(skb, sizeof(struct iphdr)));
		auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
		if (mr_fill_resolution<Ipv4Mr>(mrt, skb, c, rtm) > 0) {
			nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(nlh));
			rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
		} else {
			skb_push(skb, sizeof(struct iphdr));
			answer_query_with_error(net, skb, -EMSGSIZE);
		}
	}
}

} // namespace

extern "C" int ipmr_get_route(struct net *net, struct sk_buff *skb, u32 saddr, u32 daddr, struct rtmsg *rtm,
			      int nowait)
{
	struct mr_table *mrt = ipmr_get_table(net, RT_TABLE_MROUTE_DEFAULT);
	if (!mrt)
		return -ENOENT;
	RcuReadGuard rcu;
	struct mfc_cache *cache = ipmr_cache_find(mrt, saddr, daddr);
	if (!cache && skb->dev) {
		const int vif = ipmr_find_vif(mrt, skb->dev);
		if (vif >= 0)
			cache = mr_cache_find_any<Ipv4Mr>(mrt, daddr, vif);
	}
	if (!cache) {
		if (nowait)
			return -EAGAIN;
		ReadLockBhGuard guard(mrt_lock);
		struct net_device *dev = skb->dev;
		const int vif = dev ? ipmr_find_vif(mrt, dev) : -1;
		if (vif < 0)
			return -ENODEV;
		struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
		if (!skb2)
			return -ENOMEM;
		skb_push(skb2, sizeof(struct iphdr));
		skb_reset_network_header(skb2);
		struct iphdr *iph = ip_hdr(skb2);
		iph->ihl = sizeof(struct iphdr) >> 2;
		iph->saddr = saddr;
		iph->daddr = daddr;
		iph->version = 0;
		return mr_cache_unresolved<Ipv4Mr>(mrt, vif, skb2);
	}
	ReadLockBhGuard guard(mrt_lock);
	if (!nowait && (rtm->rtm_flags & RTM_F_NOTIFY))
		cache->mfc_flags |= MFC_NOTIFY;
	return mr_fill_resolution<Ipv4Mr>(mrt, skb, cache, rtm);
}

// ---- 32-bit callers' counters ----

namespace {

struct compat_sioc_vif_req {
	u16 vifi;
	u32 icount, ocount, ibytes, obytes;
};
static_assert(sizeof(compat_sioc_vif_req) == 20);

struct compat_sioc_sg_req {
	u32 src, grp;
	u32 pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(compat_sioc_sg_req) == 20);

} // namespace

extern "C" int ipmr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	return mr_counters_ioctl<Ipv4Mr, compat_sioc_vif_req, compat_sioc_sg_req, &compat_sioc_vif_req::vifi>(sk, cmd,
													      arg);
}

// ---- /proc/net/ip_mr_vif and /proc/net/ip_mr_cache ----

namespace {

void Ipv4Mr::show_vif(struct seq_file *seq, ptrdiff_t index, const char *name, const Vif *vif)
{
	seq_printf(seq, "%2zd %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", static_cast<ssize_t>(index), name,
		   vif->bytes_in, vif->pkt_in, vif->bytes_out, vif->pkt_out, vif->flags, vif->local, vif->remote);
}

// ---- devices going away, namespaces, start-up ----

int Ipv4Mr::add_pim_protocol() { return inet_add_protocol(&pim_protocol, PIM_PROTOCOL); }

} // namespace

extern "C" int __init ip_mr_init(void) { return mr_init<Ipv4Mr>(); }
