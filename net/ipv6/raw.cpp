// Raw IPv6 sockets: the payload of one next-header value. Every received
// packet of that value is copied to each matching raw socket before its
// transport sees it; the copy starts at the transport data, never at the
// IPv6 header. The kernel can fill in and verify a checksum at a given
// offset of the payload (on by default for ICMPv6 and the mobility
// header), and drops ICMPv6 types the socket's filter blocks. ICMPv6
// errors about what such sockets sent are reported to them. /proc/net/raw6
// lists the table.
#include <asm/checksum.h>
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/sockios.h>
#include <varno/ip6_flowlabel.h>
#include <varno/ip6_send_options.h>
#include <varno/mroute6.h>
#include <varno/ndisc.h>
#include <varno/addrconf.h>
#include <varno/checksum.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/errqueue.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/icmpv6.h>
#include <varno/inet6.h>
#include <varno/init.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/netns_ipv6.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/rcupdate.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/xfrm.h>

extern "C" {
constinit struct raw_hashinfo raw_v6_hashinfo = {
	.lock = __RW_LOCK_UNLOCKED(raw_v6_hashinfo.lock),
	.ht = {},
};
}

namespace {

// The mobility-header filter of the Mobile IPv6 code; published with RCU.
using mh_filter_t = int (*)(struct sock *sock, struct sk_buff *skb);
constinit mh_filter_t mh_filter = nullptr;

constexpr int SOL_RAW = 255;

// The first socket from sk on that takes packets of num from rmt_addr to
// loc_addr arriving on dif.
struct sock *__raw_v6_lookup(struct net *net, struct sock *sk, unsigned short num, const struct in6_addr *loc_addr,
			     const struct in6_addr *rmt_addr, int dif)
{
	const bool is_multicast = ipv6_addr_is_multicast(loc_addr);
	for (; sk; sk = sk_next_in_bucket(sk)) {
		if (sk->skc_num != num || !net_eq(sock_net(sk), net))
			continue;
		if (!ipv6_addr_any(&sk->skc_v6_daddr) && !ipv6_addr_equal(&sk->skc_v6_daddr, rmt_addr))
			continue;
		if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != dif)
			continue;
		if (!ipv6_addr_any(&sk->skc_v6_rcv_saddr)) {
			if (ipv6_addr_equal(&sk->skc_v6_rcv_saddr, loc_addr))
				return sk;
			// A packet to a group reaches a bound socket when the
			// socket's group filter admits its source; sockets join no
			// groups yet, and without a membership the filter admits
			// every source.
			if (is_multicast)
				return sk;
			continue;
		}
		return sk;
	}
	return nullptr;
}

// Whether the socket's ICMPv6 filter blocks the packet (data at its
// ICMPv6 header); an unreadable header is blocked.
bool icmpv6_filter_blocks(const struct sock *sk, const struct sk_buff *skb)
{
	u8 buffer[4];
	const auto *hdr = static_cast<const u8 *>(skb_header_pointer(skb, 0, sizeof(buffer), buffer));
	if (!hdr)
		return true;
	const unsigned int type = hdr[0];
	return (raw6_sk(sk)->filter.data[type >> 5] & (1U << (type & 31))) != 0;
}

// Whether the packet (data at the payload) verifies: already verified, or
// its partial sum (the complemented pseudo-header sum) completes to zero
// over the payload.
bool raw6_checksum_ok(struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return true;
	if (csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), skb->csum)))
		return false;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	return true;
}

int rawv6_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if ((raw6_sk(sk)->checksum || sk->sk_filter) && !raw6_checksum_ok(skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return 1;
	}
	skb_dst_drop(skb);
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return 1;
	}
	return 0;
}

// Reports one ICMPv6 error to one socket; skb's data is at the quoted
// IPv6 header.
void rawv6_err(struct sock *sk, struct sk_buff *skb, u8 type, u8 code, int offset, u32 info)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	// A socket that did not ask for errors hears of them only while
	// connected: an unconnected one may be talking to many peers.
	if (!np->recverr && sk->sk_state != TCP_ESTABLISHED)
		return;
	int err;
	bool harderr = icmpv6_err_convert(type, code, &err) != 0;
	if (type == ICMPV6_PKT_TOOBIG) {
		ip6_sk_update_pmtu(skb, sk, htonl(info));
		harderr = np->pmtudisc == IP_PMTUDISC_DO;
	}
	if (type == NDISC_REDIRECT) {
		// A redirect concerns the route, not the socket.
		ip6_sk_redirect(skb, sk);
		return;
	}
	if (np->recverr) {
		u8 *payload = skb->data;
		if (!inet->hdrincl)
			payload += offset;
		ipv6_icmp_error(sk, skb, err, 0, info, payload);
	}
	if (np->recverr || harderr) {
		__atomic_store_n(&sk->sk_err, err, __ATOMIC_SEQ_CST);
		sk->sk_error_report(sk);
	}
}

// Sends a datagram whose IPv6 header the user wrote, as it stands.
int rawv6_send_hdrinc(struct sock *sk, struct msghdr *msg, size_t length, struct flowi6 *fl6,
		      struct dst_entry **dstp, unsigned int flags)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct dst_entry *dst = *dstp;
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	struct net_device *dev = dst->dev;
	if (length > dev->mtu) {
		ipv6_local_error(sk, EMSGSIZE, fl6, dev->mtu);
		return -EMSGSIZE;
	}
	if (flags & MSG_PROBE)
		return 0;
	int err = 0;
	struct sk_buff *skb = raw_hdrinc_skb(sk, msg, length, dst, htons(0x86DD), flags, &err);
	if (!skb) {
		ip6_inc_stats(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
		return raw_send_error(err, np->recverr);
	}
	ip6_inc_stats(net, rt->rt6i_idev, IPSTATS_MIB_OUTPKTS);
	ip6_add_stats(net, rt->rt6i_idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	if ((err = raw_hdrinc_output(NFPROTO_IPV6, skb))) {
		ip6_inc_stats(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
		return raw_send_error(err, np->recverr);
	}
	return 0;
}

// Fills in the checksum at the socket's offset over the queued datagram
// and sends it; a datagram too short for the offset is discarded with
// -EINVAL.
int rawv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct raw6_sock *rp)
{
	if (!rp->checksum)
		return ip6_push_pending_frames(sk);
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		return 0;
	// The corked length counts the fragmentable options put in front of
	// the payload; the upper-layer length of the pseudo-header does not.
	const struct ipv6_txoptions *cork_opt = inet6_sk(sk)->cork.opt;
	const int total_len = inet_sk(sk)->cork.base.length - (cork_opt ? cork_opt->opt_flen : 0);
	int offset = static_cast<int>(rp->offset);
	if (offset >= total_len - 1) {
		ip6_flush_pending_frames(sk);
		return -EINVAL;
	}
	__wsum csum = 0;
	struct sk_buff *holder = skb;
	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		csum = skb->csum;
	} else {
		// Find the packet holding the offset while summing them all.
		int seen = 0;
		bool found = false;
		for (struct sk_buff *buf = skb; buf != reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
		     buf = buf->next) {
			csum = csum_add(csum, buf->csum);
			if (found)
				continue;
			const int payload = static_cast<int>(skb_tail_pointer(buf) - skb_transport_header(buf));
			if (offset - seen < payload) {
				holder = buf;
				offset -= seen;
				found = true;
			} else {
				seen += payload;
			}
		}
	}
	u8 *at = skb_transport_header(holder) + offset;
	u16 user_value;
	memcpy(&user_value, at, sizeof(user_value));
	// Take out whatever the user left in the two bytes.
	if (user_value)
		csum = csum_sub(csum, csum_partial(&user_value, 2, 0));
	u16 value = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, static_cast<u32>(total_len), fl6->flowi6_proto, csum);
	if (value == 0 && fl6->flowi6_proto == 17)
		value = 0xFFFF;
	memcpy(at, &value, sizeof(value));
	return ip6_push_pending_frames(sk);
}

// The payload bytes that take part in the flow: ICMPv6 type and code, the
// mobility header's type.
int rawv6_probe_proto_opt(const struct msghdr *msg, size_t len, struct flowi6 *fl6)
{
	if (fl6->flowi6_proto == NEXTHDR_ICMP) {
		u8 type_code[2] = {};
		if (len && memcpy_fromiovecend(type_code, msg->msg_iov, 0, len < 2 ? static_cast<int>(len) : 2))
			return -EFAULT;
		fl6->uli.icmpt.type = type_code[0];
		fl6->uli.icmpt.code = type_code[1];
	} else if (fl6->flowi6_proto == NEXTHDR_MOBILITY) {
		u8 type = 0;
		if (len > 2 && memcpy_fromiovecend(&type, msg->msg_iov, 2, 1))
			return -EFAULT;
		fl6->uli.mht.type = type;
	}
	return 0;
}

int rawv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct raw6_sock *rp = raw6_sk(sk);
	if (len > 2147483647)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	struct flowi6 fl6{};
	fl6.flowi6_mark = sk->sk_mark;
	// A flow label sent with is one the socket holds, until the send ends.
	HeldFlowLabel flowlabel;
	struct in6_addr daddr_buf;
	const struct in6_addr *daddr;
	u16 proto;
	if (const auto *sin6 = static_cast<const struct sockaddr_in6 *>(msg->msg_name)) {
		if (msg->msg_namelen < SIN6_LEN_RFC2133)
			return -EINVAL;
		if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		proto = ntohs(sin6->sin6_port);
		if (!proto)
			proto = inet->inet_sport ? ntohs(inet->inet_sport) : sk->skc_num;
		else if (proto != sk->skc_num)
			return -EINVAL;
		if (proto > 255)
			return -EINVAL;
		daddr_buf = sin6->sin6_addr;
		daddr = &daddr_buf;
		if (const int err = ip6_send_flow_to(sk, sin6, msg->msg_namelen, daddr, fl6, flowlabel))
			return err;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		proto = sk->skc_num;
		daddr = &sk->skc_v6_daddr;
		fl6.flowlabel = np->flow_label;
	}
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = sk->skc_bound_dev_if;

	int hlimit = -1, tclass = -1, dontfrag = -1;
	struct ipv6_txoptions opt_space;
	struct ipv6_txoptions *opt = nullptr;
	if (msg->msg_controllen) {
		if (const int err = ip6_send_control(sk, msg, fl6, opt_space, opt, hlimit, tclass, dontfrag, flowlabel))
			return err;
	}
	Ip6SendOptions send_options(sk);
	if (!send_options.resolve(&opt, flowlabel.fl))
		return -ENOBUFS;

	fl6.flowi6_proto = static_cast<u8>(proto);
	if (const int err = rawv6_probe_proto_opt(msg, len, &fl6))
		return err;

	ip6_send_flow_addresses(np, fl6, daddr);
	struct in6_addr final;
	const struct in6_addr *final_p = fl6_update_dst(&fl6, opt, &final);
	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
		fl6.flowi6_oif = np->mcast_oif;
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->ucast_oif;
	security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));

	struct dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst))
		return static_cast<int>(PTR_ERR(dst));
	ip6_send_socket_defaults(np, &fl6, dst, hlimit, tclass, dontfrag);

	int err = 0;
	if (msg->msg_flags & MSG_CONFIRM)
		dst_confirm(dst);
	if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE) && !len) {
		err = 0;
	} else if (inet->hdrincl) {
		err = rawv6_send_hdrinc(sk, msg, len, &fl6, &dst, msg->msg_flags);
	} else {
		SockLockGuard lock(sk);
		err = ip6_append_data(sk, ip_generic_getfrag, msg->msg_iov, static_cast<int>(len), 0, hlimit, tclass,
				      opt, &fl6, reinterpret_cast<struct rt6_info *>(dst), msg->msg_flags, dontfrag);
		if (err)
			ip6_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE))
			err = rawv6_push_pending_frames(sk, &fl6, rp);
	}
	dst_release(dst);
	return err < 0 ? err : static_cast<int>(len);
}

int rawv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	if (int ret; ipv6_recv_before_queue(sk, msg, len, flags, addr_len, &ret))
		return ret;
	struct ipv6_pinfo *np = inet6_sk(sk);

	int err = 0;
	struct sk_buff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), noblock, &err);
	if (!skb)
		return err;
	// A datagram that does not verify is discarded here, whole.
	if (!raw6_checksum_ok(skb)) {
		skb_kill_datagram(sk, skb, static_cast<unsigned int>(flags));
		return noblock ? -EAGAIN : -EHOSTUNREACH;
	}
	const int copied = skb_copy_datagram_msg(sk, skb, msg, len);
	if (copied < 0)
		return copied;
	if (auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name)) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = 0;
		sin6->sin6_flowinfo = 0;
		sin6->sin6_addr = ipv6_hdr(skb)->saddr;
		sin6->sin6_scope_id =
			ipv6_addr_needs_scope(&sin6->sin6_addr) ? static_cast<u32>(IP6CB(skb)->iif) : 0;
		*addr_len = sizeof(*sin6);
	}
	__sock_recv_ts_and_drops(msg, sk, skb);
	if (np->rxopt.all)
		ip6_datagram_recv_ctl(sk, msg, skb);
	const int result = (flags & MSG_TRUNC) ? static_cast<int>(skb->len) : copied;
	skb_free_datagram(sk, skb);
	return result;
}

// Disconnecting forgets the peer; the socket keeps its place in the table
// (its protocol): the datagram disconnect would give back an unbound port
// and take the socket out of the raw table with it.
int rawv6_disconnect(struct sock *sk, int)
{
	SockLockGuard lock(sk);
	sk->sk_state = TCP_CLOSE;
	sk->skc_v6_daddr = {};
	sk->skc_daddr = 0;
	sk->skc_dport = 0;
	sk->skc_bound_dev_if = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		sk->skc_v6_rcv_saddr = {};
		inet6_sk(sk)->saddr = {};
		sk->skc_rcv_saddr = 0;
		inet_sk(sk)->inet_saddr = 0;
	}
	sk_dst_reset(sk);
	return 0;
}

int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	const auto *addr = reinterpret_cast<const struct sockaddr_in6 *>(uaddr);
	if (addr_len < SIN6_LEN_RFC2133 || addr->sin6_family != AF_INET6)
		return -EINVAL;
	const u32 type = __ipv6_addr_type(&addr->sin6_addr);
	// Raw IPv6 sockets speak IPv6 alone.
	if (type & ADDRTYPE_MAPPED)
		return -EADDRNOTAVAIL;

	SockLockGuard lock(sk);
	if (sk->sk_state != TCP_CLOSE)
		return -EINVAL;
	struct net *net = sock_net(sk);
	u32 v4addr = 0;
	// The bound device changes only when the whole bind succeeds.
	int bound_dev_if = sk->skc_bound_dev_if;
	if ((type & 0xFFFF) != ADDRTYPE_ANY) {
		if (__ipv6_addr_needs_scope_id(type)) {
			if (addr_len >= static_cast<int>(sizeof(struct sockaddr_in6)) && addr->sin6_scope_id)
				bound_dev_if = static_cast<int>(addr->sin6_scope_id);
			if (!bound_dev_if)
				return -EINVAL;
		}
		RcuReadGuard rcu;
		struct net_device *dev = nullptr;
		if (bound_dev_if) {
			dev = dev_get_by_index_rcu(net, bound_dev_if);
			if (!dev)
				return -ENODEV;
		}
		v4addr = LOOPBACK4_IPV6;
		if (!(type & ADDRTYPE_MULTICAST) && !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0))
			return -EADDRNOTAVAIL;
	}
	sk->skc_bound_dev_if = bound_dev_if;
	inet_sk(sk)->inet_saddr = sk->skc_rcv_saddr = v4addr;
	sk->skc_v6_rcv_saddr = addr->sin6_addr;
	if (!(type & ADDRTYPE_MULTICAST))
		inet6_sk(sk)->saddr = addr->sin6_addr;
	return 0;
}

// The checksum option: level 255, or 41 on a socket other than ICMPv6.
int rawv6_seticmpfilter(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	if (optname != ICMP6_FILTER)
		return -ENOPROTOOPT;
	if (optlen > sizeof(struct icmp6_filter))
		optlen = sizeof(struct icmp6_filter);
	if (copy_from_user(&raw6_sk(sk)->filter, optval, optlen))
		return -EFAULT;
	return 0;
}

int rawv6_geticmpfilter(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	if (optname != ICMP6_FILTER)
		return -ENOPROTOOPT;
	return raw_filter_to_user(&raw6_sk(sk)->filter, sizeof(struct icmp6_filter), optval, optlen);
}

int do_rawv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	struct raw6_sock *rp = raw6_sk(sk);
	int val;
	if (optlen < sizeof(int) || get_user(val, reinterpret_cast<int __user *>(optval)))
		return -EFAULT;
	if (optname != IPV6_CHECKSUM)
		return -ENOPROTOOPT;
	if (sk->skc_num == NEXTHDR_ICMP && level == SOL_IPV6)
		return -EINVAL;
	// The checksum is a 16-bit word: it sits at an even offset.
	if (val > 0 && (val & 1))
		return -EINVAL;
	if (val < 0) {
		rp->checksum = 0;
	} else {
		rp->checksum = 1;
		rp->offset = static_cast<u32>(val);
	}
	return 0;
}

int do_rawv6_getsockopt(struct sock *sk, int, int optname, char __user *optval, int __user *optlen)
{
	struct raw6_sock *rp = raw6_sk(sk);
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (optname != IPV6_CHECKSUM)
		return -ENOPROTOOPT;
	const int val = rp->checksum ? static_cast<int>(rp->offset) : -1;
	if (len < 0)
		return -EINVAL;
	if (len > static_cast<int>(sizeof(int)))
		len = sizeof(int);
	if (put_user(len, optlen) || copy_to_user(optval, &val, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 0;
}

// Where an option of a raw IPv6 socket goes, for setting and reading
// alike: the raw level and IPV6_CHECKSUM to the socket's own options, the
// ICMPv6 filter (ICMPv6 sockets only) to icmp_filter, the rest to the IPv6
// options.
template <typename Len, typename IcmpFilter, typename Ipv6Option, typename RawOption>
int rawv6_option(struct sock *sk, int level, int optname, char __user *optval, Len optlen, IcmpFilter icmp_filter,
		 Ipv6Option ipv6_option, RawOption raw_option)
{
	switch (level) {
	case SOL_RAW:
		break;
	case SOL_ICMPV6:
		if (sk->skc_num != NEXTHDR_ICMP)
			return -EOPNOTSUPP;
		return icmp_filter(sk, optname, optval, optlen);
	case SOL_IPV6:
		if (optname == IPV6_CHECKSUM)
			break;
		[[fallthrough]];
	default:
		return ipv6_option(sk, level, optname, optval, optlen);
	}
	return raw_option(sk, level, optname, optval, optlen);
}

int rawv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	return rawv6_option(sk, level, optname, optval, optlen, rawv6_seticmpfilter, ipv6_setsockopt,
			    do_rawv6_setsockopt);
}

int rawv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	return rawv6_option(sk, level, optname, optval, optlen, rawv6_geticmpfilter, ipv6_getsockopt,
			    do_rawv6_getsockopt);
}

int rawv6_ioctl(struct sock *sk, int cmd, unsigned long arg) { return raw_sock_ioctl(sk, cmd, arg, ip6mr_ioctl); }

// The routing daemon's counters in a 32-bit caller's records.
int compat_rawv6_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg)
{
	return ip6mr_compat_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
}

int rawv6_init_sk(struct sock *sk)
{
	struct raw6_sock *rp = raw6_sk(sk);
	switch (sk->skc_num) {
	case NEXTHDR_ICMP:
		rp->checksum = 1;
		rp->offset = 2;
		break;
	case NEXTHDR_MOBILITY:
		rp->checksum = 1;
		rp->offset = 4;
		break;
	default:
		break;
	}
	return 0;
}

// Closing: a protocol-255 socket leaves the router-alert chain (it may
// never have joined); a routing daemon's socket stops its routing.
void rawv6_close(struct sock *sk, long)
{
	if (sk->skc_num == IPPROTO_RAW)
		ip6_ra_control(sk, -1);
	if (sk->skc_num == NEXTHDR_ICMP)
		ip6mr_sk_done(sk);
	sk_common_release(sk);
}

void raw6_destroy(struct sock *sk)
{
	{
		SockLockGuard lock(sk);
		ip6_flush_pending_frames(sk);
	}
	inet6_destroy_sock(sk);
}

// ---------------------------------------------------------------- /proc/net/raw6

int raw6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st "
			      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
	} else {
		auto *sk = static_cast<struct sock *>(v);
		ip6_dgram_sock_seq_show(seq, sk, sk->skc_num, 0,
					static_cast<struct raw_iter_state *>(seq->private_)->bucket);
	}
	return 0;
}

const struct seq_operations raw6_seq_ops = {raw_seq_start, raw_seq_stop, raw_seq_next, raw6_seq_show};

void raw6_seq_init(struct seq_file *seq) { static_cast<struct raw_iter_state *>(seq->private_)->h = &raw_v6_hashinfo; }

constexpr const struct file_operations &raw6_seq_fops =
	proc_net_seq_fops<&raw6_seq_ops, sizeof(struct raw_iter_state), raw6_seq_init>;

constexpr char raw6_proc_name[] = "raw6";
constinit struct pernet_operations raw6_net_ops = proc_net_file_ops<raw6_proc_name, &raw6_seq_fops>();

constinit struct inet_protosw rawv6_protosw = {
	.list = {nullptr, nullptr},
	.type = SOCK_RAW,
	.protocol = 0, // any protocol asked for
	.prot = &rawv6_prot,
	.ops = &inet6_sockraw_ops,
	.flags = PROTOSW_F_REUSE,
};

} // namespace

extern "C" {

bool raw6_local_deliver(struct sk_buff *skb, int nexthdr)
{
	struct raw_hashinfo *h = &raw_v6_hashinfo;
	const struct hlist_head *head = &h->ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
	if (hlist_empty(head))
		return false;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct net *net = dev_net(skb->dev);
	const int dif = IP6CB(skb)->iif;
	bool delivered = false;
	ReadLockGuard guard(h->lock);
	struct sock *sk = __raw_v6_lookup(net, sk_first_in_bucket(head), static_cast<unsigned short>(nexthdr),
					  &hdr->daddr, &hdr->saddr, dif);
	while (sk) {
		delivered = true;
		bool filtered = false;
		if (nexthdr == NEXTHDR_ICMP) {
			filtered = icmpv6_filter_blocks(sk, skb);
		} else if (nexthdr == NEXTHDR_MOBILITY) {
			RcuReadGuard rcu;
			if (mh_filter_t filter = __atomic_load_n(&mh_filter, __ATOMIC_ACQUIRE)) {
				const int verdict = filter(sk, skb);
				if (verdict < 0)
					break;
				filtered = verdict > 0;
			}
		}
		if (!filtered) {
			if (struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC))
				rawv6_rcv(sk, clone);
		}
		sk = __raw_v6_lookup(net, sk_next_in_bucket(sk), static_cast<unsigned short>(nexthdr), &hdr->daddr,
				     &hdr->saddr, dif);
	}
	return delivered;
}

int rawv6_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct inet_sock *inet = inet_sk(sk);
	struct raw6_sock *rp = raw6_sk(sk);
	if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	if (!rp->checksum)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		// The device summed from the network header on: take the
		// headers' part out.
		skb->csum = csum_sub(skb->csum, csum_partial(skb_network_header(skb),
							      static_cast<int>(skb_transport_header(skb) -
									       skb_network_header(skb)),
							      0));
		if (!csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, static_cast<unsigned short>(sk->skc_num),
				     skb->csum))
			skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	if (!skb_csum_unnecessary(skb)) {
		skb->ip_summed = CHECKSUM_NONE;
		skb->csum = static_cast<__wsum>(static_cast<u16>(~csum_ipv6_magic(
			&hdr->saddr, &hdr->daddr, skb->len, static_cast<unsigned short>(sk->skc_num), 0)));
	}
	if (inet->hdrincl && !raw6_checksum_ok(skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return 0;
	}
	rawv6_rcv_skb(sk, skb);
	return 0;
}

void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset, u32 info)
{
	struct raw_hashinfo *h = &raw_v6_hashinfo;
	const struct hlist_head *head = &h->ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
	if (hlist_empty(head))
		return;
	const auto *ip6h = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	const struct in6_addr saddr = ip6h->saddr;
	const struct in6_addr daddr = ip6h->daddr;
	struct net *net = dev_net(skb->dev);
	const int dif = IP6CB(skb)->iif;
	ReadLockGuard guard(h->lock);
	struct sock *sk = __raw_v6_lookup(net, sk_first_in_bucket(head), static_cast<unsigned short>(nexthdr),
					  &saddr, &daddr, dif);
	while (sk) {
		rawv6_err(sk, skb, type, code, inner_offset, info);
		sk = __raw_v6_lookup(net, sk_next_in_bucket(sk), static_cast<unsigned short>(nexthdr), &saddr, &daddr,
				     dif);
	}
}

int rawv6_mh_filter_register(mh_filter_t filter)
{
	__atomic_store_n(&mh_filter, filter, __ATOMIC_RELEASE);
	return 0;
}

int rawv6_mh_filter_unregister(mh_filter_t)
{
	__atomic_store_n(&mh_filter, static_cast<mh_filter_t>(nullptr), __ATOMIC_RELEASE);
	synchronize_rcu();
	return 0;
}

int __init rawv6_init(void) { return inet6_register_protosw(&rawv6_protosw); }

void rawv6_exit(void) { inet6_unregister_protosw(&rawv6_protosw); }

int __init raw6_proc_init(void) { return register_pernet_subsys(&raw6_net_ops); }

void raw6_proc_exit(void) { unregister_pernet_subsys(&raw6_net_ops); }

constinit struct proto rawv6_prot = {
	.name = "RAWv6",
	.obj_size = sizeof(struct raw6_sock),
	.init = rawv6_init_sk,
	.destroy = raw6_destroy,
	.close = rawv6_close,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = rawv6_disconnect,
	.shutdown = nullptr,
	.ioctl = rawv6_ioctl,
	.setsockopt = rawv6_setsockopt,
	.getsockopt = rawv6_getsockopt,
	.compat_ioctl = compat_rawv6_ioctl,
	.sendmsg = rawv6_sendmsg,
	.recvmsg = rawv6_recvmsg,
	.sendpage = nullptr,
	.bind = rawv6_bind,
	.backlog_rcv = rawv6_rcv_skb,
	.release_cb = nullptr,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.rehash = nullptr,
	.get_port = nullptr,
	.no_autobind = false,
	.inuse_idx = 0,
	.node = {nullptr, nullptr},
};

} // extern "C"
