// The socket options of level 41 every IPv6 socket offers: the receive
// switches of rxopt, hop limits, interfaces, path-MTU settings, sticky
// packet info and extension headers, the old packet-options block, the
// conversion of an IPv4-mapped socket into an IPv4 one, router-alert
// registration and the source-address preferences.
//
// Every option but the multicast-routing ones changes the socket under
// its lock. Sticky options are replaced whole: a new record is built,
// exchanged in one store, and the old one freed by the setter.
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <varno/ip6_flowlabel.h>
#include <varno/mroute6.h>
#include <varno/bottom_half.h>
#include <varno/byteorder.h>
#include <varno/capability.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/addrconf.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/if_inet6.h>
#include <varno/inet6.h>
#include <varno/ipv6_sockglue_rules.h>
#include <varno/inet_connection_sock.h>
#include <varno/inet_sock.h>
#include <varno/ipv6_proto.h>
#include <varno/lockdep.h>
#include <varno/mcast_sockopt.h>
#include <varno/mcast6.h>
#include <varno/net_namespace.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/netns_ipv6.h>
#include <varno/scm.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/socket_compat.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/uaccess.h>
#include <varno/udp.h>
#include <varno/xfrm.h>

extern "C" {
// Sockets that asked for packets carrying a router-alert option; new
// records go to the end. Writers take ip6_ra_lock with bottom halves off,
// forwarding reads under the read lock.
struct ip6_ra_chain *ip6_ra_chain;
DEFINE_RWLOCK(ip6_ra_lock);
}

namespace {

using ipv6_sockglue_rules::hop_limit_valid;
using ipv6_sockglue_rules::srcprefs_report;
using ipv6_sockglue_rules::srcprefs_update;

constexpr bool mroute6_option(int optname) { return optname >= 200 && optname <= 211; }

// The rxopt bit a receive switch turns on and off; 0 for other options.
u16 rx_switch_mask(int optname)
{
	decltype(ipv6_pinfo::rxopt) m;
	m.all = 0;
	auto &b = m.bits;
	switch (optname) {
	case IPV6_RECVPKTINFO: b.rxinfo = 1; break;
	case IP6SO_OLD_PKTINFO: b.rxoinfo = 1; break;
	case IPV6_RECVHOPLIMIT: b.rxhlim = 1; break;
	case IP6SO_OLD_HOPLIMIT: b.rxohlim = 1; break;
	case IPV6_RECVRTHDR: b.srcrt = 1; break;
	case IP6SO_OLD_RTHDR: b.osrcrt = 1; break;
	case IPV6_RECVHOPOPTS: b.hopopts = 1; break;
	case IP6SO_OLD_HOPOPTS: b.ohopopts = 1; break;
	case IPV6_RECVDSTOPTS: b.dstopts = 1; break;
	case IP6SO_OLD_DSTOPTS: b.odstopts = 1; break;
	case IPV6_RECVTCLASS: b.rxtclass = 1; break;
	case IP6SO_FLOWINFO: b.rxflow = 1; break;
	case IPV6_RECVPATHMTU: b.rxpmtu = 1; break;
	case IP6SO_RECVORIGDSTADDR: b.rxorigdstaddr = 1; break;
	default: break;
	}
	return m.all;
}

void free_txoptions(struct sock *sk, struct ipv6_txoptions *opt)
{
	if (opt)
		sock_kfree_s(sk, opt, opt->tot_len);
}

bool has_cap(struct sock *sk, int cap) { return ns_capable(sock_net(sk)->user_ns, cap); }

// IP6SO_ADDRFORM: an established socket whose peer is IPv4-mapped becomes
// a plain IPv4 socket of its transport.
int set_addrform_locked(struct sock *sk, unsigned int optlen, int val)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (optlen < sizeof(int) || val != AF_INET)
		return -EINVAL;
	if (sk->sk_type == SOCK_RAW)
		return -ENOPROTOOPT;
	const bool datagram = sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE;
	if (datagram && udp_sk(sk)->pending == AF_INET6)
		return -EBUSY;
	if (!datagram && sk->sk_protocol != IPPROTO_TCP)
		return -ENOPROTOOPT;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	if (np->ipv6only || !ipv6_addr_v4mapped(&sk->skc_v6_daddr))
		return -EADDRNOTAVAIL;

	// The flow labels go back before the family changes. IPv6 group
	// memberships are not kept by sockets yet: nothing to give back.
	fl6_free_socklist(sk);
	struct proto *to = sk->sk_protocol == IPPROTO_TCP ? &tcp_prot
			   : sk->sk_protocol == IPPROTO_UDP ? &udp_prot
							    : &udplite_prot;
	{
		BottomHalvesOff bh;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		sock_prot_inuse_add(sock_net(sk), to, 1);
	}
	sk->sk_prot = to;
	if (sk->sk_protocol == IPPROTO_TCP) {
		struct inet_connection_sock *icsk = inet_csk(sk);
		icsk->icsk_af_ops = &ipv4_specific;
		sk->sk_socket->ops = &inet_stream_ops;
		sk->sk_family = AF_INET;
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	} else {
		sk->sk_socket->ops = &inet_dgram_ops;
		sk->sk_family = AF_INET;
	}
	free_txoptions(sk, __atomic_exchange_n(&np->opt, static_cast<struct ipv6_txoptions *>(nullptr),
					       __ATOMIC_ACQ_REL));
	// The IPv4 destructor no longer frees IPv6 state: a kept path-MTU
	// notice goes now with the kept options.
	inet6_free_kept_packets(np);
	sk->sk_destruct = inet_sock_destruct;
	return 0;
}

// The four sticky extension headers.
int set_sticky_header_locked(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (optlen == 0)
		optval = nullptr;
	else if (!optval || optlen < sizeof(struct ipv6_opt_hdr) || (optlen & 7) || optlen > 8 * 255)
		return -EINVAL;
	if (optname != IPV6_RTHDR && !has_cap(sk, CAP_NET_RAW))
		return -EPERM;
	struct ipv6_txoptions *opt = ipv6_renew_options(
		sk, np->opt, optname, reinterpret_cast<struct ipv6_opt_hdr __user *>(optval), static_cast<int>(optlen));
	if (IS_ERR(opt))
		return static_cast<int>(PTR_ERR(opt));
	// A sticky routing header may only name a home address: type 2, one
	// address, one segment left.
	if (optname == IPV6_RTHDR && opt && opt->srcrt) {
		const struct ipv6_rt_hdr *rthdr = opt->srcrt;
		if (rthdr->type != 2 || rthdr->hdrlen != 2 || rthdr->segments_left != 1) {
			free_txoptions(sk, opt);
			return -EINVAL;
		}
	}
	free_txoptions(sk, ipv6_update_options(sk, opt));
	return 0;
}

// IP6SO_OLD_PKTOPTIONS: a control-message area parsed into sticky options.
int set_pktoptions_locked(struct sock *sk, char __user *optval, unsigned int optlen)
{
	if (optlen == 0) {
		free_txoptions(sk, ipv6_update_options(sk, nullptr));
		return 0;
	}
	if (optlen > 64 * 1024)
		return -EINVAL;
	const int size = static_cast<int>(sizeof(struct ipv6_txoptions) + optlen);
	auto *opt = static_cast<struct ipv6_txoptions *>(sock_kmalloc(sk, size, GFP_KERNEL));
	if (!opt)
		return -ENOBUFS;
	memset(opt, 0, sizeof(*opt));
	opt->tot_len = size;
	// The headers the parser finds point into the copied area, which the
	// record carries with it.
	if (copy_from_user(opt + 1, optval, optlen)) {
		free_txoptions(sk, opt);
		return -EFAULT;
	}
	struct msghdr msg = {};
	msg.msg_controllen = optlen;
	msg.msg_control = opt + 1;
	struct flowi6 fl6 = {};
	fl6.flowi6_oif = sk->skc_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	int hlimit = -1, tclass = -1, dontfrag = -1;
	if (const int err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, opt, &hlimit, &tclass, &dontfrag)) {
		free_txoptions(sk, opt);
		return err;
	}
	free_txoptions(sk, ipv6_update_options(sk, opt));
	return 0;
}

int set_unicast_if_locked(struct sock *sk, unsigned int optlen, int val)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (optlen != sizeof(int))
		return -EINVAL;
	const int ifindex = static_cast<int>(ntohl(static_cast<u32>(val)));
	if (ifindex == 0) {
		np->ucast_oif = 0;
		return 0;
	}
	{
		RcuReadGuard rcu;
		if (!dev_get_by_index_rcu(sock_net(sk), ifindex))
			return -EADDRNOTAVAIL;
	}
	if (sk->skc_bound_dev_if)
		return -EINVAL;
	np->ucast_oif = ifindex;
	return 0;
}

int set_multicast_if_locked(struct sock *sk, unsigned int optlen, int val)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (sk->sk_type == SOCK_STREAM)
		return -ENOPROTOOPT;
	if (optlen < sizeof(int))
		return -EINVAL;
	if (val) {
		if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != val)
			return -EINVAL;
		RcuReadGuard rcu;
		if (!dev_get_by_index_rcu(sock_net(sk), val))
			return -ENODEV;
	}
	np->mcast_oif = val;
	return 0;
}

// The group address of a request's socket address (family 10, checked).
const struct in6_addr *request_group(const struct __kernel_sockaddr_storage *ss)
{
	return &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr;
}

// The options whose services (group membership and source filters,
// anycast, flow labels, IPsec policy) take their records from the user:
// the records are checked and read as their owners expect; a per-socket
// IPsec policy is compiled by a key manager.
int set_owned_option_locked(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	switch (optname) {
	case IPV6_JOIN_GROUP:
	case IPV6_LEAVE_GROUP: {
		if (optlen < sizeof(struct ipv6_mreq))
			return -EINVAL;
		if (inet_sk(sk)->is_icsk)
			return -EPROTO;
		struct ipv6_mreq mreq;
		if (copy_from_user(&mreq, optval, sizeof(mreq)))
			return -EFAULT;
		return optname == IPV6_JOIN_GROUP ? ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr)
						  : ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
	}
	case IP6SO_JOIN_ANYCAST:
	case IP6SO_LEAVE_ANYCAST: {
		if (optlen < sizeof(struct ipv6_mreq))
			return -EINVAL;
		struct ipv6_mreq mreq;
		if (copy_from_user(&mreq, optval, sizeof(mreq)))
			return -EFAULT;
		return optname == IP6SO_JOIN_ANYCAST ? ipv6_sock_ac_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr)
						     : ipv6_sock_ac_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
	}
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		if (optlen < sizeof(struct group_req))
			return -EINVAL;
		struct group_req greq;
		if (copy_from_user(&greq, optval, sizeof(greq)))
			return -EFAULT;
		if (greq.gr_group.ss_family != AF_INET6)
			return -EADDRNOTAVAIL;
		const int ifindex = static_cast<int>(greq.gr_interface);
		return optname == MCAST_JOIN_GROUP ? ipv6_sock_mc_join(sk, ifindex, request_group(&greq.gr_group))
						   : ipv6_sock_mc_drop(sk, ifindex, request_group(&greq.gr_group));
	}
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP: {
		if (optlen < sizeof(struct group_source_req))
			return -EINVAL;
		struct group_source_req greqs;
		if (copy_from_user(&greqs, optval, sizeof(greqs)))
			return -EFAULT;
		if (greqs.gsr_group.ss_family != AF_INET6 || greqs.gsr_source.ss_family != AF_INET6)
			return -EADDRNOTAVAIL;
		const mcast_source_option o = mcast_source_option_of(optname);
		if (o.join_first) {
			const int err =
				ipv6_sock_mc_join(sk, static_cast<int>(greqs.gsr_interface), request_group(&greqs.gsr_group));
			if (err && err != -EADDRINUSE)
				return err;
		}
		return ip6_mc_source(o.add, o.mode, sk, &greqs);
	}
	case MCAST_SO_MSFILTER: {
		KmallocBuffer<struct group_filter> gsf;
		if (const int err = mcast_filter_copy_in(gsf, optval, optlen, sysctl_mld_max_msf))
			return err;
		return ip6_mc_msfilter(sk, gsf.p);
	}
	case IP6SO_IPSEC_POLICY:
	case IP6SO_XFRM_POLICY:
		if (!has_cap(sk, CAP_NET_ADMIN))
			return -EPERM;
		return xfrm_user_policy(sk, optname, reinterpret_cast<u8 __user *>(optval), static_cast<int>(optlen));
	case IP6SO_FLOWLABEL_MGR:
		return ipv6_flowlabel_opt(sk, optval, static_cast<int>(optlen));
	default:
		return -ENOPROTOOPT;
	}
}

int do_ipv6_setsockopt_locked(struct sock *sk, int optname, char __user *optval, unsigned int optlen, int val)
{
	lockdep_assert_held(&sk->sk_lock);
	struct ipv6_pinfo *np = inet6_sk(sk);
	const bool valbool = val != 0;
	const bool has_int = optlen >= sizeof(int);

	if (const u16 mask = rx_switch_mask(optname)) {
		if (!has_int)
			return -EINVAL;
		np->rxopt.all = static_cast<u16>(valbool ? np->rxopt.all | mask : np->rxopt.all & ~mask);
		return 0;
	}
	switch (optname) {
	case IP6SO_ADDRFORM:
		return set_addrform_locked(sk, optlen, val);
	case IPV6_V6ONLY:
		if (!has_int || sk->skc_num)
			return -EINVAL;
		np->ipv6only = valbool;
		return 0;
	case IPV6_TCLASS:
		if (!has_int || val < -1 || val > 0xFF)
			return -EINVAL;
		np->tclass = static_cast<u8>(val == -1 ? 0 : val);
		return 0;
	case IP6SO_TRANSPARENT:
		if (valbool && !has_cap(sk, CAP_NET_ADMIN) && !has_cap(sk, CAP_NET_RAW))
			return -EPERM;
		if (!has_int)
			return -EINVAL;
		inet_sk(sk)->transparent = valbool;
		return 0;
	case IPV6_HOPOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_RTHDR:
	case IPV6_DSTOPTS:
		return set_sticky_header_locked(sk, optname, optval, optlen);
	case IPV6_PKTINFO: {
		if (optlen == 0 || optlen < sizeof(struct in6_pktinfo) || !optval)
			return -EINVAL;
		struct in6_pktinfo info;
		if (copy_from_user(&info, optval, sizeof(info)))
			return -EFAULT;
		if (sk->skc_bound_dev_if && info.ipi6_ifindex != sk->skc_bound_dev_if)
			return -EINVAL;
		np->sticky_pktinfo = info;
		return 0;
	}
	case IP6SO_OLD_PKTOPTIONS:
		return set_pktoptions_locked(sk, optval, optlen);
	case IPV6_UNICAST_HOPS:
		if (!has_int || !hop_limit_valid(val))
			return -EINVAL;
		np->hop_limit = static_cast<s16>(val);
		return 0;
	case IPV6_MULTICAST_HOPS:
		if (sk->sk_type == SOCK_STREAM)
			return -ENOPROTOOPT;
		if (!has_int || !hop_limit_valid(val))
			return -EINVAL;
		np->mcast_hops = static_cast<s16>(val == -1 ? 1 : val);
		return 0;
	case IPV6_MULTICAST_LOOP:
		if (!has_int || (val != 0 && val != 1))
			return -EINVAL;
		np->mc_loop = valbool; // a one-bit signed field: read back as != 0
		return 0;
	case IP6SO_UNICAST_IF:
		return set_unicast_if_locked(sk, optlen, val);
	case IPV6_MULTICAST_IF:
		return set_multicast_if_locked(sk, optlen, val);
	case IP6SO_ROUTER_ALERT:
		if (!has_int)
			return -EINVAL;
		return ip6_ra_control(sk, val);
	case IP6SO_MTU_DISCOVER:
		if (!has_int || val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
			return -EINVAL;
		np->pmtudisc = static_cast<u16>(val);
		return 0;
	case IP6SO_MTU:
		if (!has_int || (val && val < static_cast<int>(IPV6_MIN_MTU)))
			return -EINVAL;
		np->frag_size = static_cast<u32>(val);
		return 0;
	case IP6SO_RECVERR:
		if (!has_int)
			return -EINVAL;
		np->recverr = valbool;
		if (!val)
			skb_queue_purge(&sk->sk_error_queue);
		return 0;
	case IP6SO_FLOWINFO_SEND:
		if (!has_int)
			return -EINVAL;
		np->sndflow = valbool;
		return 0;
	case IPV6_ADDR_PREFERENCES: {
		if (!has_int)
			return -EINVAL;
		const int prefs = srcprefs_update(np->srcprefs, static_cast<unsigned int>(val));
		if (prefs < 0)
			return -EINVAL;
		np->srcprefs = static_cast<u16>(prefs);
		return 0;
	}
	case IP6SO_MINHOPCOUNT:
		if (!has_int || val < 0 || val > 255)
			return -EINVAL;
		np->min_hopcount = static_cast<u8>(val);
		return 0;
	case IPV6_DONTFRAG:
		np->dontfrag = valbool;
		return 0;
	default:
		return set_owned_option_locked(sk, optname, optval, optlen);
	}
}

int do_ipv6_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	int val = 0;
	if (optval && optlen >= sizeof(int) && get_user(val, reinterpret_cast<int __user *>(optval)))
		return -EFAULT;
	// The routing daemon's options keep their own locking.
	if (mroute6_option(optname))
		return ip6_mroute_setsockopt(sk, optname, optval, optlen);
	SockLockGuard lock(sk);
	return do_ipv6_setsockopt_locked(sk, optname, optval, optlen, val);
}

int put_int(int val, int len, char __user *optval, int __user *optlen)
{
	// A negative length counts as large.
	const unsigned int take = static_cast<unsigned int>(len) < sizeof(int) ? static_cast<unsigned int>(len)
										: sizeof(int);
	if (put_user(static_cast<int>(take), optlen) || copy_to_user(optval, &val, take))
		return -EFAULT;
	return 0;
}

// The route the socket holds, with a reference, or NULL.
struct dst_entry *cached_route(struct sock *sk)
{
	SpinLockBhGuard guard(sk->sk_dst_lock);
	struct dst_entry *dst = sk->sk_dst_cache;
	if (dst)
		dst_hold(dst);
	return dst;
}

int hop_limit_of(struct sock *sk, int stored)
{
	if (stored >= 0)
		return stored;
	if (struct dst_entry *dst = cached_route(sk)) {
		const int hops = static_cast<int>(dst_metric_raw(dst, RTAX_HOPLIMIT));
		dst_release(dst);
		if (hops > 0)
			return hops;
	}
	return sock_net(sk)->ipv6->devconf_all->hop_limit;
}

// The sticky header of an option's kind, copied out.
int get_sticky_header(struct sock *sk, int optname, char __user *optval, int __user *optlen, int len)
{
	SockLockGuard lock(sk);
	const struct ipv6_txoptions *opt = inet6_sk(sk)->opt;
	const void *hdr = nullptr;
	if (opt) {
		switch (optname) {
		case IPV6_HOPOPTS: hdr = opt->hopopt; break;
		case IPV6_RTHDRDSTOPTS: hdr = opt->dst0opt; break;
		case IPV6_RTHDR: hdr = opt->srcrt; break;
		default: hdr = opt->dst1opt; break;
		}
	}
	if (!hdr || len < 0)
		len = 0;
	else if (len > ipv6_optlen(hdr))
		len = ipv6_optlen(hdr);
	if (len && copy_to_user(optval, hdr, static_cast<unsigned long>(len)))
		return -EFAULT;
	return put_user(len, optlen) ? -EFAULT : 0;
}

// IP6SO_OLD_PKTOPTIONS read on a stream socket: the control messages of
// the packet the socket kept, or, without one, of what the socket
// latched; the length becomes the bytes used. `compat` writes the 32-bit
// layout.
static int old_pktoptions_get(struct sock *sk, char __user *optval, int __user *optlen, int len, bool compat)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct msghdr msg = {};
	msg.msg_control = optval;
	msg.msg_controllen = static_cast<size_t>(len);
	msg.msg_flags = compat ? static_cast<unsigned int>(MSG_COMPAT32) : 0u;
	struct sk_buff *skb;
	{
		SockLockGuard lock(sk);
		skb = np->pktoptions;
		if (skb)
			skb_get(skb);
	}
	if (skb) {
		ip6_datagram_recv_ctl(sk, &msg, skb);
		kfree_skb(skb);
	} else {
		struct in6_pktinfo info;
		info.ipi6_ifindex = np->mcast_oif ? np->mcast_oif : np->sticky_pktinfo.ipi6_ifindex;
		info.ipi6_addr = np->mcast_oif ? sk->skc_v6_daddr : np->sticky_pktinfo.ipi6_addr;
		const int hlim = np->mcast_hops;
		const int tclass = static_cast<int>((ntohl(np->rcv_flowinfo) >> 20) & 0xFF);
		const u32 flowinfo = np->rcv_flowinfo;
		if (np->rxopt.bits.rxinfo)
			put_cmsg(&msg, SOL_IPV6, IPV6_PKTINFO, sizeof(info), &info);
		if (np->rxopt.bits.rxhlim)
			put_cmsg(&msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
		if (np->rxopt.bits.rxtclass)
			put_cmsg(&msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
		if (np->rxopt.bits.rxoinfo)
			put_cmsg(&msg, SOL_IPV6, IP6SO_OLD_PKTINFO, sizeof(info), &info);
		if (np->rxopt.bits.rxohlim)
			put_cmsg(&msg, SOL_IPV6, IP6SO_OLD_HOPLIMIT, sizeof(hlim), &hlim);
		if (np->rxopt.bits.rxflow)
			put_cmsg(&msg, SOL_IPV6, IP6SO_FLOWINFO, sizeof(flowinfo), &flowinfo);
	}
	len -= static_cast<int>(msg.msg_controllen);
	return put_user(len, optlen) ? -EFAULT : 0;
}

int do_ipv6_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen, bool compat)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (mroute6_option(optname))
		return ip6_mroute_getsockopt(sk, optname, optval, optlen);
	int len;
	if (get_user(len, optlen))
		return -EFAULT;

	if (const u16 mask = rx_switch_mask(optname))
		return put_int((np->rxopt.all & mask) != 0, len, optval, optlen);
	int val;
	switch (optname) {
	case IP6SO_ADDRFORM:
		if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE &&
		    sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		if (sk->sk_state != TCP_ESTABLISHED)
			return -ENOTCONN;
		val = sk->sk_family;
		break;
	case IPV6_V6ONLY: val = np->ipv6only; break;
	case IPV6_MULTICAST_LOOP: val = np->mc_loop != 0; break;
	case IP6SO_RECVERR: val = np->recverr; break;
	case IP6SO_FLOWINFO_SEND: val = np->sndflow; break;
	case IPV6_DONTFRAG: val = np->dontfrag; break;
	case IP6SO_TRANSPARENT: val = inet_sk(sk)->transparent; break;
	case IPV6_TCLASS: val = np->tclass; break;
	case IP6SO_MTU_DISCOVER: val = np->pmtudisc; break;
	case IP6SO_MINHOPCOUNT: val = np->min_hopcount; break;
	case IPV6_MULTICAST_IF: val = np->mcast_oif; break;
	case IP6SO_UNICAST_IF: val = static_cast<int>(htonl(static_cast<u32>(np->ucast_oif))); break;
	case IPV6_UNICAST_HOPS: val = hop_limit_of(sk, np->hop_limit); break;
	case IPV6_MULTICAST_HOPS: val = hop_limit_of(sk, np->mcast_hops); break;
	case IP6SO_MTU: {
		val = 0;
		if (struct dst_entry *dst = cached_route(sk)) {
			val = static_cast<int>(dst_mtu(dst));
			dst_release(dst);
		}
		if (!val)
			return -ENOTCONN;
		break;
	}
	case IPV6_PATHMTU: {
		if (len < static_cast<int>(sizeof(struct ip6_mtuinfo)))
			return -EINVAL;
		struct ip6_mtuinfo info = {};
		struct dst_entry *dst = cached_route(sk);
		if (!dst)
			return -ENOTCONN;
		info.ip6m_mtu = dst_mtu(dst);
		dst_release(dst);
		len = sizeof(info);
		if (put_user(len, optlen) || copy_to_user(optval, &info, sizeof(info)))
			return -EFAULT;
		return 0;
	}
	case IPV6_HOPOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_RTHDR:
	case IPV6_DSTOPTS:
		return get_sticky_header(sk, optname, optval, optlen, len);
	case IP6SO_OLD_PKTOPTIONS:
		if (sk->sk_type != SOCK_STREAM)
			return -ENOPROTOOPT;
		return old_pktoptions_get(sk, optval, optlen, len, compat);
	case IP6SO_FLOWLABEL_MGR: {
		if (len < static_cast<int>(sizeof(struct in6_flowlabel_req)))
			return -EINVAL;
		struct in6_flowlabel_req freq;
		if (copy_from_user(&freq, optval, sizeof(freq)))
			return -EFAULT;
		if (freq.flr_action != FLR_ACTION_GET)
			return -EINVAL;
		const int flags = freq.flr_flags;
		memset(&freq, 0, sizeof(freq));
		if (const int err = ipv6_flowlabel_opt_get(sk, &freq, flags))
			return err;
		len = sizeof(freq);
		if (put_user(len, optlen) || copy_to_user(optval, &freq, sizeof(freq)))
			return -EFAULT;
		return 0;
	}
	case MCAST_SO_MSFILTER: {
		if (len < static_cast<int>(GROUP_FILTER_SIZE(0)))
			return -EINVAL;
		struct group_filter head;
		if (copy_from_user(&head, optval, GROUP_FILTER_SIZE(0)))
			return -EFAULT;
		if (head.gf_group.ss_family != AF_INET6)
			return -EADDRNOTAVAIL;
		SockLockGuard lock(sk);
		return ip6_mc_msfget(sk, &head, reinterpret_cast<struct group_filter __user *>(optval), optlen);
	}
	case IPV6_ADDR_PREFERENCES:
		val = static_cast<int>(srcprefs_report(np->srcprefs));
		break;
	default:
		return -ENOPROTOOPT;
	}
	return put_int(val, len, optval, optlen);
}

} // namespace

extern "C" {

struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (inet_sk(sk)->is_icsk) {
		if (opt && !((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE)) && sk->skc_daddr != LOOPBACK4_IPV6) {
			struct inet_connection_sock *icsk = inet_csk(sk);
			icsk->icsk_ext_hdr_len = static_cast<u16>(opt->opt_flen + opt->opt_nflen);
			if (icsk->icsk_sync_mss)
				icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
		}
		opt = __atomic_exchange_n(&np->opt, opt, __ATOMIC_ACQ_REL);
	} else {
		SpinLockBhGuard guard(sk->sk_dst_lock);
		opt = __atomic_exchange_n(&np->opt, opt, __ATOMIC_ACQ_REL);
	}
	sk_dst_reset(sk);
	return opt;
}
EXPORT_SYMBOL_GPL(ipv6_update_options);

int ip6_ra_control(struct sock *sk, int sel)
{
	if (sk->sk_type != SOCK_RAW || sk->skc_num != IPPROTO_RAW)
		return -ENOPROTOOPT;
	// Allocated before the lock, since it may sleep.
	struct ip6_ra_chain *new_ra =
		sel >= 0 ? static_cast<struct ip6_ra_chain *>(kmalloc(sizeof(struct ip6_ra_chain), GFP_KERNEL))
			 : nullptr;
	struct ip6_ra_chain *leaving = nullptr;
	{
		WriteLockBhGuard guard(ip6_ra_lock);
		struct ip6_ra_chain **rap = &ip6_ra_chain;
		for (struct ip6_ra_chain *ra; (ra = *rap) != nullptr; rap = &ra->next) {
			if (ra->sk != sk)
				continue;
			if (sel >= 0) {
				kfree(new_ra);
				return -EADDRINUSE;
			}
			*rap = ra->next;
			leaving = ra;
			break;
		}
		if (!leaving) {
			if (!new_ra)
				return -ENOBUFS;
			new_ra->sk = sk;
			new_ra->sel = sel;
			new_ra->destructor = nullptr;
			new_ra->next = nullptr;
			sock_hold(sk);
			*rap = new_ra;
			return 0;
		}
	}
	// Readers use a record only under the read lock: it can go at once.
	sock_put(sk);
	kfree(leaving);
	return 0;
}
EXPORT_SYMBOL(ip6_ra_control);

extern "C++" {
// An option the worker did not know (err -ENOPROTOOPT) is offered, under
// the socket lock, to the packet-filter modules; the per-socket IPsec
// policy options are not.
template <int (*Set)(struct sock *, u8, int, char __user *, unsigned int)>
static int offer_set_to_filters(struct sock *sk, int optname, char __user *optval, unsigned int optlen, int err)
{
	if (err != -ENOPROTOOPT || optname == IP6SO_IPSEC_POLICY || optname == IP6SO_XFRM_POLICY)
		return err;
	SockLockGuard lock(sk);
	return Set(sk, AF_INET6, optname, optval, optlen);
}

// The same for reading: the old packet-options area is not offered, and
// the length the module leaves is stored back.
template <int (*Get)(struct sock *, u8, int, char __user *, int *)>
static int offer_get_to_filters(struct sock *sk, int optname, char __user *optval, int __user *optlen, int err)
{
	if (err != -ENOPROTOOPT || optname == IP6SO_OLD_PKTOPTIONS)
		return err;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	{
		SockLockGuard lock(sk);
		err = Get(sk, AF_INET6, optname, optval, &len);
	}
	if (err >= 0 && put_user(len, optlen))
		return -EFAULT;
	return err;
}
} // extern "C++"

int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == IPPROTO_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.setsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	return offer_set_to_filters<nf_setsockopt>(sk, optname, optval, optlen,
						   do_ipv6_setsockopt(sk, optname, optval, optlen));
}
EXPORT_SYMBOL(ipv6_setsockopt);

int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == IPPROTO_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.getsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	return offer_get_to_filters<nf_getsockopt>(sk, optname, optval, optlen,
						   do_ipv6_getsockopt(sk, optname, optval, optlen, false));
}
EXPORT_SYMBOL(ipv6_getsockopt);

int compat_ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == IPPROTO_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.setsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	// The group records hold a sockaddr_storage after a 32-bit index,
	// aligned differently for 32-bit callers.
	if (optname >= MCAST_JOIN_GROUP && optname <= MCAST_SO_MSFILTER)
		return compat_mc_setsockopt(sk, level, optname, optval, optlen, ipv6_setsockopt);
	return offer_set_to_filters<compat_nf_setsockopt>(sk, optname, optval, optlen,
							  do_ipv6_setsockopt(sk, optname, optval, optlen));
}
EXPORT_SYMBOL(compat_ipv6_setsockopt);

int compat_ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == IPPROTO_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.getsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	if (optname == MCAST_SO_MSFILTER)
		return compat_mc_getsockopt(sk, level, optname, optval, optlen, ipv6_getsockopt);
	// The only option whose answer differs for 32-bit callers is the old
	// packet-options area, which IPv6 stream sockets alone answer.
	return offer_get_to_filters<compat_nf_getsockopt>(sk, optname, optval, optlen,
							  do_ipv6_getsockopt(sk, optname, optval, optlen, true));
}
EXPORT_SYMBOL(compat_ipv6_getsockopt);

} // extern "C"
