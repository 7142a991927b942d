// Ping sockets (IPv4): datagram sockets of protocol ICMP. The user writes
// an echo request whose identifier the socket replaces by its own; the
// replies carrying that identifier, and the ICMP errors about the requests,
// come back to the socket. Who may make one is limited by the namespace's
// ping group range. /proc/net/icmp lists the table.
#include <asm/checksum.h>
#include <varno/checksum.h>
#include <varno/cred.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/icmp.h>
#include <varno/inet_sock.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/lockdep.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/ping.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/route.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/seqlock.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/udp.h>
#include <varno/uio.h>
#include <varno/user_namespace.h>
#include <uapi/varno/icmp.h>
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/socket.h>

#include <varno/inet6.h>
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/in6.h>

#include "ping_proto.h"
#include "sock_seq_line.h"

namespace {

constinit struct ping_table ping_sockets = {
	.hash = {},
	.lock = __RW_LOCK_UNLOCKED(ping_sockets.lock),
};

// The last identifier handed out automatically; under ping_sockets.lock.
constinit u16 ping_port_rover;

struct hlist_head *ping_hashslot(struct net *net, unsigned int num)
{
	return &ping_sockets.hash[(num + net_hash_mix(net)) & PING_HTABLE_MASK];
}

struct sock *sk_of(struct hlist_node *node) { return container_of(node, struct sock, skc_node); }

// Whether no socket in ident's slot holds it (sockets of every namespace
// that share the slot count).
bool ident_free_locked(struct net *net, unsigned int ident)
{
	lockdep_assert_held(&ping_sockets.lock);
	struct hlist_node *node;
	hlist_for_each(node, ping_hashslot(net, ident)) {
		if (sk_of(node)->skc_num == ident)
			return false;
	}
	return true;
}

bool skb_is_ipv6(const struct sk_buff *skb) { return skb->protocol == htons(ETH_P_IPV6); }

// The socket of the packet's namespace and family holding ident, with a
// reference: newest first, its bound address unset or the packet's
// destination, its device unset or the packet's.
struct sock *ping_lookup(struct net *net, const struct sk_buff *skb, u16 ident)
{
	const bool v6 = skb_is_ipv6(skb);
	const int dif = skb->dev->ifindex;
	ReadLockBhGuard guard(ping_sockets.lock);
	struct hlist_node *node;
	hlist_for_each(node, ping_hashslot(net, ident)) {
		struct sock *sk = sk_of(node);
		if (!net_eq(sock_net(sk), net) || sk->skc_num != ident || sk->sk_family != (v6 ? AF_INET6 : AF_INET))
			continue;
		if (v6) {
			const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
			if (!ipv6_addr_any(&sk->skc_v6_rcv_saddr) && !ipv6_addr_equal(&sk->skc_v6_rcv_saddr, daddr))
				continue;
		} else if (sk->skc_rcv_saddr && sk->skc_rcv_saddr != ip_hdr(skb)->daddr) {
			continue;
		}
		if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != dif)
			continue;
		sock_hold(sk);
		return sk;
	}
	return nullptr;
}

} // namespace

// Whether the caller's effective group or one of its supplementary groups
// lies in the namespace's ping group range. An IPv6 ping socket takes no
// IPv4 packets.
extern "C" int ping_init_sock(struct sock *sk)
{
	if (sk->sk_family == AF_INET6)
		inet6_sk(sk)->ipv6only = 1;
	struct netns_ipv4 *ipv4 = net_ipv4(sock_net(sk));
	kgid_t low, high;
	unsigned int seq;
	do {
		seq = read_seqbegin(&ipv4->ping_group_range.lock);
		low = ipv4->ping_group_range.range[0];
		high = ipv4->ping_group_range.range[1];
	} while (read_seqretry(&ipv4->ping_group_range.lock, seq));

	const struct cred *cred = current_cred();
	const auto in_range = [&](kgid_t gid) { return !gid_lt(gid, low) && !gid_gt(gid, high); };
	if (in_range(cred->egid))
		return 0;
	struct group_info *groups = get_group_info(cred->group_info);
	bool allowed = false;
	for (int i = 0; i < groups->ngroups && !allowed; ++i)
		allowed = in_range(GROUP_AT(groups, i));
	put_group_info(groups);
	return allowed ? 0 : -EACCES;
}

extern "C" {

// Sockets enter the table through ping_get_port only.
void ping_hash(struct sock *) { WARN_ON(1); }

void ping_unhash(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	WriteLockBhGuard guard(ping_sockets.lock);
	if (hlist_unhashed(&sk->skc_node))
		return;
	hlist_del_init(&sk->skc_node);
	sock_put(sk);
	sk->skc_num = 0;
	inet->inet_sport = 0;
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

void ping_close(struct sock *sk, long) { sk_common_release(sk); }

} // extern "C"

namespace {

// The IPv6 address checks of bind: the bound device the address's scope
// asks for, through bound_dev_if.
int ping_check_bind_addr6(struct sock *sk, const struct sockaddr *uaddr, int addr_len, int *bound_dev_if)
{
	if (addr_len < static_cast<int>(sizeof(struct sockaddr_in6)))
		return -EINVAL;
	const auto *addr = reinterpret_cast<const struct sockaddr_in6 *>(uaddr);
	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	const u32 type = __ipv6_addr_type(&addr->sin6_addr);
	const int kind = static_cast<int>(type & 0xFFFF);
	if (kind != ADDRTYPE_ANY && !(kind & ADDRTYPE_UNICAST))
		return -EINVAL;
	if (__ipv6_addr_needs_scope_id(type) && !addr->sin6_scope_id)
		return -EINVAL;
	struct net *net = sock_net(sk);
	RcuReadGuard rcu;
	struct net_device *dev = nullptr;
	if (addr->sin6_scope_id) {
		dev = dev_get_by_index_rcu(net, static_cast<int>(addr->sin6_scope_id));
		if (!dev)
			return -ENODEV;
	}
	const struct inet_sock *inet = inet_sk(sk);
	if (!(inet->freebind || inet->transparent) && kind != ADDRTYPE_ANY &&
	    !pingv6_ops.ipv6_chk_addr(net, &addr->sin6_addr, __ipv6_addr_needs_scope_id(type) ? dev : nullptr, 0))
		return -EADDRNOTAVAIL;
	if (__ipv6_addr_needs_scope_id(type))
		*bound_dev_if = static_cast<int>(addr->sin6_scope_id);
	return 0;
}

// The address checks of bind, before the socket lock.
int ping_check_bind_addr(struct sock *sk, const struct sockaddr *uaddr, int addr_len)
{
	if (addr_len < static_cast<int>(sizeof(struct sockaddr_in)))
		return -EINVAL;
	const auto *addr = reinterpret_cast<const struct sockaddr_in *>(uaddr);
	if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == htonl(0)))
		return -EAFNOSUPPORT;
	const struct inet_sock *inet = inet_sk(sk);
	unsigned int chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
	if (addr->sin_addr.s_addr == htonl(0))
		chk_addr_ret = RTN_LOCAL;
	if ((!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) && chk_addr_ret != RTN_LOCAL) ||
	    chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	return 0;
}

} // namespace

extern "C" int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	const bool v6 = sk->sk_family == AF_INET6;
	int bound_dev_if = sk->skc_bound_dev_if;
	if (const int err = v6 ? ping_check_bind_addr6(sk, uaddr, addr_len, &bound_dev_if)
			       : ping_check_bind_addr(sk, uaddr, addr_len))
		return err;
	struct inet_sock *inet = inet_sk(sk);
	SockLockGuard lock(sk);
	if (sk->skc_num)
		return -EINVAL;
	const int old_bound_dev_if = sk->skc_bound_dev_if;
	unsigned short ident;
	bool addr_given;
	if (v6) {
		const auto *addr = reinterpret_cast<const struct sockaddr_in6 *>(uaddr);
		sk->skc_bound_dev_if = bound_dev_if;
		sk->skc_v6_rcv_saddr = addr->sin6_addr;
		inet6_sk(sk)->saddr = addr->sin6_addr;
		ident = ntohs(addr->sin6_port);
		addr_given = !ipv6_addr_any(&addr->sin6_addr);
	} else {
		const auto *addr = reinterpret_cast<const struct sockaddr_in *>(uaddr);
		sk->skc_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
		ident = ntohs(addr->sin_port);
		addr_given = addr->sin_addr.s_addr != 0;
	}
	if (ping_get_port(sk, ident)) {
		sk->skc_bound_dev_if = old_bound_dev_if;
		sk->skc_rcv_saddr = inet->inet_saddr = 0;
		if (v6) {
			sk->skc_v6_rcv_saddr = {};
			inet6_sk(sk)->saddr = {};
		}
		return -EADDRINUSE;
	}
	inet_bound_locked(sk, ident != 0);
	if (v6) {
		if (addr_given)
			sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
		sk->skc_v6_daddr = {};
	}
	return 0;
}

// Copies the user's bytes after the header's place in the first piece,
// summing what it copies; offset counts from the ICMP header. IPv6 keeps
// each piece's sum on its packet, where the ICMPv6 layer adds them up.
extern "C" int ping_getfrag(void *from, char *to, int offset, int fraglen, int, struct sk_buff *skb)
{
	auto *pfh = static_cast<struct pingfakehdr *>(from);
	constexpr int header = sizeof(struct icmphdr);
	if (offset == 0) {
		// The builder puts the header's bytes in the first piece.
		if (WARN_ON(fraglen < header))
			return -EINVAL;
		to += header;
		fraglen -= header;
		offset = header;
	} else if (WARN_ON(offset < header)) {
		return -EINVAL;
	}
	auto *dst = reinterpret_cast<unsigned char *>(to);
	if (memcpy_fromiovecend(dst, pfh->iov, offset, fraglen))
		return -EFAULT;
	const __wsum sum = csum_partial(dst, fraglen, 0);
	if (pfh->family == AF_INET6) {
		skb->csum = csum_block_add(skb->csum, sum, offset);
		skb->ip_summed = CHECKSUM_NONE;
		return 0;
	}
	pfh->wcheck = csum_block_add(pfh->wcheck, sum, offset);
	return 0;
}

extern "C" int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len)
{
	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	// The echo header the user wrote: type and code are checked, the
	// identifier is the socket's.
	if (len < icmph_len ||
	    memcpy_fromiovecend(static_cast<unsigned char *>(user_icmph), msg->msg_iov, 0, static_cast<int>(icmph_len)))
		return -EFAULT;
	const auto *icmph = static_cast<const u8 *>(user_icmph);
	const u8 echo = family == AF_INET6 ? u8{ICMPV6_ECHO_REQUEST} : u8{ICMP_ECHO};
	if (icmph[0] != echo || icmph[1] != 0)
		return -EINVAL;
	return 0;
}

namespace {

// Completes the echo header in the first piece and sends the datagram.
int ping_v4_push_pending_frames(struct sock *sk, struct pingfakehdr *pfh, struct flowi4 *fl4)
{
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		return 0;
	pfh->wcheck = csum_partial(&pfh->icmph, sizeof(struct icmphdr), pfh->wcheck);
	pfh->icmph.checksum = csum_fold(pfh->wcheck);
	memcpy(skb_transport_header(skb), &pfh->icmph, sizeof(struct icmphdr));
	skb->ip_summed = CHECKSUM_NONE;
	return ip_push_pending_frames(sk, fl4);
}

int ping_v4_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct icmphdr user_icmph;
	if (const int err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph)))
		return err;

	// Only an AF_INET address names a destination.
	constexpr auto check_family = [](sa_family_t family) { return family == AF_INET ? 0 : -EAFNOSUPPORT; };
	u32 daddr;
	if (const int err = inet_datagram_send_daddr(sk, msg, check_family, &daddr))
		return err;

	struct inet_send_params params;
	if (const int err = inet_datagram_send_params(sk, msg, daddr, true, &params))
		return err;
	struct ipcm_cookie &ipc = params.ipc;

	struct flowi4 fl4;
	flowi4_init_output(&fl4, params.oif, sk->sk_mark, params.tos, RT_SCOPE_UNIVERSE, IPPROTO_ICMP,
			   inet->transparent ? FLOWI_FLAG_ANYSRC : 0, params.target, params.saddr, 0, 0);
	security_sk_classify_flow(sk, flowi4_to_flowi(&fl4));
	struct rtable *rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt)) {
		const int err = static_cast<int>(PTR_ERR(rt));
		if (err == -ENETUNREACH)
			ip_inc_stats(net, IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	if (msg->msg_flags & MSG_CONFIRM)
		dst_confirm(&rt->dst);

	if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE) && !len) {
		ip_rt_put(rt);
		return 0;
	}
	if (!ipc.addr)
		ipc.addr = fl4.daddr;

	struct pingfakehdr pfh = {};
	pfh.icmph.type = user_icmph.type;
	pfh.icmph.code = user_icmph.code;
	pfh.icmph.checksum = 0;
	pfh.icmph.un.echo.id = inet->inet_sport;
	pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
	pfh.iov = msg->msg_iov;
	pfh.family = AF_INET;
	pfh.wcheck = 0;
	int err;
	{
		SockLockGuard lock(sk);
		err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, static_cast<int>(len), 0, &ipc, &rt, msg->msg_flags);
		if (err)
			ip_flush_pending_frames(sk);
		else
			err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
	}
	if (rt)
		ip_rt_put(rt);
	if (err)
		return err;
	// The datagram builder counted the echo request as it went out.
	return static_cast<int>(len);
}

} // namespace

extern "C" {

// The data starts at the ICMP header; the result is what was copied.
int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	if (sk->sk_family != AF_INET6)
		return ip_recv_datagram(sk, msg, len, noblock, flags, addr_len, false);
	return recv_one_datagram(
		sk, msg, len, noblock, flags,
		[&] { return pingv6_ops.ipv6_recv_error(sk, msg, static_cast<int>(len), addr_len); },
		[&](struct sk_buff *skb, int copied) {
			sock_recv_timestamp(msg, sk, skb);
			const struct ipv6_pinfo *np = inet6_sk(sk);
			const struct ipv6hdr *ip6 = ipv6_hdr(skb);
			if (auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name)) {
				sin6->sin6_family = AF_INET6;
				sin6->sin6_port = 0;
				sin6->sin6_addr = ip6->saddr;
				sin6->sin6_flowinfo = np->sndflow ? ip6_flowinfo(ip6) : 0;
				sin6->sin6_scope_id =
					ipv6_addr_needs_scope(&sin6->sin6_addr) ? static_cast<u32>(IP6CB(skb)->iif) : 0;
				*addr_len = sizeof(*sin6);
			}
			// Only IPv6 packets reach an IPv6 ping socket: ping_lookup
			// matches the packet's family, whatever IPV6_V6ONLY says. So
			// the IPv6-specific messages are always the ones that apply.
			if (np->rxopt.all) {
				pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
				pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
			}
			return copied;
		});
}

// Queues a reply (data at the ICMP header); -1 when it could not be.
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

} // extern "C"

namespace {

// ---------------------------------------------------------------- /proc/net/icmp

// The first listed socket from node on, in this slot and the ones after.
struct sock *ping_listed_from(struct ping_iter_state *state, struct hlist_node *node)
{
	for (;;) {
		for (; node; node = node->next) {
			struct sock *sk = sk_of(node);
			if (net_eq(sock_net(sk), state->net) && sk->sk_family == state->family)
				return sk;
		}
		if (++state->bucket >= PING_HTABLE_SIZE)
			return nullptr;
		node = ping_sockets.hash[state->bucket].first;
	}
}

struct sock *ping_get_first(struct ping_iter_state *state)
{
	state->bucket = 0;
	return ping_listed_from(state, ping_sockets.hash[0].first);
}

} // namespace

extern "C" {

// The table's read lock is held from start to stop; the file's opening
// chose the family.
void *ping_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct ping_iter_state *state = ping_state(seq);
	read_lock_bh(&ping_sockets.lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	struct sock *sk = ping_get_first(state);
	for (loff_t left = *pos - 1; sk && left; --left)
		sk = ping_listed_from(state, sk->skc_node.next);
	return sk;
}

void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct ping_iter_state *state = ping_state(seq);
	++*pos;
	if (v == SEQ_START_TOKEN)
		return ping_get_first(state);
	return ping_listed_from(state, static_cast<struct sock *>(v)->skc_node.next);
}

void ping_seq_stop(struct seq_file *, void *) { read_unlock_bh(&ping_sockets.lock); }

} // extern "C"

namespace {

int ping_v4_seq_show(struct seq_file *seq, void *v)
{
	ipv4_dgram_sock_seq_line(seq, v, ping_state(seq)->bucket,
				 [](struct sock *sk) { return sock_seq_ports{sk->skc_num, 0}; });
	return 0;
}

constexpr char ping_v4_proc_name[] = "icmp";
constinit struct pernet_operations ping_v4_net_ops =
	ping_proc_file<AF_INET, ping_v4_seq_show, ping_v4_proc_name>::net_ops();

} // namespace

extern "C" {

int ping_get_port(struct sock *sk, unsigned short ident)
{
	struct net *net = sock_net(sk);
	WriteLockBhGuard guard(ping_sockets.lock);
	if (ident == 0) {
		bool found = false;
		u16 candidate = ping_port_rover;
		for (unsigned int tries = 0; tries < 0x10000 && !found; ++tries) {
			++candidate;
			if (candidate == 0)
				continue;
			found = ident_free_locked(net, candidate);
		}
		if (!found)
			return 1;
		ident = candidate;
		ping_port_rover = candidate;
	} else {
		struct hlist_node *node;
		hlist_for_each(node, ping_hashslot(net, ident)) {
			struct sock *sk2 = sk_of(node);
			if (sk2 != sk && sk2->skc_num == ident && !(sk2->skc_reuse && sk->skc_reuse))
				return 1;
		}
	}
	sk->skc_num = ident;
	if (hlist_unhashed(&sk->skc_node)) {
		sock_hold(sk);
		hlist_add_head(&sk->skc_node, ping_hashslot(net, ident));
		sock_prot_inuse_add(net, sk->sk_prot, 1);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ping_get_port);

void ping_rcv(struct sk_buff *skb)
{
	const struct icmphdr *icmph = icmp_hdr(skb);
	const u16 ident = ntohs(icmph->un.echo.id);
	// The reader gets the reply from its ICMP header on.
	skb_push(skb, static_cast<unsigned int>(skb->data - reinterpret_cast<const u8 *>(icmph)));
	struct sock *sk = ping_lookup(dev_net(skb->dev), skb, ident);
	if (!sk)
		return;
	if (struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC))
		ping_queue_rcv_skb(sk, clone);
	sock_put(sk);
}
EXPORT_SYMBOL_GPL(ping_rcv);

void ping_err(struct sk_buff *skb, int offset, u32 info)
{
	const auto *quoted = reinterpret_cast<const struct icmphdr *>(skb->data + offset);
	const bool v6 = skb_is_ipv6(skb);
	if (quoted->type != (v6 ? u8{ICMPV6_ECHO_REQUEST} : u8{ICMP_ECHO}) || quoted->code != 0)
		return;
	struct sock *sk = ping_lookup(dev_net(skb->dev), skb, ntohs(quoted->un.echo.id));
	if (!sk)
		return;
	if (v6) {
		// The outer message's type and code; the socket's IPv6 error
		// switch decides as for the IPv4 one.
		const auto *outer = reinterpret_cast<const struct icmp6hdr *>(skb_transport_header(skb));
		int err = 0;
		bool report = pingv6_ops.icmpv6_err_convert(outer->icmp6_type, outer->icmp6_code, &err) != 0;
		if (!inet6_sk(sk)->recverr) {
			report = report && sk->sk_state == TCP_ESTABLISHED;
		} else {
			pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, info,
						   reinterpret_cast<u8 *>(const_cast<struct icmphdr *>(quoted)));
			report = true;
		}
		if (report) {
			__atomic_store_n(&sk->sk_err, err, __ATOMIC_SEQ_CST);
			sk->sk_error_report(sk);
		}
		sock_put(sk);
		return;
	}
	struct inet_sock *inet = inet_sk(sk);
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	int err = EHOSTUNREACH;
	bool harderr = false;
	bool report = true;
	switch (type) {
	case ICMP_DEST_UNREACH:
		report = icmp_unreach_err(skb, sk, info, code, &err, &harderr);
		break;
	case ICMP_SOURCE_QUENCH:
		// Soft, but reported, so that ping shows it.
		err = EREMOTEIO;
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		err = EREMOTEIO;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	default:
		break;
	}
	if (report) {
		if (!inet->recverr) {
			// Without extended errors only a hard error on a connected
			// socket is worth telling.
			report = harderr && sk->sk_state == TCP_ESTABLISHED;
		} else {
			ip_icmp_error(sk, skb, err, 0, info, reinterpret_cast<u8 *>(const_cast<struct icmphdr *>(quoted)));
		}
	}
	if (report) {
		__atomic_store_n(&sk->sk_err, err, __ATOMIC_SEQ_CST);
		sk->sk_error_report(sk);
	}
	sock_put(sk);
}
EXPORT_SYMBOL_GPL(ping_err);

namespace {

// The stand-ins while IPv6 is not running.
int dummy_ipv6_recv_error(struct sock *, struct msghdr *, int, int *) { return -EAFNOSUPPORT; }
void dummy_ip6_datagram_recv_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}
int dummy_icmpv6_err_convert(u8, u8, int *) { return -EAFNOSUPPORT; }
void dummy_ipv6_icmp_error(struct sock *, struct sk_buff *, int, u16, u32, u8 *) {}
int dummy_ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int) { return 0; }

constexpr struct pingv6_ops pingv6_standby = {
	.ipv6_recv_error = dummy_ipv6_recv_error,
	.ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl,
	.ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl,
	.icmpv6_err_convert = dummy_icmpv6_err_convert,
	.ipv6_icmp_error = dummy_ipv6_icmp_error,
	.ipv6_chk_addr = dummy_ipv6_chk_addr,
};

} // namespace

constinit struct pingv6_ops pingv6_ops = pingv6_standby;
EXPORT_SYMBOL_GPL(pingv6_ops);

void pingv6_ops_reset(void) { pingv6_ops = pingv6_standby; }

void __init ping_init(void)
{
	for (auto &head : ping_sockets.hash)
		INIT_HLIST_HEAD(&head);
	rwlock_init(&ping_sockets.lock);
}

int __init ping_proc_init(void) { return register_pernet_subsys(&ping_v4_net_ops); }

void ping_proc_exit(void) { unregister_pernet_subsys(&ping_v4_net_ops); }

constinit struct proto ping_prot = ping_proto_of({
	.name = "PING",
	.obj_size = sizeof(struct inet_sock),
	.destroy = nullptr,
	.connect = ip4_datagram_connect,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.sendmsg = ping_v4_sendmsg,
	.release_cb = ip4_datagram_release_cb,
});
EXPORT_SYMBOL(ping_prot);

} // extern "C"
