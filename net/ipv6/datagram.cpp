// What the IPv6 datagram sockets (raw, and later UDP and ping) share:
// connect to an IPv6 or IPv4-mapped peer, the control messages of a send
// and of a receive, the error queue (ICMPv6 errors, local errors and
// path-MTU reports), and the common line of their /proc files.
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/ip6_flowlabel.h>
#include <varno/addrconf.h>
#include <varno/capability.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/errqueue.h>
#include <varno/export.h>
#include <varno/icmpv6.h>
#include <varno/inet6.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/user_namespace.h>


namespace {

// A packet of only an IPv6 header naming dst, its data starting after it.
struct sk_buff *header_only_packet(const struct in6_addr *dst)
{
	struct sk_buff *skb = alloc_skb(sizeof(struct ipv6hdr), GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_put(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *iph = ipv6_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->daddr = *dst;
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	return skb;
}

} // namespace

extern "C" void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np || !np->recverr)
		return;
	struct sk_buff *skb = header_only_packet(&fl6->daddr);
	if (!skb)
		return;
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	serr->ee = {static_cast<u32>(err), EE_ORIGIN_LOCAL, 0, 0, 0, info, 0};
	serr->addr_offset = __builtin_offsetof(struct ipv6hdr, daddr);
	serr->port = fl6->uli.ports.dport;
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

extern "C" void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np || !np->rxopt.bits.rxpmtu)
		return;
	struct sk_buff *skb = header_only_packet(&fl6->daddr);
	if (!skb)
		return;
	auto *mtu_info = reinterpret_cast<struct ip6_mtuinfo *>(skb->cb);
	memset(mtu_info, 0, sizeof(*mtu_info));
	mtu_info->ip6m_mtu = mtu;
	mtu_info->ip6m_addr.sin6_family = 10;
	mtu_info->ip6m_addr.sin6_scope_id = static_cast<u32>(fl6->flowi6_oif);
	mtu_info->ip6m_addr.sin6_addr = fl6->daddr;
	struct sk_buff *old = __atomic_exchange_n(&np->rxpmtu, skb, __ATOMIC_ACQ_REL);
	kfree_skb(old);
}

namespace {

// Whether an error packet holds an IPv6 packet (an ICMPv6 error or a
// local report) rather than an IPv4 one of a mapped socket.
bool skb_is_ipv6(const struct sk_buff *skb) { return skb->protocol == htons(0x86DD); }

// The fixed part of an extension header as a control message carries it:
// (second byte + 1) * 8 bytes.
int exthdr_len(const u8 *hdr) { return (hdr[1] + 1) * 8; }

// After an IPv4 connect of an IPv6 socket: both ends in their mapped
// forms, the local one only where no IPv6 address was chosen.
void record_mapped_ends(struct sock *sk)
{
	SockLockGuard lock(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	ipv6_addr_set_v4mapped(sk->skc_daddr, &sk->skc_v6_daddr);
	if (ipv6_addr_any(&np->saddr) || ipv6_addr_v4mapped(&np->saddr))
		ipv6_addr_set_v4mapped(inet_sk(sk)->inet_saddr, &np->saddr);
	if (ipv6_addr_any(&sk->skc_v6_rcv_saddr) || ipv6_addr_v4mapped(&sk->skc_v6_rcv_saddr)) {
		ipv6_addr_set_v4mapped(sk->skc_rcv_saddr, &sk->skc_v6_rcv_saddr);
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
}

// Connect to an IPv4 peer (network order address and port) through IPv4,
// then record the mapped forms of both ends.
int connect_mapped(struct sock *sk, u32 addr, u16 port)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = port;
	sin.sin_addr.s_addr = addr;
	if (const int err = ip4_datagram_connect(sk, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)))
		return err;
	record_mapped_ends(sk);
	return 0;
}

int datagram_connect_v6(struct sock *sk, const struct sockaddr_in6 *usin, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	u32 flowlabel = 0;
	// Only a label the socket leased may be named; the lease is held
	// until connect ends, for the options routed with.
	HeldFlowLabel held;
	if (np->sndflow) {
		flowlabel = usin->sin6_flowinfo & htonl(0x0FFFFFFF);
		if ((flowlabel & htonl(0x000FFFFF)) && !held.take(sk, flowlabel))
			return -EINVAL;
	}
	struct in6_addr daddr = usin->sin6_addr;
	u32 addr_type = __ipv6_addr_type(&daddr);
	if ((addr_type & 0xFFFF) == ADDRTYPE_ANY) {
		// Connecting to :: connects to this host.
		daddr.s6_addr[15] = 1;
		addr_type = __ipv6_addr_type(&daddr);
	}
	if (addr_type & ADDRTYPE_MAPPED) {
		if (np->ipv6only)
			return -ENETUNREACH;
		return connect_mapped(sk, daddr.s6_addr32[3], usin->sin6_port);
	}

	SockLockGuard lock(sk);
	if (__ipv6_addr_needs_scope_id(addr_type)) {
		if (addr_len >= static_cast<int>(sizeof(struct sockaddr_in6)) && usin->sin6_scope_id) {
			if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != static_cast<int>(usin->sin6_scope_id))
				return -EINVAL;
			sk->skc_bound_dev_if = static_cast<int>(usin->sin6_scope_id);
		}
		if (!sk->skc_bound_dev_if && (addr_type & ADDRTYPE_MULTICAST))
			sk->skc_bound_dev_if = np->mcast_oif;
		if (!sk->skc_bound_dev_if)
			return -EINVAL;
	}
	sk->skc_v6_daddr = daddr;
	np->flow_label = flowlabel;
	sk->skc_dport = usin->sin6_port;

	// The connection's flow carries no label; only the route rebuilt for a
	// connected socket does.
	struct flowi6 fl6{};
	inet6_sk_flow(sk, &fl6);
	if (!fl6.flowi6_oif && (addr_type & ADDRTYPE_MULTICAST))
		fl6.flowi6_oif = np->mcast_oif;
	security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));
	// A connection on a label is routed by the label's options, as its
	// datagrams are sent with them; the sticky ones serve without one.
	const struct ipv6_txoptions *opt = held.fl ? held.fl->opt : np->opt;
	struct in6_addr final;
	const struct in6_addr *final_p = fl6_update_dst(&fl6, opt, &final);
	struct dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst))
		return static_cast<int>(PTR_ERR(dst));

	if (ipv6_addr_any(&np->saddr))
		np->saddr = fl6.saddr;
	if (ipv6_addr_any(&sk->skc_v6_rcv_saddr)) {
		sk->skc_v6_rcv_saddr = fl6.saddr;
		inet->inet_saddr = sk->skc_rcv_saddr = LOOPBACK4_IPV6;
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
	// The socket's route cache takes over the lookup's reference.
	sk_setup_caps(sk, dst);
	np->daddr_cache = ipv6_addr_equal(&fl6.daddr, &sk->skc_v6_daddr) ? &sk->skc_v6_daddr : nullptr;
	np->saddr_cache = ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr;
	np->dst_cookie = route_cookie(dst);
	sk->sk_state = TCP_ESTABLISHED;
	return 0;
}

// The extension-header control messages share their tests: one of each
// kind, at least 2 bytes of header, the header's own length within the
// message, and the net_raw capability.
int take_exthdr(struct sock *sk, const u8 *data, size_t cmsg_len, struct ipv6_opt_hdr **slot, bool check_slot)
{
	if (check_slot && *slot)
		return -EINVAL;
	if (cmsg_len < cmsg::length(2))
		return -EINVAL;
	const int len = exthdr_len(data);
	if (cmsg_len < cmsg::length(static_cast<size_t>(len)))
		return -EINVAL;
	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
		return -EPERM;
	*slot = reinterpret_cast<struct ipv6_opt_hdr *>(const_cast<u8 *>(data));
	return len;
}

void put_exthdr(struct msghdr *msg, int type, const u8 *hdr)
{
	put_cmsg(msg, SOL_IPV6, type, exthdr_len(hdr), hdr);
}

} // namespace

extern "C" {

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	const auto *usin = reinterpret_cast<const struct sockaddr_in6 *>(uaddr);
	if (addr_len >= static_cast<int>(sizeof(uaddr->sa_family)) && usin->sin6_family == AF_INET) {
		if (inet6_sk(sk)->ipv6only)
			return -EAFNOSUPPORT;
		if (const int err = ip4_datagram_connect(sk, uaddr, addr_len))
			return err;
		record_mapped_ends(sk);
		return 0;
	}
	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	return datagram_connect_v6(sk, usin, addr_len);
}
EXPORT_SYMBOL_GPL(ip6_datagram_connect);

int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	const auto *usin = reinterpret_cast<const struct sockaddr_in6 *>(uaddr);
	if (addr_len < static_cast<int>(sizeof(uaddr->sa_family)) || usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	return ip6_datagram_connect(sk, uaddr, addr_len);
}
EXPORT_SYMBOL_GPL(ip6_datagram_connect_v6_only);

int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			  struct ipv6_txoptions *opt, int *hlimit, int *tclass, int *dontfrag)
{
	return for_each_cmsg(msg, [&](const struct cmsghdr &hdr, const u8 *data) {
		const size_t cmsg_len = hdr.cmsg_len;
		if (hdr.cmsg_level != SOL_IPV6)
			return 0;

		auto read_int = [&](int *out) {
			if (cmsg_len != cmsg::length(sizeof(int)))
				return false;
			memcpy(out, data, sizeof(int));
			return true;
		};
		switch (hdr.cmsg_type) {
		case IPV6_PKTINFO:
		case IP6SO_OLD_PKTINFO: {
			if (cmsg_len < cmsg::length(sizeof(struct in6_pktinfo)))
				return -EINVAL;
			struct in6_pktinfo info;
			memcpy(&info, data, sizeof(info));
			if (info.ipi6_ifindex) {
				if (fl6->flowi6_oif && info.ipi6_ifindex != fl6->flowi6_oif)
					return -EINVAL;
				fl6->flowi6_oif = info.ipi6_ifindex;
			}
			const u32 addr_type = __ipv6_addr_type(&info.ipi6_addr);
			RcuReadGuard rcu;
			struct net_device *dev = nullptr;
			if (fl6->flowi6_oif) {
				dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
				if (!dev)
					return -ENODEV;
			} else if (addr_type & ADDRTYPE_LINKLOCAL) {
				return -EINVAL;
			}
			if ((addr_type & 0xFFFF) != ADDRTYPE_ANY) {
				const int scope = static_cast<int>((addr_type >> 16) & 0xF);
				const bool strict_dev = scope <= ADDRSCOPE_LINKLOCAL;
				const struct inet_sock *inet = inet_sk(sk);
				if (!(inet->freebind || inet->transparent) &&
				    !ipv6_chk_addr(net, &info.ipi6_addr, strict_dev ? dev : nullptr, 0) &&
				    !ipv6_chk_acast_addr(net, dev, &info.ipi6_addr))
					return -EINVAL;
				fl6->saddr = info.ipi6_addr;
			}
			break;
		}
		case IP6SO_FLOWINFO: {
			if (cmsg_len < cmsg::length(4))
				return -EINVAL;
			u32 info;
			memcpy(&info, data, sizeof(info));
			if (fl6->flowlabel & htonl(0xF0000000))
				return -EINVAL;
			if (fl6->flowlabel && (info & htonl(0xF0000000)))
				return -EINVAL;
			fl6->flowlabel = info & htonl(0x0FFFFFFF);
			break;
		}
		case IPV6_HOPOPTS:
		case IP6SO_OLD_HOPOPTS: {
			const int len = take_exthdr(sk, data, cmsg_len, &opt->hopopt, true);
			if (len < 0)
				return len;
			opt->opt_nflen = static_cast<u16>(opt->opt_nflen + len);
			break;
		}
		case IP6SO_OLD_DSTOPTS: {
			const int len = take_exthdr(sk, data, cmsg_len, &opt->dst1opt, true);
			if (len < 0)
				return len;
			opt->opt_flen = static_cast<u16>(opt->opt_flen + len);
			break;
		}
		case IPV6_DSTOPTS:
		case IPV6_RTHDRDSTOPTS: {
			const bool before_routing = hdr.cmsg_type == IPV6_RTHDRDSTOPTS;
			struct ipv6_opt_hdr **slot = before_routing ? &opt->dst0opt : &opt->dst1opt;
			const int len = take_exthdr(sk, data, cmsg_len, slot, false);
			if (len < 0)
				return len;
			if (before_routing)
				opt->opt_nflen = static_cast<u16>(opt->opt_nflen + len);
			else
				opt->opt_flen = static_cast<u16>(opt->opt_flen + len);
			break;
		}
		case IPV6_RTHDR:
		case IP6SO_OLD_RTHDR: {
			if (cmsg_len < cmsg::length(4))
				return -EINVAL;
			// Only the type-2 header of one address is accepted.
			if (data[2] != 2 || data[1] != 2 || data[3] != 1)
				return -EINVAL;
			const int len = exthdr_len(data);
			if (cmsg_len < cmsg::length(static_cast<size_t>(len)))
				return -EINVAL;
			opt->opt_nflen = static_cast<u16>(opt->opt_nflen + len);
			opt->srcrt = reinterpret_cast<struct ipv6_rt_hdr *>(const_cast<u8 *>(data));
			if (hdr.cmsg_type == IP6SO_OLD_RTHDR && opt->dst1opt) {
				const int dst_len = ipv6_optlen(opt->dst1opt);
				opt->opt_nflen = static_cast<u16>(opt->opt_nflen + dst_len);
				opt->opt_flen = static_cast<u16>(opt->opt_flen - dst_len);
				opt->dst0opt = opt->dst1opt;
				opt->dst1opt = nullptr;
			}
			break;
		}
		case IPV6_HOPLIMIT:
		case IP6SO_OLD_HOPLIMIT: {
			int value;
			if (!read_int(&value) || value < -1 || value > 255)
				return -EINVAL;
			*hlimit = value;
			break;
		}
		case IPV6_TCLASS: {
			int value;
			if (!read_int(&value) || value < -1 || value > 255)
				return -EINVAL;
			*tclass = value;
			break;
		}
		case IPV6_DONTFRAG: {
			int value;
			if (!read_int(&value) || value < 0 || value > 1)
				return -EINVAL;
			*dontfrag = value;
			break;
		}
		default:
			if (net_ratelimit())
				pr_debug("invalid cmsg type: %d\n", hdr.cmsg_type);
			return -EINVAL;
		}
		return 0;
	});
}
EXPORT_SYMBOL_GPL(ip6_datagram_send_ctl);

void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np->rxopt.bits.rxinfo)
		return;
	struct in6_pktinfo info = {};
	if (skb->protocol == htons(0x0800)) {
		ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &info.ipi6_addr);
		info.ipi6_ifindex = reinterpret_cast<const struct ip_pktinfo_record *>(skb->cb)->ifindex;
	} else {
		info.ipi6_addr = ipv6_hdr(skb)->daddr;
		info.ipi6_ifindex = IP6CB(skb)->iif;
	}
	put_cmsg(msg, SOL_IPV6, IPV6_PKTINFO, sizeof(info), &info);
}
EXPORT_SYMBOL_GPL(ip6_datagram_recv_common_ctl);

void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	const struct inet6_skb_parm *opt = IP6CB(skb);
	const u8 *nh = skb_network_header(skb);
	const auto &bits = np->rxopt.bits;
	const auto *hdr = reinterpret_cast<const struct ipv6hdr *>(nh);

	if (bits.rxhlim) {
		const int hlim = hdr->hop_limit;
		put_cmsg(msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
	}
	if (bits.rxtclass) {
		const int tclass = ipv6_get_dsfield(hdr);
		put_cmsg(msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
	}
	if (bits.rxflow) {
		const u32 flowinfo = ip6_flowinfo(hdr);
		if (flowinfo)
			put_cmsg(msg, SOL_IPV6, IP6SO_FLOWINFO, sizeof(flowinfo), &flowinfo);
	}
	if (bits.hopopts && opt->hop)
		put_exthdr(msg, IPV6_HOPOPTS, nh + opt->hop);

	if (opt->lastopt && (bits.dstopts || bits.srcrt)) {
		// Walk the chain in packet order, so that destination options
		// before and after a routing header come as they stand.
		u8 nexthdr = hdr->nexthdr;
		unsigned int off = sizeof(struct ipv6hdr);
		while (off <= opt->lastopt) {
			const u8 *ptr = nh + off;
			unsigned int len;
			switch (nexthdr) {
			case NEXTHDR_DEST:
				if (bits.dstopts)
					put_exthdr(msg, IPV6_DSTOPTS, ptr);
				len = static_cast<unsigned int>(exthdr_len(ptr));
				break;
			case NEXTHDR_ROUTING:
				if (bits.srcrt)
					put_exthdr(msg, IPV6_RTHDR, ptr);
				len = static_cast<unsigned int>(exthdr_len(ptr));
				break;
			case NEXTHDR_AUTH:
				len = (ptr[1] + 2U) * 4U;
				break;
			default:
				len = static_cast<unsigned int>(exthdr_len(ptr));
				break;
			}
			nexthdr = ptr[0];
			off += len;
		}
	}

	if (bits.rxoinfo) {
		struct in6_pktinfo info = {hdr->daddr, opt->iif};
		put_cmsg(msg, SOL_IPV6, IP6SO_OLD_PKTINFO, sizeof(info), &info);
	}
	if (bits.rxohlim) {
		const int hlim = hdr->hop_limit;
		put_cmsg(msg, SOL_IPV6, IP6SO_OLD_HOPLIMIT, sizeof(hlim), &hlim);
	}
	if (bits.ohopopts && opt->hop)
		put_exthdr(msg, IP6SO_OLD_HOPOPTS, nh + opt->hop);
	if (bits.odstopts && opt->dst0)
		put_exthdr(msg, IP6SO_OLD_DSTOPTS, nh + opt->dst0);
	if (bits.osrcrt && opt->srcrt)
		put_exthdr(msg, IP6SO_OLD_RTHDR, nh + opt->srcrt);
	if (bits.odstopts && opt->dst1)
		put_exthdr(msg, IP6SO_OLD_DSTOPTS, nh + opt->dst1);

	if (bits.rxorigdstaddr) {
		const u8 *th = skb_transport_header(skb);
		if (th + 4 <= skb_tail_pointer(skb)) {
			struct sockaddr_in6 sin6 = {};
			sin6.sin6_family = AF_INET6;
			memcpy(&sin6.sin6_port, th + 2, sizeof(sin6.sin6_port));
			sin6.sin6_addr = hdr->daddr;
			if (ipv6_addr_needs_scope(&hdr->daddr))
				sin6.sin6_scope_id = static_cast<u32>(opt->iif);
			put_cmsg(msg, SOL_IPV6, IP6SO_RECVORIGDSTADDR, sizeof(sin6), &sin6);
		}
	}
}
EXPORT_SYMBOL_GPL(ip6_datagram_recv_specific_ctl);

void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	ip6_datagram_recv_common_ctl(sk, msg, skb);
	ip6_datagram_recv_specific_ctl(sk, msg, skb);
}
EXPORT_SYMBOL_GPL(ip6_datagram_recv_ctl);

void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, u16 port, u32 info, u8 *payload)
{
	if (!inet6_sk(sk)->recverr)
		return;
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone)
		return;
	clone->protocol = htons(0x86DD);
	struct sock_exterr_skb *serr = SKB_EXT_ERR(clone);
	const struct icmp6hdr *icmph = icmp6_hdr(skb);
	serr->ee = {static_cast<u32>(err), EE_ORIGIN_ICMP6, icmph->icmp6_type, icmph->icmp6_code, 0, info, 0};
	// The quoted header follows the 8-byte ICMPv6 header.
	serr->addr_offset = static_cast<u16>(reinterpret_cast<const u8 *>(icmph) + sizeof(struct icmp6hdr) +
					     __builtin_offsetof(struct ipv6hdr, daddr) - skb_network_header(skb));
	serr->port = port;
	skb_pull(clone, static_cast<unsigned int>(payload - skb->data));
	skb_reset_transport_header(clone);
	if (sock_queue_err_skb(sk, clone))
		kfree_skb(clone);
}
EXPORT_SYMBOL_GPL(ipv6_icmp_error);

int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff *skb;
	const int copied = sock_recv_err_skb(sk, msg, len, &skb);
	if (copied < 0)
		return copied;
	const struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	const u8 *nh = skb_network_header(skb);
	if (auto *sin = static_cast<struct sockaddr_in6 *>(msg->msg_name)) {
		memset(sin, 0, sizeof(*sin));
		sin->sin6_family = AF_INET6;
		sin->sin6_port = serr->port;
		if (skb_is_ipv6(skb)) {
			memcpy(&sin->sin6_addr, nh + serr->addr_offset, sizeof(sin->sin6_addr));
			if (np->sndflow) {
				const auto *quoted = reinterpret_cast<const struct ipv6hdr *>(
					nh + serr->addr_offset - __builtin_offsetof(struct ipv6hdr, daddr));
				sin->sin6_flowinfo = ip6_flowinfo(quoted);
			}
			if (ipv6_addr_needs_scope(&sin->sin6_addr))
				sin->sin6_scope_id = static_cast<u32>(serr->header.h6.iif);
		} else {
			u32 v4;
			memcpy(&v4, nh + serr->addr_offset, sizeof(v4));
			ipv6_addr_set_v4mapped(v4, &sin->sin6_addr);
		}
		*addr_len = sizeof(*sin);
	}
	struct {
		struct sock_extended_err ee;
		struct sockaddr_in6 offender;
	} errhdr = {};
	static_assert(sizeof(errhdr) == 44);
	errhdr.ee = serr->ee;
	if (serr->ee.ee_origin != EE_ORIGIN_LOCAL) {
		errhdr.offender.sin6_family = AF_INET6;
		if (skb_is_ipv6(skb)) {
			if (np->rxopt.all)
				ip6_datagram_recv_common_ctl(sk, msg, skb);
			errhdr.offender.sin6_addr = ipv6_hdr(skb)->saddr;
			if (np->rxopt.all)
				ip6_datagram_recv_specific_ctl(sk, msg, skb);
			if (ipv6_addr_needs_scope(&errhdr.offender.sin6_addr))
				errhdr.offender.sin6_scope_id = static_cast<u32>(IP6CB(skb)->iif);
		} else {
			ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &errhdr.offender.sin6_addr);
			if (inet_sk(sk)->cmsg_flags)
				ip_cmsg_recv(msg, skb);
		}
	}
	put_cmsg(msg, SOL_IPV6, IP6SO_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	sock_error_queue_rearm(sk);
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL_GPL(ipv6_recv_error);

int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff *skb =
		__atomic_exchange_n(&np->rxpmtu, static_cast<struct sk_buff *>(nullptr), __ATOMIC_ACQ_REL);
	if (!skb)
		return -EAGAIN;
	const int copied = sock_recv_queued_skb(sk, msg, len, skb);
	if (copied < 0)
		return copied;
	struct ip6_mtuinfo mtu_info;
	memcpy(&mtu_info, skb->cb, sizeof(mtu_info));
	if (auto *sin = static_cast<struct sockaddr_in6 *>(msg->msg_name)) {
		memset(sin, 0, sizeof(*sin));
		sin->sin6_family = AF_INET6;
		sin->sin6_addr = mtu_info.ip6m_addr.sin6_addr;
		sin->sin6_scope_id = mtu_info.ip6m_addr.sin6_scope_id;
		*addr_len = sizeof(*sin);
	}
	put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, sizeof(mtu_info), &mtu_info);
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL_GPL(ipv6_recv_rxpmtu);

bool ipv6_recv_before_queue(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len, int *ret)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (flags & MSG_OOB)
		*ret = -EOPNOTSUPP;
	else if (flags & MSG_ERRQUEUE)
		*ret = ipv6_recv_error(sk, msg, static_cast<int>(len), addr_len);
	else if (np->rxpmtu && np->rxopt.bits.rxpmtu)
		*ret = ipv6_recv_rxpmtu(sk, msg, static_cast<int>(len), addr_len);
	else
		return false;
	return true;
}
EXPORT_SYMBOL_GPL(ipv6_recv_before_queue);

void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, u16 srcp, u16 destp, int bucket)
{
	const u32 *src = sp->skc_v6_rcv_saddr.s6_addr32;
	const u32 *dest = sp->skc_v6_daddr.s6_addr32;
	seq_printf(seq,
		   "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d "
		   "%pK %d\n",
		   bucket, src[0], src[1], src[2], src[3], srcp, dest[0], dest[1], dest[2], dest[3], destp,
		   sp->sk_state, atomic_read(&sp->sk_wmem_alloc) - 1, atomic_read(&sp->sk_rmem_alloc), 0, 0UL, 0,
		   from_kuid_munged(seq->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp), atomic_read(&sp->sk_refcnt),
		   sp, atomic_read(&sp->sk_drops));
}
EXPORT_SYMBOL_GPL(ip6_dgram_sock_seq_show);

} // extern "C"
