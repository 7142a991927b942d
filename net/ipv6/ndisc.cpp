// Neighbour discovery: the IPv6 neighbour table with its defaults, the
// entries and proxy entries it makes, the messages it sends (solicitations,
// advertisements, router solicitations, redirects) and the processing of
// the messages it receives.
//
// Entries that need no resolution work: multicast keys map to their link
// address, the loopback and no-ARP devices use their own, point-to-point
// links their broadcast address.
//
// Messages go out as the namespace's discovery socket's: hop limit 255
// from it, and no multicast loop-back, so that a host never hears its own
// solicitations (a duplicate address probe of its own included).
#include <uapi/varno/if_ether.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/addrconf.h>
#include <varno/dst.h>
#include <asm/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/icmpv6.h>
#include <varno/ip6_route.h>
#include <varno/net_namespace.h>
#include <varno/skbuff.h>
#include <varno/if_inet6.h>
#include <varno/ipv6_proto.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/jiffies.h>
#include <varno/string.h>
#include <varno/ndisc.h>
#include <varno/ndisc_options.h>
#include <varno/neighbour.h>
#include <varno/inetpeer.h>
#include <varno/inet_sock.h>
#include <varno/sock.h>
#include <varno/netns_ipv6.h>
#include <varno/sched.h>
#include <varno/sysctl.h>
#include <varno/ip6_fib.h>
#include <varno/xfrm.h>
#include "addrconf_internal.h"

extern "C" u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key[4];
	memcpy(key, pkey, sizeof(key));
	const unsigned long id = reinterpret_cast<unsigned long>(dev);
	return ((key[0] ^ static_cast<u32>((id >> 32) ^ id)) * hash_rnd[0]) + key[1] * hash_rnd[1] +
	       key[2] * hash_rnd[2] + key[3] * hash_rnd[3];
}

extern "C" int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI: {
		const u8 mapped[6] = {0x33, 0x33, addr->s6_addr[12], addr->s6_addr[13], addr->s6_addr[14],
				      addr->s6_addr[15]};
		memcpy(buf, mapped, sizeof(mapped));
		return 0;
	}
	case ARPHRD_ARCNET:
		buf[0] = 0;
		return 0;
	case ARPHRD_INFINIBAND: {
		const u8 *bc = dev->broadcast;
		const u8 head[10] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, static_cast<u8>((bc[5] & 0x0F) | 0x10), 0x60, 0x1B,
				     bc[8], bc[9]};
		memcpy(buf, head, sizeof(head));
		memcpy(buf + 10, addr->s6_addr + 6, 10);
		return 0;
	}
	case ARPHRD_IPGRE: {
		u32 bcast;
		memcpy(&bcast, dev->broadcast, 4);
		if (bcast) {
			memcpy(buf, dev->broadcast, 4);
			return 0;
		}
		if (ipv6_addr_type(addr) & ADDRTYPE_MAPPED) {
			memcpy(buf, addr->s6_addr + 12, 4);
			return 0;
		}
		return -EINVAL;
	}
	default:
		if (dir) {
			memcpy(buf, dev->broadcast, dev->addr_len);
			return 0;
		}
		return -EINVAL;
	}
}

// Resolution of a unicast neighbour: unicast probes to the target first,
// then the user-space resolver, then the solicited-node group.
static void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct in6_addr target;
	memcpy(&target, neigh->primary_key, sizeof(target));
	struct net_device *dev = neigh->dev;
	const struct in6_addr *saddr = nullptr;
	if (skb) {
		const struct in6_addr *src = &ipv6_hdr(skb)->saddr;
		if (ipv6_chk_addr(dev_net(dev), src, dev, 1))
			saddr = src;
	}
	const int probes = atomic_read(&neigh->probes);
	const int ucast = static_cast<int>(neigh_var(neigh->parms, NEIGH_VAR_UCAST_PROBES));
	if (probes < ucast) {
		if (!(neigh->nud_state & NUD_VALID) && net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "ICMPv6: %s: trying to ucast probe in NUD_INVALID: %pI6\n", "ndisc_solicit",
			       &target);
		ndisc_send_ns(dev, neigh, &target, &target, saddr);
	} else if (probes - ucast < static_cast<int>(neigh_var(neigh->parms, NEIGH_VAR_APP_PROBES))) {
		neigh_app_ns(neigh);
	} else {
		struct in6_addr mcaddr;
		addrconf_addr_solict_mult(&target, &mcaddr);
		ndisc_send_ns(dev, nullptr, &target, &mcaddr, saddr);
	}
}

static void ndisc_error_report(struct neighbour *, struct sk_buff *skb)
{
	if (struct dst_entry *dst = skb_dst(skb); dst && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb(skb);
}

static constexpr struct neigh_ops ndisc_generic_ops =
	neigh_resolving_ops(AF_INET6, ndisc_solicit, ndisc_error_report, false);
static constexpr struct neigh_ops ndisc_hh_ops = neigh_resolving_ops(AF_INET6, ndisc_solicit, ndisc_error_report, true);
static constexpr struct neigh_ops ndisc_direct_ops = neigh_direct_ops(AF_INET6);

extern "C" int ndisc_constructor(struct neighbour *neigh)
{
	struct in6_addr addr;
	memcpy(&addr, neigh->primary_key, sizeof(addr));
	struct net_device *dev = neigh->dev;

	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return -EINVAL;
	neigh_parms_put(neigh->parms);
	neigh->parms = neigh_parms_clone(idev->nd_parms);

	const bool is_multicast = ipv6_addr_is_multicast(&addr);
	neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &ndisc_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	if (is_multicast) {
		neigh->nud_state = NUD_NOARP;
		ndisc_mc_map(&addr, reinterpret_cast<char *>(neigh->ha), dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
		if (dev->flags & IFF_LOOPBACK)
			neigh->type = RTN_LOCAL;
	} else if (dev->flags & IFF_POINTOPOINT) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
	neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

// ---------------------------------------------------------------- sending

namespace {


// Writes a link-layer address option and returns the byte after it.
u8 *ndisc_fill_addr_option(u8 *opt, u8 type, const struct net_device *dev)
{
	const int space = ndisc_opt_addr_space(dev);
	const int pad = ndisc_addr_option_pad(dev->type);
	memset(opt, 0, static_cast<size_t>(space));
	opt[0] = type;
	opt[1] = static_cast<u8>(space >> 3);
	memcpy(opt + 2 + pad, dev->dev_addr, dev->addr_len);
	return opt + space;
}

struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len)
{
	const int hlen = static_cast<int>(((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16);
	const int tlen = dev->needed_tailroom;
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(hlen + static_cast<int>(sizeof(struct ipv6hdr)) + len + tlen),
					GFP_ATOMIC);
	if (!skb) {
		if (net_ratelimit())
			printk(KERN_ERR "ICMPv6: ndisc: %s failed to allocate an skb\n", "ndisc_alloc_skb");
		return nullptr;
	}
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	skb_reserve(skb, static_cast<unsigned int>(hlen + static_cast<int>(sizeof(struct ipv6hdr))));
	skb_reset_transport_header(skb);
	// Charged to the discovery socket, whose send-buffer limit is not
	// applied.
	if (struct sock *sk = dev_net(dev)->ipv6->ndisc_sk)
		skb_set_owner_w(skb, sk);
	return skb;
}

// Routes, checksums, heads and sends a message built at the transport
// position.
void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	const u8 type = skb_transport_header(skb)[0];
	if (!skb_dst(skb)) {
		// The namespace's discovery socket sends every message: the
		// security module labels the flow by it.
		struct flowi6 fl6;
		icmpv6_flow_init(net->ipv6->ndisc_sk, &fl6, type, saddr, daddr, dev->ifindex);
		struct rt6_info *rt = icmp6_dst_alloc(dev, &fl6);
		if (IS_ERR(rt)) {
			kfree_skb(skb);
			return;
		}
		skb_dst_set(skb, &rt->dst);
	}
	struct dst_entry *dst = skb_dst(skb);
	struct inet6_dev *idev = reinterpret_cast<struct rt6_info *>(dst)->rt6i_idev;

	const u32 len = skb->len;
	u8 *msg = skb_transport_header(skb);
	msg[2] = msg[3] = 0;
	const __sum16 sum = csum_ipv6_magic(saddr, daddr, len, NEXTHDR_ICMP, csum_partial(msg, static_cast<int>(len), 0));
	memcpy(msg + 2, &sum, sizeof(sum));

	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	memset(hdr, 0, sizeof(*hdr));
	hdr->version = 6;
	hdr->payload_len = htons(static_cast<u16>(len));
	hdr->nexthdr = NEXTHDR_ICMP;
	struct sock *sk = net->ipv6->ndisc_sk;
	hdr->hop_limit = sk ? static_cast<u8>(inet6_sk(sk)->hop_limit) : 255;
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;

	ip6_inc_stats(net, idev, IPSTATS_MIB_OUTPKTS);
	ip6_add_stats(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	const int err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
	if (!err && idev) {
		if (idev->stats.icmpv6msgdev)
			atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[256 + type]);
		if (idev->stats.icmpv6dev)
			atomic_long_inc(&idev->stats.icmpv6dev->mibs[ICMP6_MIB_OUTMSGS]);
	}
}

// Builds and sends a message of `type` with a head of head_len bytes,
// zeroed but for the type and what fill(head) writes, followed by the
// device's link-layer address in an option of type `option` when
// with_lladdr is set.
template <typename Fill>
void ndisc_send_message(struct net_device *dev, u8 type, unsigned int head_len, bool with_lladdr, u8 option,
			Fill fill, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	const unsigned int optlen = with_lladdr ? static_cast<unsigned int>(ndisc_opt_addr_space(dev)) : 0;
	struct sk_buff *skb = ndisc_alloc_skb(dev, static_cast<int>(head_len + optlen));
	if (!skb)
		return;
	u8 *msg = skb_put(skb, head_len + optlen);
	memset(msg, 0, head_len);
	msg[0] = type;
	fill(msg);
	if (with_lladdr)
		ndisc_fill_addr_option(msg + head_len, option, dev);
	ndisc_send_skb(skb, daddr, saddr);
}

} // namespace

extern "C" void ndisc_send_ns(struct net_device *dev, struct neighbour *, const struct in6_addr *solicit,
			      const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct in6_addr addr_buf;
	if (!saddr) {
		if (ipv6_get_lladdr(dev, &addr_buf, ADDRF_TENTATIVE | ADDRF_OPTIMISTIC))
			return;
		saddr = &addr_buf;
	}
	const bool inc_opt = dev->addr_len && !ipv6_addr_any(saddr);
	ndisc_send_message(
		dev, NDISC_NEIGHBOUR_SOLICITATION, sizeof(struct nd_msg), inc_opt, ND_OPT_SOURCE_LL_ADDR,
		[solicit](u8 *head) { reinterpret_cast<struct nd_msg *>(head)->target = *solicit; }, daddr, saddr);
}

extern "C" void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	bool send_sllao = dev->addr_len != 0;
	if (send_sllao) {
		// An optimistic source must not announce its link address.
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), saddr, dev, 1);
		if (!ifp || (ifp->flags & ADDRF_OPTIMISTIC))
			send_sllao = false;
		if (ifp)
			in6_ifa_put(ifp);
	}
	ndisc_send_message(
		dev, NDISC_ROUTER_SOLICITATION, sizeof(struct rs_msg), send_sllao, ND_OPT_SOURCE_LL_ADDR, [](u8 *) {},
		daddr, saddr);
}

extern "C" void ndisc_send_na(struct net_device *dev, struct neighbour *, const struct in6_addr *daddr,
			      const struct in6_addr *solicited_addr, bool router, bool solicited, bool override,
			      bool inc_opt)
{
	struct net *net = dev_net(dev);
	struct in6_addr tmpaddr;
	const struct in6_addr *src_addr;
	if (struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, solicited_addr, dev, 1)) {
		src_addr = solicited_addr;
		// An optimistic address must not take over a neighbour's cache entry.
		if (ifp->flags & ADDRF_OPTIMISTIC)
			override = false;
		inc_opt |= ifp->idev->cnf.force_tllao != 0;
		in6_ifa_put(ifp);
	} else {
		if (ipv6_dev_get_saddr(net, dev, daddr, 0, &tmpaddr))
			return;
		src_addr = &tmpaddr;
	}
	if (!dev->addr_len)
		inc_opt = false;
	const u8 flags = static_cast<u8>((router ? ND_NA_ROUTER : 0) | (solicited ? ND_NA_SOLICITED : 0) |
					 (override ? ND_NA_OVERRIDE : 0));
	ndisc_send_message(
		dev, NDISC_NEIGHBOUR_ADVERTISEMENT, sizeof(struct nd_msg), inc_opt, ND_OPT_TARGET_LL_ADDR,
		[flags, solicited_addr](u8 *head) {
			auto *msg = reinterpret_cast<struct nd_msg *>(head);
			msg->icmp6_data[0] = flags;
			msg->target = *solicited_addr;
		},
		daddr, src_addr);
}

static const struct in6_addr ndisc_allnodes = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

extern "C" void ndisc_send_unsol_na(struct net_device *dev)
{
	struct inet6_dev *idev = in6_dev_get(dev);
	if (!idev)
		return;
	{
		ReadLockBhGuard g(idev->lock);
		struct inet6_ifaddr *ifa;
		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			ndisc_send_na(dev, nullptr, &ndisc_allnodes, &ifa->addr, idev->cnf.forwarding != 0, false, true,
				      true);
		}
	}
	in6_dev_put(idev);
}

// Room left for the redirected packet: the minimum MTU less the IPv6 header
// and the fixed redirect message.
constexpr int NDISC_REDIRECT_ROOM = 1280 - 40 - static_cast<int>(sizeof(struct rd_msg));
static_assert(NDISC_REDIRECT_ROOM == 1200);

// The redirected-header option length (a multiple of 8, 0 for none) for a
// forwarded packet of pkt_len bytes beside optlen bytes of other options.
static int ndisc_redirect_hdr_len(int optlen, int pkt_len)
{
	const int room = NDISC_REDIRECT_ROOM - optlen;
	return (room < pkt_len + 8 ? room : pkt_len + 8) & ~7;
}

extern "C" void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct in6_addr saddr_buf;
	if (ipv6_get_lladdr(dev, &saddr_buf, ADDRF_TENTATIVE))
		return;
	const struct ipv6hdr *fwd = ipv6_hdr(skb);
	if (!ipv6_addr_equal(&fwd->daddr, target) && ipv6_addr_type(target) != (ADDRTYPE_UNICAST | ADDRTYPE_LINKLOCAL))
		return;

	struct flowi6 fl6;
	icmpv6_flow_init(net->ipv6->ndisc_sk, &fl6, NDISC_REDIRECT, &saddr_buf, &fwd->saddr, dev->ifindex);
	struct rt6_info *route = ip6_route_output(net, nullptr, &fl6);
	if (route->dst.error) {
		ip6_rt_put(route);
		return;
	}
	// The redirect is protected as any other message to that source; the
	// lookup consumes the route when it fails.
	struct dst_entry *dst = xfrm_lookup(net, &route->dst, flowi6_to_flowi(&fl6), nullptr, 0);
	if (IS_ERR(dst))
		return;
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	// The source must be a neighbour: a gateway route says it is not.
	if (rt->rt6i_flags & RT6F_GATEWAY) {
		ip6_rt_put(rt);
		return;
	}
	bool allowed = false;
	if (struct inet_peer_base *peers = net->ipv6->peers) {
		struct inetpeer_addr key{};
		memcpy(key.a4, &rt->rt6i_dst.addr, sizeof(key.a4));
		key.family = 10;
		if (struct inet_peer *peer = inet_getpeer(peers, &key, 1)) {
			allowed = inet_peer_xrlim_allow(peer, 1 * HZ);
			inet_putpeer(peer);
		}
	}
	if (!allowed) {
		ip6_rt_put(rt);
		return;
	}

	u8 ha_buf[MAX_ADDR_LEN];
	bool have_ha = false;
	if (dev->addr_len) {
		struct dst_entry *fdst = skb_dst(skb);
		struct neighbour *neigh = neigh_lookup(&nd_tbl, target, fdst ? fdst->dev : dev);
		if (!neigh) {
			ip6_rt_put(rt);
			return;
		}
		{
			ReadLockBhGuard g(neigh->lock);
			if (neigh->nud_state & NUD_VALID) {
				memcpy(ha_buf, neigh->ha, dev->addr_len);
				have_ha = true;
			}
		}
		neigh_release(neigh);
	}
	const int optlen = have_ha ? ndisc_opt_addr_space(dev) : 0;
	const u8 *fwd_start = skb_network_header(skb);
	const int fwd_len = static_cast<int>(skb->len) + static_cast<int>(skb->data - fwd_start);
	const int rd_len = ndisc_redirect_hdr_len(optlen, fwd_len);

	struct sk_buff *buff = ndisc_alloc_skb(dev, static_cast<int>(sizeof(struct rd_msg)) + optlen + rd_len);
	if (!buff) {
		ip6_rt_put(rt);
		return;
	}
	auto *msg = reinterpret_cast<struct rd_msg *>(
		skb_put(buff, static_cast<unsigned int>(static_cast<int>(sizeof(struct rd_msg)) + optlen + rd_len)));
	memset(msg, 0, sizeof(*msg));
	msg->icmp6_type = NDISC_REDIRECT;
	msg->target = *target;
	msg->dest = fwd->daddr;
	u8 *opt = msg->opt;
	if (have_ha) {
		const int pad = ndisc_addr_option_pad(dev->type);
		memset(opt, 0, static_cast<size_t>(optlen));
		opt[0] = ND_OPT_TARGET_LL_ADDR;
		opt[1] = static_cast<u8>(optlen >> 3);
		memcpy(opt + 2 + pad, ha_buf, dev->addr_len);
		opt += optlen;
	}
	if (rd_len) {
		memset(opt, 0, 8);
		opt[0] = ND_OPT_REDIRECT_HDR;
		opt[1] = static_cast<u8>(rd_len >> 3);
		memcpy(opt + 8, fwd_start, static_cast<size_t>(rd_len - 8));
	}
	const struct in6_addr to = fwd->saddr;
	skb_dst_set(buff, &rt->dst);
	ndisc_send_skb(buff, &to, &saddr_buf);
}

// ---------------------------------------------------------------- proxy entries

// A proxied address is answered like our own: the device listens on its
// solicited-node group.
static int pndisc_constructor(struct pneigh_entry *n)
{
	struct net_device *dev = n->dev;
	if (!dev || !__in6_dev_get_rtnl(dev))
		return -EINVAL;
	struct in6_addr addr, maddr;
	memcpy(&addr, n->key, sizeof(addr));
	addrconf_addr_solict_mult(&addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
	return 0;
}

static void pndisc_destructor(struct pneigh_entry *n)
{
	struct net_device *dev = n->dev;
	if (!dev)
		return;
	struct inet6_dev *idev = in6_dev_get(dev);
	if (!idev)
		return;
	struct in6_addr addr, maddr;
	memcpy(&addr, n->key, sizeof(addr));
	addrconf_addr_solict_mult(&addr, &maddr);
	__ipv6_dev_mc_dec(idev, &maddr);
	in6_dev_put(idev);
}

// A solicitation held back by the proxy delay.
static void pndisc_redo(struct sk_buff *skb)
{
	ndisc_recv_ns(skb);
	kfree_skb(skb);
}

// ---------------------------------------------------------------- device events

static int ndisc_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	switch (event) {
	case NETDEV_CHANGEADDR: {
		neigh_changeaddr(&nd_tbl, dev);
		fib6_run_gc(0, net, false);
		struct inet6_dev *idev = in6_dev_get(dev);
		if (!idev)
			break;
		if (idev->cnf.ndisc_notify)
			ndisc_send_unsol_na(dev);
		in6_dev_put(idev);
		break;
	}
	case NETDEV_DOWN:
		neigh_ifdown(&nd_tbl, dev);
		fib6_run_gc(0, net, false);
		break;
	case NETDEV_NOTIFY_PEERS:
		ndisc_send_unsol_na(dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ndisc_netdev_notifier = {.notifier_call = ndisc_netdev_event};

extern "C" int ndisc_late_init(void) { return register_netdevice_notifier(&ndisc_netdev_notifier); }
extern "C" void ndisc_late_cleanup(void) { unregister_netdevice_notifier(&ndisc_netdev_notifier); }

// ---------------------------------------------------------------- the neighbour timing files

// Warns about a file kept for old programs, once per new command name and
// at most five times in all.
static void ndisc_warn_deprecated_sysctl(struct ctl_table *ctl, const char *dev_name)
{
	static char warncomm[TASK_COMM_LEN];
	static int warned;
	if (strcmp(warncomm, current->comm) && warned < 5) {
		strlcpy(warncomm, current->comm, sizeof(warncomm));
		printk(KERN_WARNING "ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
				    "net.ipv6.neigh.%s.%s_ms instead\n",
		       warncomm, "syscall", dev_name, ctl->procname, dev_name, ctl->procname);
		warned++;
	}
}

extern "C" int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
					  loff_t *ppos)
{
	auto *dev = static_cast<struct net_device *>(ctl->extra1);
	const char *name = ctl->procname;
	if (!strcmp(name, "retrans_time") || !strcmp(name, "base_reachable_time"))
		ndisc_warn_deprecated_sysctl(ctl, dev ? dev->name : "default");

	int ret;
	if (!strcmp(name, "retrans_time"))
		ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(name, "base_reachable_time"))
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(name, "retrans_time_ms") || !strcmp(name, "base_reachable_time_ms"))
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;

	if (write && ret == 0 && dev) {
		if (struct inet6_dev *idev = in6_dev_get(dev)) {
			if (ctl->data == &idev->nd_parms->data[NEIGH_VAR_BASE_REACHABLE_TIME])
				idev->nd_parms->reachable_time = static_cast<int>(neigh_rand_reach_time(
					static_cast<unsigned long>(neigh_var(idev->nd_parms, NEIGH_VAR_BASE_REACHABLE_TIME))));
			idev->tstamp = jiffies;
			inet6_ifinfo_notify(RTM_NEWLINK, idev);
			in6_dev_put(idev);
		}
	}
	return ret;
}

static constexpr struct neigh_table make_nd_tbl()
{
	// Neighbour discovery takes the newest answer at once: no lock time.
	struct neigh_table t = neigh_default_table(&nd_tbl, 0);
	t.family = 10;
	t.key_len = 16;
	t.hash = ndisc_hash;
	t.constructor = ndisc_constructor;
	t.pconstructor = pndisc_constructor;
	t.pdestructor = pndisc_destructor;
	t.proxy_redo = pndisc_redo;
	t.id = "ndisc_cache";
	return t;
}

extern "C" {
constinit struct neigh_table nd_tbl = make_nd_tbl();

int ndisc_net_init(struct net *net)
{
	struct sock *sk;
	if (const int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, NEXTHDR_ICMP, net)) {
		if (net_ratelimit())
			printk(KERN_ERR "ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
		return err;
	}
	struct ipv6_pinfo *np = inet6_sk(sk);
	np->hop_limit = 255;
	np->mc_loop = 0;
	net->ipv6->ndisc_sk = sk;
	return 0;
}

void ndisc_net_exit(struct net *net)
{
	if (struct sock *sk = net->ipv6->ndisc_sk) {
		net->ipv6->ndisc_sk = nullptr;
		inet_ctl_sock_destroy(sk);
	}
}

constinit struct pernet_operations ndisc_net_ops = pernet_ops(ndisc_net_init, ndisc_net_exit);

int ndisc_init(void)
{
	if (const int err = register_pernet_subsys(&ndisc_net_ops))
		return err;
	neigh_table_init(&nd_tbl);
	if (const int err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_ifinfo_sysctl_change)) {
		neigh_table_clear(&nd_tbl);
		unregister_pernet_subsys(&ndisc_net_ops);
		return err;
	}
	return 0;
}

void ndisc_cleanup(void)
{
	neigh_sysctl_unregister(&nd_tbl.parms);
	neigh_table_clear(&nd_tbl);
	unregister_pernet_subsys(&ndisc_net_ops);
}
}

// ---------------------------------------------------------------- receiving

namespace {

// The link-layer address in an address option, or NULL when the option is
// not the size the device's addresses need.
const u8 *ndisc_opt_addr_data(const struct nd_opt_hdr *p, const struct net_device *dev)
{
	if (!p || p->nd_opt_len * 8 != ndisc_opt_addr_space(dev))
		return nullptr;
	return reinterpret_cast<const u8 *>(p) + 2 + ndisc_addr_option_pad(dev->type);
}

bool ipv6_addr_is_solict_mult(const struct in6_addr *a)
{
	static constexpr u8 head[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
	return memcmp(a->s6_addr, head, sizeof(head)) == 0;
}

// Bytes of options after a fixed message of fixed_len at the transport
// header; negative when the message is shorter.
int ndisc_opt_len(const struct sk_buff *skb, size_t fixed_len)
{
	return static_cast<int>(skb_tail_pointer(skb) - skb_transport_header(skb)) - static_cast<int>(fixed_len);
}

// The link-layer address a message's option carries, in *lladdr (nullptr
// when the message has no such option): false when the options are
// malformed or the address does not suit the device, and the message is
// dropped.
template <typename Msg>
bool ndisc_option_lladdr(const struct sk_buff *skb, Msg *msg, int option, const u8 **lladdr)
{
	struct ndisc_options ndopts;
	if (!ndisc_parse_options(msg->opt, ndisc_opt_len(skb, sizeof(*msg)), &ndopts))
		return false;
	*lladdr = nullptr;
	if (const struct nd_opt_hdr *opt = ndopts.nd_opt_array[option]) {
		*lladdr = ndisc_opt_addr_data(opt, skb->dev);
		if (!*lladdr)
			return false;
	}
	return true;
}

// The neighbour of addr on dev, made when absent and create is set; with a
// reference.
struct neighbour *ndisc_neigh_get(const struct in6_addr *addr, struct net_device *dev, bool create)
{
	struct neighbour *n = neigh_lookup(&nd_tbl, addr, dev);
	if (n || !create)
		return n;
	n = neigh_create(&nd_tbl, addr, dev);
	return IS_ERR(n) ? nullptr : n;
}

// The proxy entry's router flag: 1 or 0, or -1 when addr is not proxied on
// dev.
int pndisc_is_router(const struct in6_addr *addr, struct net_device *dev)
{
	ReadLockBhGuard g(nd_tbl.lock);
	struct pneigh_entry *n = __pneigh_lookup(&nd_tbl, dev_net(dev), addr, dev);
	return n ? (n->flags & NTF_ROUTER) != 0 : -1;
}

void ndisc_recv_na(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct nd_msg))
		return;
	auto *msg = reinterpret_cast<struct nd_msg *>(skb_transport_header(skb));
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	const u8 flags = msg->icmp6_data[0];
	if (ipv6_addr_is_multicast(&msg->target))
		return;
	if (ipv6_addr_is_multicast(daddr) && (flags & ND_NA_SOLICITED))
		return;
	const u8 *lladdr;
	if (!ndisc_option_lladdr(skb, msg, ND_OPT_TARGET_LL_ADDR, &lladdr))
		return;
	if (struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &msg->target, dev, 1)) {
		if (skb->pkt_type != PACKET_LOOPBACK && (ifp->flags & ADDRF_TENTATIVE)) {
			addrconf_dad_failure(ifp);
			return;
		}
		if (skb->pkt_type != PACKET_LOOPBACK && net_ratelimit())
			printk(KERN_WARNING "ICMPv6: NA: someone advertises our address %pI6 on %s!\n", &ifp->addr,
			       ifp->idev->dev->name);
		in6_ifa_put(ifp);
		return;
	}
	struct neighbour *neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
	if (!neigh)
		return;
	const u8 old_flags = neigh->flags;
	bool update = !(neigh->nud_state & NUD_FAILED);
	// Our own link address for a target we answer for: our proxy's echo.
	if (update && lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) && net_ipv6(net)->devconf_all->forwarding &&
	    net_ipv6(net)->devconf_all->proxy_ndp && pndisc_is_router(&msg->target, dev) >= 0)
		update = false;
	if (update) {
		neigh_update(neigh, lladdr, (flags & ND_NA_SOLICITED) ? NUD_REACHABLE : NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | ((flags & ND_NA_OVERRIDE) ? static_cast<u32>(NEIGH_UPDATE_F_OVERRIDE) : 0U) |
				     NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
				     ((flags & ND_NA_ROUTER) ? static_cast<u32>(NEIGH_UPDATE_F_ISROUTER) : 0U));
		if ((old_flags & ~neigh->flags) & NTF_ROUTER) {
			struct in6_addr gw = *saddr;
			rt6_clean_tohost(net, &gw);
		}
	}
	neigh_release(neigh);
}

void ndisc_recv_rs(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct rs_msg))
		return;
	auto *msg = reinterpret_cast<struct rs_msg *>(skb_transport_header(skb));
	struct net_device *dev = skb->dev;
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev) {
		if (net_ratelimit())
			printk(KERN_ERR "ICMPv6: RS: can't find in6 device\n");
		return;
	}
	// Only a router takes note of solicitations.
	if (!idev->cnf.forwarding || ipv6_addr_any(saddr))
		return;
	const u8 *lladdr;
	if (!ndisc_option_lladdr(skb, msg, ND_OPT_SOURCE_LL_ADDR, &lladdr))
		return;
	if (struct neighbour *neigh = ndisc_neigh_get(saddr, dev, true)) {
		neigh_update(neigh, lladdr, NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
		neigh_release(neigh);
	}
}

// One user option of an advertisement to the namespace's listeners.
void ndisc_ra_useropt(struct sk_buff *ra, struct nd_opt_hdr *opt)
{
	struct net *net = dev_net(ra->dev);
	const int opt_len = opt->nd_opt_len * 8;
	const size_t payload = NLMSG_ALIGN(sizeof(struct nduseroptmsg)) + static_cast<size_t>(opt_len) +
			       nla_total_size(sizeof(struct in6_addr));
	struct sk_buff *skb = nlmsg_new(payload, GFP_ATOMIC);
	if (!skb) {
		rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, -ENOBUFS);
		return;
	}
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT,
					 static_cast<int>(sizeof(struct nduseroptmsg)) + opt_len, 0);
	if (!nlh) {
		kfree_skb(skb);
		rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, -EMSGSIZE);
		return;
	}
	auto *m = static_cast<struct nduseroptmsg *>(nlmsg_data(nlh));
	memset(m, 0, sizeof(*m));
	m->nduseropt_family = 10;
	m->nduseropt_opts_len = static_cast<u16>(opt_len);
	m->nduseropt_ifindex = ra->dev->ifindex;
	const u8 *icmp = skb_transport_header(ra);
	m->nduseropt_icmp_type = icmp[0];
	m->nduseropt_icmp_code = icmp[1];
	memcpy(m + 1, opt, static_cast<size_t>(opt_len));
	if (nla_put(skb, NDUSEROPT_SRCADDR, sizeof(struct in6_addr), &ipv6_hdr(ra)->saddr)) {
		kfree_skb(skb);
		rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, -EMSGSIZE);
		return;
	}
	nlmsg_end(skb, nlh);
	rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
}

bool ndisc_accept_ra(const struct inet6_dev *idev)
{
	return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

// A retransmission or reachable time in milliseconds as jiffies, at least
// 100 ms.
unsigned long ndisc_ra_ms_to_jiffies(u32 ms)
{
	const unsigned long j = static_cast<unsigned long>(ms) * HZ / 1000;
	return j < HZ / 10 ? HZ / 10 : j;
}

// The default route through the advertising router: added, refreshed or
// removed by the router lifetime. false when the route or its neighbour
// could not be had (the advertisement is dropped).
static bool ra_update_default_router(const struct ra_msg *ra, const struct in6_addr &saddr, struct net_device *dev,
				     struct inet6_dev *in6_dev, struct rt6_info *&rt, struct neighbour *&neigh)
{
	const unsigned long lifetime = ntohs(ra->icmp6_rt_lifetime);
	unsigned int pref = (ra->icmp6_addrconf_flags & ND_RA_PREF_MASK) >> ND_RA_PREF_SHIFT;
	if (pref == ICMPV6_ROUTER_PREF_INVALID || !in6_dev->cnf.accept_ra_rtr_pref)
		pref = ICMPV6_ROUTER_PREF_MEDIUM;
	rt = rt6_get_dflt_router(&saddr, dev);
	if (rt) {
		neigh = ndisc_neigh_get(&rt->rt6i_gateway, rt->dst.dev, true);
		if (!neigh) {
			printk(KERN_ERR "ICMPv6: RA: %s got default router without neighbour\n",
			       "ndisc_router_discovery");
			return false;
		}
	}
	if (rt && lifetime == 0) {
		ip6_del_rt(rt);
		rt = nullptr;
	}
	if (!rt && lifetime) {
		rt = rt6_add_dflt_router(&saddr, dev, pref);
		if (!rt) {
			printk(KERN_ERR "ICMPv6: RA: %s failed to add default route\n",
			       "ndisc_router_discovery");
			return false;
		}
		if (neigh)
			neigh_release(neigh);
		neigh = ndisc_neigh_get(&rt->rt6i_gateway, rt->dst.dev, true);
		if (!neigh) {
			printk(KERN_ERR "ICMPv6: RA: %s got default router without neighbour\n",
			       "ndisc_router_discovery");
			return false;
		}
		neigh->flags |= NTF_ROUTER;
	} else if (rt) {
		rt->rt6i_flags = (rt->rt6i_flags & ~RT6F_PREF) | (pref << 27);
	}
	if (rt) {
		rt->dst.expires = jiffies + lifetime * HZ;
		rt->rt6i_flags |= RT6F_EXPIRES;
	}
	return true;
}

// The hop limit and the neighbour discovery timers the router advertises.
static void ra_update_parameters(const struct ra_msg *ra, struct inet6_dev *in6_dev, struct rt6_info *rt)
{
	if (ra->icmp6_hop_limit) {
		if (in6_dev->cnf.hop_limit < ra->icmp6_hop_limit)
			in6_dev->cnf.hop_limit = ra->icmp6_hop_limit;
		if (rt)
			dst_metric_set(&rt->dst, RTAX_HOPLIMIT, ra->icmp6_hop_limit);
	}

	if (in6_dev->nd_parms) {
		if (const u32 rtime = ntohl(ra->retrans_timer)) {
			neigh_var_set(in6_dev->nd_parms, NEIGH_VAR_RETRANS_TIME,
				      static_cast<int>(ndisc_ra_ms_to_jiffies(rtime)));
			in6_dev->tstamp = jiffies;
			inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
		}
		if (const u32 rtime = ntohl(ra->reachable_time)) {
			const int base = static_cast<int>(ndisc_ra_ms_to_jiffies(rtime));
			if (base != neigh_var(in6_dev->nd_parms, NEIGH_VAR_BASE_REACHABLE_TIME)) {
				neigh_var_set(in6_dev->nd_parms, NEIGH_VAR_BASE_REACHABLE_TIME, base);
				neigh_var_set(in6_dev->nd_parms, NEIGH_VAR_GC_STALETIME, 3 * base);
				in6_dev->nd_parms->reachable_time =
					static_cast<int>(neigh_rand_reach_time(static_cast<unsigned long>(base)));
				in6_dev->tstamp = jiffies;
				inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
			}
		}
	}
}

// The options of an accepted advertisement: route information, prefixes,
// the link MTU and the options user space asked for.
static void ra_process_options(struct sk_buff *skb, struct net *net, struct inet6_dev *in6_dev,
			       const struct in6_addr &saddr, struct ndisc_options &ndopts, struct rt6_info *rt)
{
	struct net_device *dev = skb->dev;
	if (!ipv6_chk_addr(net, &saddr, nullptr, 0) && in6_dev->cnf.accept_ra_rtr_pref) {
		for (struct nd_opt_hdr *p = ndopts.nd_opts_ri; p; p = ndisc_next_option(p, ndopts.nd_opts_ri_end)) {
			const u8 plen = reinterpret_cast<const u8 *>(p)[2];
			if (plen == 0 &&
			    (skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT || !in6_dev->cnf.accept_ra_defrtr))
				continue;
			if (plen > in6_dev->cnf.accept_ra_rt_info_max_plen)
				continue;
			rt6_route_rcv(dev, reinterpret_cast<u8 *>(p), p->nd_opt_len * 8, &saddr);
		}
	}

	if (skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
		return;

	if (in6_dev->cnf.accept_ra_pinfo) {
		for (struct nd_opt_hdr *p = ndopts.nd_opt_array[ND_OPT_PREFIX_INFO]; p;
		     p = ndisc_next_option(p, ndopts.nd_opt_array[0]))
			addrconf_prefix_rcv(dev, reinterpret_cast<u8 *>(p), p->nd_opt_len * 8,
					    ndopts.nd_opt_array[ND_OPT_SOURCE_LL_ADDR] != nullptr);
	}

	if (const struct nd_opt_hdr *mtu_opt = ndopts.nd_opt_array[ND_OPT_MTU]) {
		u32 mtu_be;
		memcpy(&mtu_be, reinterpret_cast<const u8 *>(mtu_opt) + 4, sizeof(mtu_be));
		const u32 mtu = ntohl(mtu_be);
		if (mtu >= IPV6_MIN_MTU && mtu <= dev->mtu && static_cast<u32>(in6_dev->cnf.mtu6) != mtu) {
			in6_dev->cnf.mtu6 = static_cast<s32>(mtu);
			if (rt)
				dst_metric_set(&rt->dst, RTAX_MTU, mtu);
			rt6_mtu_change(dev, mtu);
		}
	}

	for (struct nd_opt_hdr *p = ndopts.nd_useropts; p; p = ndisc_next_useropt(p, ndopts.nd_useropts_end))
		ndisc_ra_useropt(skb, p);
}

void ndisc_router_discovery(struct sk_buff *skb)
{
	auto *ra = reinterpret_cast<struct ra_msg *>(skb_transport_header(skb));
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	const struct in6_addr saddr = ipv6_hdr(skb)->saddr;
	const int optlen = ndisc_opt_len(skb, sizeof(*ra));

	if (!(ipv6_addr_type(&saddr) & ADDRTYPE_LINKLOCAL) || optlen < 0)
		return;
	if (skb->ndisc_nodetype == NDISC_NODETYPE_HOST)
		return;
	struct inet6_dev *in6_dev = __in6_dev_get(dev);
	if (!in6_dev) {
		if (net_ratelimit())
			printk(KERN_ERR "ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
		return;
	}
	struct ndisc_options ndopts;
	if (!ndisc_parse_options(reinterpret_cast<u8 *>(ra + 1), optlen, &ndopts))
		return;

	struct rt6_info *rt = nullptr;
	struct neighbour *neigh = nullptr;
	// Releases what the steps below took, on every way out.
	struct Held {
		struct rt6_info *&rt;
		struct neighbour *&neigh;
		~Held()
		{
			if (rt)
				ip6_rt_put(rt);
			if (neigh)
				neigh_release(neigh);
		}
	} held{rt, neigh};

	if (ndisc_accept_ra(in6_dev) && skb->ndisc_nodetype != NDISC_NODETYPE_NODEFAULT) {
		if (in6_dev->if_flags & IDEV_RS_SENT)
			in6_dev->if_flags |= IDEV_RA_RCVD;
		in6_dev->if_flags = (in6_dev->if_flags & ~(IDEV_RA_MANAGED | IDEV_RA_OTHERCONF)) |
				    ((ra->icmp6_addrconf_flags & ND_RA_MANAGED) ? static_cast<u32>(IDEV_RA_MANAGED) : 0U) |
				    ((ra->icmp6_addrconf_flags & ND_RA_OTHER) ? static_cast<u32>(IDEV_RA_OTHERCONF) : 0U);

		if (in6_dev->cnf.accept_ra_defrtr && !ipv6_chk_addr(net, &saddr, nullptr, 0) &&
		    !ra_update_default_router(ra, saddr, dev, in6_dev, rt, neigh))
			return;

		ra_update_parameters(ra, in6_dev, rt);
	}

	if (!neigh)
		neigh = ndisc_neigh_get(&saddr, dev, true);
	if (neigh) {
		const u8 *lladdr = nullptr;
		if (const struct nd_opt_hdr *sll = ndopts.nd_opt_array[ND_OPT_SOURCE_LL_ADDR]) {
			lladdr = ndisc_opt_addr_data(sll, dev);
			if (!lladdr)
				return;
		}
		neigh_update(neigh, lladdr, NUD_STALE,
			     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
				     NEIGH_UPDATE_F_ISROUTER);
	}

	if (!ndisc_accept_ra(in6_dev))
		return;

	ra_process_options(skb, net, in6_dev, saddr, ndopts, rt);
}

void ndisc_redirect_rcv(struct sk_buff *skb)
{
	if (skb->ndisc_nodetype == NDISC_NODETYPE_HOST || skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT)
		return;
	if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & ADDRTYPE_LINKLOCAL))
		return;
	auto *msg = reinterpret_cast<struct rd_msg *>(skb_transport_header(skb));
	const int optlen = ndisc_opt_len(skb, sizeof(*msg));
	struct ndisc_options ndopts;
	if (optlen < 0 || !ndisc_parse_options(msg->opt, optlen, &ndopts))
		return;
	struct nd_opt_hdr *rd = ndopts.nd_opt_array[ND_OPT_REDIRECT_HDR];
	if (!rd) {
		ip6_redirect_no_header(skb, dev_net(skb->dev), skb->dev->ifindex, 0);
		return;
	}
	// The quoted packet starts after the option's 8-byte header.
	u8 *quoted = reinterpret_cast<u8 *>(rd) + 8;
	if (quoted > skb_tail_pointer(skb))
		return;
	skb_pull(skb, static_cast<unsigned int>(quoted - skb->data));
	icmpv6_notify(skb, NDISC_REDIRECT, 0, 0);
}

} // namespace

extern "C" void ndisc_recv_ns(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct nd_msg))
		return;
	auto *msg = reinterpret_cast<struct nd_msg *>(skb_transport_header(skb));
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	const bool dad = ipv6_addr_any(saddr);

	if (ipv6_addr_is_multicast(&msg->target))
		return;
	// A duplicate address probe goes to the target's solicited-node group.
	if (dad && !ipv6_addr_is_solict_mult(daddr))
		return;
	const u8 *lladdr;
	if (!ndisc_option_lladdr(skb, msg, ND_OPT_SOURCE_LL_ADDR, &lladdr))
		return;
	// A duplicate address probe comes from no address, so it names no
	// link address either.
	if (lladdr && dad)
		return;
	const bool inc = ipv6_addr_is_multicast(daddr);

	int is_router = -1;
	struct inet6_dev *idev;
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &msg->target, dev, 1);
	if (ifp) {
		if (ifp->flags & (ADDRF_TENTATIVE | ADDRF_OPTIMISTIC)) {
			if (dad) {
				// Another node is detecting the same address.
				addrconf_dad_failure(ifp);
				return;
			}
			if (!(ifp->flags & ADDRF_OPTIMISTIC)) {
				in6_ifa_put(ifp);
				return;
			}
		}
		idev = ifp->idev;
	} else {
		idev = in6_dev_get(dev);
		if (!idev)
			return;
		bool answer = ipv6_chk_acast_addr(net, dev, &msg->target);
		if (!answer && idev->cnf.forwarding && (net_ipv6(net)->devconf_all->proxy_ndp || idev->cnf.proxy_ndp)) {
			is_router = pndisc_is_router(&msg->target, dev);
			answer = is_router >= 0;
		}
		if (!answer) {
			in6_dev_put(idev);
			return;
		}
		if (!(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) && skb->pkt_type != PACKET_HOST && inc &&
		    neigh_var(idev->nd_parms, NEIGH_VAR_PROXY_DELAY) != 0) {
			// Answered later, after a random delay.
			if (struct sk_buff *n = skb_clone(skb, GFP_ATOMIC))
				pneigh_enqueue(&nd_tbl, idev->nd_parms, n);
			in6_dev_put(idev);
			return;
		}
	}
	struct Held {
		struct inet6_ifaddr *ifp;
		struct inet6_dev *idev;
		~Held()
		{
			if (ifp)
				in6_ifa_put(ifp);
			else
				in6_dev_put(idev);
		}
	} held{ifp, idev};

	if (is_router < 0)
		is_router = idev->cnf.forwarding != 0;
	if (dad) {
		ndisc_send_na(dev, nullptr, &ndisc_allnodes, &msg->target, is_router != 0, false, ifp != nullptr, true);
		return;
	}
	{
		BottomHalvesOff bh;
		if (inc)
			this_cpu_ptr(nd_tbl.stats)->rcv_probes_mcast++;
		else
			this_cpu_ptr(nd_tbl.stats)->rcv_probes_ucast++;
	}
	// A multicast probe without the sender's link address on a device with
	// link addresses makes no entry: it could not be answered by unicast.
	struct neighbour *neigh = ndisc_neigh_get(saddr, dev, !inc || lladdr || !dev->addr_len);
	if (neigh)
		neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE);
	if (neigh || !dev->header_ops)
		ndisc_send_na(dev, neigh, saddr, &msg->target, is_router != 0, true, ifp != nullptr && inc, inc);
	if (neigh)
		neigh_release(neigh);
}

extern "C" int ndisc_rcv(struct sk_buff *skb)
{
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	if (!idev)
		return 0;
	if ((IP6CB(skb)->flags & IP6_PARM_REASSEMBLED) && idev->cnf.suppress_frag_ndisc) {
		if (net_ratelimit())
			printk(KERN_WARNING "ICMPv6: Received fragmented ndisc packet. Carefully consider disabling "
					    "suppress_frag_ndisc.\n");
		return 0;
	}
	if (skb_linearize(skb))
		return 0;
	// Processing reads the message from its ICMPv6 header on.
	if (skb->data > skb_transport_header(skb))
		skb_push(skb, static_cast<unsigned int>(skb->data - skb_transport_header(skb)));
	if (skb->len < 4)
		return 0;
	const u8 *icmp = skb_transport_header(skb);
	if (ipv6_hdr(skb)->hop_limit != 255 || icmp[1] != 0)
		return 0;
	memset(skb->cb, 0, sizeof(struct neighbour_cb));
	switch (icmp[0]) {
	case NDISC_NEIGHBOUR_SOLICITATION:
		ndisc_recv_ns(skb);
		break;
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
		ndisc_recv_na(skb);
		break;
	case NDISC_ROUTER_SOLICITATION:
		ndisc_recv_rs(skb);
		break;
	case NDISC_ROUTER_ADVERTISEMENT:
		ndisc_router_discovery(skb);
		break;
	case NDISC_REDIRECT:
		ndisc_redirect_rcv(skb);
		break;
	default:
		break;
	}
	return 0;
}
