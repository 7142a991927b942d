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

// The socket of the packet's namespace holding ident, with a reference:
// newest first, its bound address unset or the packet's destination, its
// device unset or the packet's.
struct sock *ping_lookup(struct net *net, const struct sk_buff *skb, u16 ident)
{
	const u32 daddr = ip_hdr(skb)->daddr;
	const int dif = skb->dev->ifindex;
	ReadLockBhGuard guard(ping_sockets.lock);
	struct hlist_node *node;
	hlist_for_each(node, ping_hashslot(net, ident)) {
		struct sock *sk = sk_of(node);
		if (!net_eq(sock_net(sk), net) || sk->skc_num != ident || sk->sk_family != AF_INET)
			continue;
		if (sk->skc_rcv_saddr && sk->skc_rcv_saddr != daddr)
			continue;
		if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != dif)
			continue;
		sock_hold(sk);
		return sk;
	}
	return nullptr;
}

// Whether the caller's effective group or one of its supplementary groups
// lies in the namespace's ping group range.
int ping_init_sock(struct sock *sk)
{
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

int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (const int err = ping_check_bind_addr(sk, uaddr, addr_len))
		return err;
	const auto *addr = reinterpret_cast<const struct sockaddr_in *>(uaddr);
	struct inet_sock *inet = inet_sk(sk);
	SockLockGuard lock(sk);
	if (sk->skc_num)
		return -EINVAL;
	sk->skc_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	const unsigned short ident = ntohs(addr->sin_port);
	if (ping_get_port(sk, ident)) {
		sk->skc_rcv_saddr = inet->inet_saddr = 0;
		return -EADDRINUSE;
	}
	inet_bound_locked(sk, ident != 0);
	return 0;
}

// The state of one send handed to the copy routine.
struct pingfakehdr {
	struct icmphdr icmph; // the echo header being built
	struct iovec *iov;    // the user's data, header included
	unsigned short family;
	__wsum wcheck;        // running sum of the bytes copied
};

// Copies the user's bytes after the header's place in the first piece,
// summing what it copies; offset counts from the ICMP header.
int ping_getfrag(void *from, char *to, int offset, int fraglen, int, struct sk_buff *)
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
	pfh->wcheck = csum_block_add(pfh->wcheck, csum_partial(dst, fraglen, 0), offset);
	return 0;
}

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
	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	// The echo header the user wrote: type and code are checked, the
	// identifier is the socket's.
	struct icmphdr user_icmph;
	if (len < sizeof(user_icmph) ||
	    memcpy_fromiovecend(reinterpret_cast<unsigned char *>(&user_icmph), msg->msg_iov, 0, sizeof(user_icmph)))
		return -EFAULT;
	if (user_icmph.type != ICMP_ECHO || user_icmph.code != 0)
		return -EINVAL;

	u32 daddr;
	if (msg->msg_name) {
		if (msg->msg_namelen < static_cast<int>(sizeof(struct sockaddr_in)))
			return -EINVAL;
		const auto *usin = static_cast<const struct sockaddr_in *>(msg->msg_name);
		if (usin->sin_family != AF_INET)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->skc_daddr;
	}

	struct inet_send_params params;
	if (const int err = inet_datagram_send_params(sk, msg, daddr, &params))
		return err;
	struct ipcm_cookie &ipc = params.ipc;

	struct flowi4 fl4;
	flowi4_init_output(&fl4, params.oif, 0, params.tos, RT_SCOPE_UNIVERSE, IPPROTO_ICMP,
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

int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	// The data starts at the ICMP header; the result is what was copied.
	return ip_recv_datagram(sk, msg, len, noblock, flags, addr_len, false);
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

// ---------------------------------------------------------------- /proc/net/icmp

struct ping_iter_state *ping_state(struct seq_file *seq)
{
	return static_cast<struct ping_iter_state *>(seq->private_);
}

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

// The table's read lock is held from start to stop.
void *ping_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct ping_iter_state *state = ping_state(seq);
	state->family = AF_INET;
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

int ping_v4_seq_show(struct seq_file *seq, void *v)
{
	ipv4_dgram_sock_seq_line(seq, v, ping_state(seq)->bucket,
				 [](struct sock *sk) { return sock_seq_ports{sk->skc_num, 0}; });
	return 0;
}

const struct seq_operations ping_v4_seq_ops = {ping_seq_start, ping_seq_stop, ping_seq_next, ping_v4_seq_show};

constexpr const struct file_operations &ping_seq_fops =
	proc_net_seq_fops<&ping_v4_seq_ops, sizeof(struct ping_iter_state)>;

constexpr char ping_v4_proc_name[] = "icmp";
constinit struct pernet_operations ping_v4_net_ops = proc_net_file_ops<ping_v4_proc_name, &ping_seq_fops>();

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
	if (quoted->type != ICMP_ECHO || quoted->code != 0)
		return;
	struct sock *sk = ping_lookup(dev_net(skb->dev), skb, ntohs(quoted->un.echo.id));
	if (!sk)
		return;
	struct inet_sock *inet = inet_sk(sk);
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	int err = EHOSTUNREACH;
	bool harderr = false;
	bool report = true;
	switch (type) {
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			ipv4_sk_update_pmtu(skb, sk, info);
			if (inet->pmtudisc == IP_PMTUDISC_DONT) {
				report = false;
				break;
			}
			err = EMSGSIZE;
			harderr = true;
		} else if (code <= NR_ICMP_UNREACH) {
			err = icmp_err_convert[code].errno_value;
			harderr = icmp_err_convert[code].fatal;
		}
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

void __init ping_init(void)
{
	for (auto &head : ping_sockets.hash)
		INIT_HLIST_HEAD(&head);
	rwlock_init(&ping_sockets.lock);
}

int __init ping_proc_init(void) { return register_pernet_subsys(&ping_v4_net_ops); }

void ping_proc_exit(void) { unregister_pernet_subsys(&ping_v4_net_ops); }

constinit struct proto ping_prot = {
	.name = "PING",
	.obj_size = sizeof(struct inet_sock),
	.init = ping_init_sock,
	.destroy = nullptr,
	.close = ping_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.shutdown = nullptr,
	.ioctl = nullptr,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.sendmsg = ping_v4_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.release_cb = nullptr,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.rehash = nullptr,
	.get_port = ping_get_port,
	.no_autobind = false,
	.inuse_idx = 0,
	.node = {nullptr, nullptr},
};
EXPORT_SYMBOL(ping_prot);

} // extern "C"
