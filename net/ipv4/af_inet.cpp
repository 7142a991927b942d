// The IPv4 socket family: socket creation through the protocol switch, the
// family's socket operations between the socket calls and the transports,
// the family ioctls, and the start-up of the IPv4 stack.
#include <varno/capability.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmp.h>
#include <varno/igmp.h>
#include <varno/flow.h>
#include <varno/arp.h>
#include <varno/inet_sock.h>
#include <varno/inetdevice.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/net_namespace.h>
#include <varno/ping.h>
#include <varno/panic.h>
#include <varno/mroute.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/raw.h>
#include <varno/rculist.h>
#include <varno/route.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/socket_compat.h>
#include <varno/user_namespace.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/wait.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/udp.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/sockios.h>

#include "inet_proto_ops.h"

extern "C" {
int sysctl_ip_nonlocal_bind;
int sysctl_ip_dynaddr;
}

namespace {

// shutdown's how.
enum : int { SHUT_RD = 0, SHUT_WR = 1, SHUT_RDWR = 2 };

// One list of switch entries per socket type. Writers hold inetsw_lock with
// bottom halves off; inet_create walks the lists under RCU.
constexpr int SOCK_TYPES = SOCK_MAX;
constinit struct list_head inetsw[SOCK_TYPES];
DEFINE_SPINLOCK(inetsw_lock);

int inet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct sock *sk = inet_sock_from_protosw(net, sock, &inetsw[sock->type], AF_INET, protocol, kern);
	if (IS_ERR(sk))
		return static_cast<int>(PTR_ERR(sk));
	struct inet_sock *inet = inet_sk(sk);
	inet->nodefrag = 0;
	inet->pmtudisc = net_ipv4(net)->sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
	inet->inet_id = 0;
	sk->sk_destruct = inet_sock_destruct;
	inet_sock_ipv4_defaults(inet);
	inet->mc_all = 1;

	return inet_create_finish(sock, sk);
}

constinit const struct net_proto_family inet_family_ops = {
	.family = AF_INET,
	.create = inet_create,
	.owner = nullptr,
};

// Binds to a port of the transport's choice; the socket lock is held.
int inet_autobind_locked(struct sock *sk)
{
	lockdep_assert_held(&sk->sk_lock);
	struct inet_sock *inet = inet_sk(sk);
	if (!sk->skc_num) {
		if (sk->sk_prot->get_port(sk, 0))
			return -EAGAIN;
		inet->inet_sport = htons(sk->skc_num);
	}
	return 0;
}

int inet_autobind(struct sock *sk)
{
	SockLockGuard lock(sk);
	return inet_autobind_locked(sk);
}

} // namespace

extern "C" {

void inet_register_protosw(struct inet_protosw *p) { inet_protosw_insert(inetsw, &inetsw_lock, p, "IPv4"); }
EXPORT_SYMBOL(inet_register_protosw);

void inet_unregister_protosw(struct inet_protosw *p) { inet_protosw_remove(&inetsw_lock, p, "IPv4"); }
EXPORT_SYMBOL(inet_unregister_protosw);

void inet_sock_destruct(struct sock *sk)
{
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	// The last reference is gone, so no receiver is left to charge more:
	// what the socket still holds in advance goes back to its transport.
	sk_mem_reclaim(sk);
	if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
		printk(KERN_ERR "IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
		return;
	}
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_ERR "IPv4: Attempt to release alive inet socket %p\n", sk);
		return;
	}
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc) > 1);
	WARN_ON(sk->sk_wmem_queued);
	WARN_ON(sk->sk_forward_alloc);
	kfree(inet_sk(sk)->inet_opt);
	inet_sk(sk)->inet_opt = nullptr;
	sk_dst_reset(sk);
	// The input route the receive path cached for the socket's flow.
	if (struct dst_entry *dst = sk->sk_rx_dst) {
		sk->sk_rx_dst = nullptr;
		dst_release(dst);
	}
}
EXPORT_SYMBOL(inet_sock_destruct);

int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	// The flow's packets no longer need to follow this reader.
	sk_rx_flow_clear(sk);
	// The linger time matters to transports that wait for their data to
	// leave; the datagram transports close at once.
	ip_mc_drop_socket(sk);
	long timeout = 0;
	if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
		timeout = sk->sk_lingertime;
	sock->sk = nullptr;
	sk->sk_prot->close(sk, timeout);
	return 0;
}
EXPORT_SYMBOL(inet_release);

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < INET_ADDRLEN)
		return -EINVAL;
	const auto *addr = reinterpret_cast<const struct sockaddr_in *>(uaddr);
	if (addr->sin_family != AF_INET) {
		// Family 0 is accepted for the any address only, as older
		// programs pass it.
		if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != htonl(0))
			return -EAFNOSUPPORT;
	}
	struct net *net = sock_net(sk);
	struct inet_sock *inet = inet_sk(sk);
	const u32 saddr = addr->sin_addr.s_addr;
	const unsigned int chk_addr_ret = inet_addr_type(net, saddr);
	// The address is checked before the port, so that a program learns
	// of a bad address before a permission it may not need.
	if (const int err = inet_bind_addr_check(sk, saddr, chk_addr_ret))
		return err;
	const unsigned short snum = ntohs(addr->sin_port);
	if (const int err = inet_bind_port_check(net, snum))
		return err;

	SockLockGuard lock(sk);
	if (sk->sk_state != TCP_CLOSE || sk->skc_num)
		return -EINVAL;
	sk->skc_rcv_saddr = inet->inet_saddr = saddr;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0; // sending uses the device's address
	if (sk->sk_prot->get_port(sk, snum)) {
		inet->inet_saddr = sk->skc_rcv_saddr = 0;
		return -EADDRINUSE;
	}
	inet_bound_locked(sk, snum != 0);
	return 0;
}
EXPORT_SYMBOL(inet_bind);

void inet_bound_locked(struct sock *sk, bool port_chosen)
{
	lockdep_assert_held(&sk->sk_lock);
	if (sk->skc_rcv_saddr)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (port_chosen)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet_sk(sk)->inet_sport = htons(sk->skc_num);
	sk->skc_daddr = 0;
	sk->skc_dport = 0;
	sk_dst_reset(sk);
}

int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	if (addr_len < static_cast<int>(sizeof(uaddr->sa_family)))
		return -EINVAL;
	if (uaddr->sa_family == AF_UNSPEC)
		return sk->sk_prot->disconnect(sk, flags);
	if (!sk->skc_num && inet_autobind(sk))
		return -EAGAIN;
	return sk->sk_prot->connect(sk, uaddr, addr_len);
}
EXPORT_SYMBOL(inet_dgram_connect);

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	const struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	if (peer) {
		if (!inet_getname_has_peer(sk, peer))
			return -ENOTCONN;
		sin.sin_port = sk->skc_dport;
		sin.sin_addr.s_addr = sk->skc_daddr;
	} else {
		sin.sin_addr.s_addr = sk->skc_rcv_saddr ? sk->skc_rcv_saddr : inet->inet_saddr;
		sin.sin_port = inet->inet_sport;
	}
	memcpy(uaddr, &sin, sizeof(sin));
	*uaddr_len = sizeof(sin);
	return 0;
}
EXPORT_SYMBOL(inet_getname);

int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT:
	case SIOCRTMSG:
		return ip_rt_ioctl(net, cmd, uarg);
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		return arp_ioctl(net, cmd, uarg);
	case SIOCGIFADDR:
	case SIOCSIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCSIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCSIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFPFLAGS:
	case SIOCGIFPFLAGS:
	case SIOCSIFFLAGS:
		return devinet_ioctl(net, cmd, uarg);
	default:
		return inet_sock_ioctl(sk, cmd, arg);
	}
}
EXPORT_SYMBOL(inet_ioctl);

int inet_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	// 0, 1, 2 become the masks 1 (receive), 2 (send), 3 (both).
	if (how < SHUT_RD || how > SHUT_RDWR)
		return -EINVAL;
	const unsigned char mask = static_cast<unsigned char>(how + 1);
	int err = 0;
	{
		SockLockGuard lock(sk);
		if (sock->state == SS_CONNECTING) {
			if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
				sock->state = SS_DISCONNECTING;
			else
				sock->state = SS_CONNECTED;
		}
		switch (sk->sk_state) {
		case TCP_LISTEN:
			if (!(mask & RCV_SHUTDOWN))
				break;
			[[fallthrough]];
		case TCP_SYN_SENT:
			err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
			sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
			break;
		case TCP_CLOSE:
			// The mask still applies, so that pollers of an unconnected
			// datagram socket wake with a hang-up.
			err = -ENOTCONN;
			[[fallthrough]];
		default:
			sk->sk_shutdown |= mask;
			if (sk->sk_prot->shutdown)
				sk->sk_prot->shutdown(sk, mask);
			break;
		}
		sk->sk_state_change(sk);
	}
	return err;
}
EXPORT_SYMBOL(inet_shutdown);

// The send and receive entry points tell receive steering where the
// socket is used, so that its packets are processed on that processor.
int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;
	sk_rx_flow_record(sk);
	if (!sk->skc_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
		return -EAGAIN;
	return sk->sk_prot->sendmsg(sk, msg, size);
}
EXPORT_SYMBOL(inet_sendmsg);

ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	sk_rx_flow_record(sk);
	if (!sk->skc_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
		return -EAGAIN;
	if (sk->sk_prot->sendpage)
		return sk->sk_prot->sendpage(sk, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(inet_sendpage);

int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	sk_rx_flow_record(sock->sk);
	return sock_common_recvmsg(sock, msg, size, flags);
}
EXPORT_SYMBOL(inet_recvmsg);

} // extern "C"

extern "C" {

int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	if (addr_len < static_cast<int>(sizeof(uaddr->sa_family)))
		return -EINVAL;
	if (uaddr->sa_family == AF_UNSPEC) {
		const int err = sk->sk_prot->disconnect(sk, flags);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		return err;
	}
	int err;
	switch (sock->state) {
	case SS_CONNECTED:
		return -EISCONN;
	case SS_CONNECTING:
		err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		if (sk->sk_state != TCP_CLOSE)
			return -EISCONN;
		err = sk->sk_prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			return err;
		sock->state = SS_CONNECTING;
		err = -EINPROGRESS;
		break;
	default:
		return -EINVAL;
	}

	long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
	constexpr unsigned int connecting = TCPF_SYN_SENT | TCPF_SYN_RECV;
	while ((1u << sk->sk_state) & connecting) {
		if (!timeo)
			return err;
		if (signal_pending(current))
			return sock_intr_errno(timeo);
		struct socket_wq *wq = sk->sk_wq;
		DEFINE_WAIT(wait);
		prepare_to_wait(&wq->wait, &wait, TASK_INTERRUPTIBLE);
		if ((1u << sk->sk_state) & connecting) {
			SockLockLetGo sleep(sk);
			timeo = schedule_timeout(timeo);
		}
		finish_wait(&wq->wait, &wait);
		if (signal_pending(current) && ((1u << sk->sk_state) & connecting))
			return sock_intr_errno(timeo);
	}

	if (sk->sk_state == TCP_CLOSE) {
		const int serr = sock_error(sk);
		err = serr ? serr : -ECONNABORTED;
		sock->state = SS_UNCONNECTED;
		if (sk->sk_prot->disconnect(sk, flags))
			sock->state = SS_DISCONNECTING;
		return err;
	}
	sock->state = SS_CONNECTED;
	return 0;
}
EXPORT_SYMBOL(__inet_stream_connect);

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	SockLockGuard lock(sock->sk);
	return __inet_stream_connect(sock, uaddr, addr_len, flags);
}
EXPORT_SYMBOL(inet_stream_connect);

int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk1 = sock->sk;
	int err = -EINVAL;
	struct sock *sk2 = sk1->sk_prot->accept(sk1, flags, &err);
	if (!sk2)
		return err;
	SockLockGuard lock(sk2);
	sk_rx_flow_record(sk2);
	WARN_ON(!((1u << sk2->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_RECV | TCPF_CLOSE_WAIT | TCPF_CLOSE)));
	// The queue its handshake left on is not the new owner's choice.
	sk_tx_queue_clear(sk2);
	sock_graft(sk2, newsock);
	newsock->state = SS_CONNECTED;
	return 0;
}
EXPORT_SYMBOL(inet_accept);

} // extern "C"

namespace {

// A connecting socket whose source address no longer routes (a dial-up
// link's address went with the link) takes the source a fresh route
// chooses, and moves in the connection tables, whose keys hold it.
int inet_sk_reselect_saddr(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	const u32 old_saddr = inet->inet_saddr;
	struct flowi4 fl4;
	flowi4_init_output(&fl4, sk->skc_bound_dev_if, sk->sk_mark, static_cast<u8>(inet->tos & 0x1e),
			   RT_SCOPE_UNIVERSE, static_cast<u8>(sk->sk_protocol),
			   inet->transparent ? FLOWI_FLAG_ANYSRC : 0, sk->skc_daddr, 0, sk->skc_dport, inet->inet_sport);
	struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (IS_ERR(rt))
		return static_cast<int>(PTR_ERR(rt));
	sk_setup_caps(sk, &rt->dst);
	const u32 new_saddr = fl4.saddr;
	if (new_saddr == old_saddr)
		return 0;
	if (sysctl_ip_dynaddr > 1)
		pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
			&new_saddr);
	inet->inet_saddr = new_saddr;
	sk->skc_rcv_saddr = new_saddr;
	sk->sk_prot->unhash(sk);
	sk->sk_prot->hash(sk);
	return 0;
}

} // namespace

extern "C" {

// Routes a connection socket again when its cached route went stale: 0,
// or the routing error with the device capabilities cleared and recorded
// as the soft error. With ip_dynaddr, a socket still connecting from an
// address it did not bind may move to a new source address instead.
int inet_sk_rebuild_header(struct sock *sk)
{
	if (__sk_dst_check(sk, 0))
		return 0;
	struct inet_sock *inet = inet_sk(sk);
	// A source route's packets go to its first hop, as connect routed them.
	u32 daddr = sk->skc_daddr;
	struct rtable *rt;
	{
		RcuReadGuard rcu;
		if (const struct ip_options_rcu *opt = rcu_dereference(inet->inet_opt); opt && opt->opt.srr)
			daddr = opt->opt.faddr;
		struct flowi4 fl4;
		flowi4_init_output(&fl4, sk->skc_bound_dev_if, sk->sk_mark, inet_sk_flowi_tos(sk), RT_SCOPE_UNIVERSE,
				   static_cast<u8>(sk->sk_protocol),
				   (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0, daddr, inet->inet_saddr,
				   sk->skc_dport, inet->inet_sport);
		security_sk_classify_flow(sk, flowi4_to_flowi(&fl4));
		rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	}
	if (!IS_ERR(rt)) {
		sk_setup_caps(sk, &rt->dst);
		return 0;
	}
	int err = static_cast<int>(PTR_ERR(rt));
	sk->sk_route_caps = 0;
	if (sysctl_ip_dynaddr && sk->sk_state == TCP_SYN_SENT && !(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		err = inet_sk_reselect_saddr(sk);
		if (!err)
			return 0;
	}
	sk->sk_err_soft = -err;
	return err;
}
EXPORT_SYMBOL(inet_sk_rebuild_header);

int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	SockLockGuard lock(sk);
	if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
		return -EINVAL;
	const unsigned char old_state = sk->sk_state;
	if (!((1u << old_state) & (TCPF_CLOSE | TCPF_LISTEN)))
		return -EINVAL;
	if (old_state != TCP_LISTEN) {
		// Fast Open on every listener when the setting says so; a
		// queue the TCP_FASTOPEN option made is kept.
		const int tfo = sysctl_tcp_fastopen;
		if ((tfo & TFO_SERVER_ENABLE) && !inet_csk(sk)->icsk_accept_queue.fastopenq) {
			int limit = -1;
			if (tfo & TFO_SERVER_EVERY_LISTENER)
				limit = backlog;
			else if (tfo & TFO_SERVER_EVERY_LISTENER_TUNABLE)
				limit = static_cast<int>(static_cast<unsigned int>(tfo) >> 16);
			if (limit >= 0) {
				if (const int err = tcp_fastopen_set_limit(sk, limit))
					return err;
			}
		}
		if (const int err = inet_csk_listen_start(sk, backlog))
			return err;
	}
	sk->sk_max_ack_backlog = static_cast<unsigned short>(backlog);
	return 0;
}
EXPORT_SYMBOL(inet_listen);

} // extern "C"

// A 32-bit caller's commands go to the transport first; what it leaves
// (and every command of a transport without 32-bit handling) goes on to
// the generic translation.
static int inet_compat_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	if (!sk->sk_prot->compat_ioctl)
		return -ENOIOCTLCMD;
	return sk->sk_prot->compat_ioctl(sk, cmd, arg);
}

static constexpr struct proto_ops inet_ops_from(struct proto_ops ops)
{
	ops.compat_ioctl = inet_compat_ioctl;
	return ops;
}

constinit const struct proto_ops inet_stream_ops = inet_ops_from(inet_stream_ops_table<AF_INET>);
constinit const struct proto_ops inet_sockraw_ops =
	inet_ops_from(inet_datagram_ops_from(inet_stream_ops_table<AF_INET>, datagram_poll));
constinit const struct proto_ops inet_dgram_ops =
	inet_ops_from(inet_datagram_ops_from(inet_stream_ops_table<AF_INET>, udp_poll));

static constinit struct inet_protosw inetsw_array[] = {
	{
		.list = {nullptr, nullptr},
		.type = SOCK_STREAM,
		.protocol = IPPROTO_TCP,
		.prot = &tcp_prot,
		.ops = &inet_stream_ops,
		.flags = PROTOSW_F_PERMANENT | PROTOSW_F_ICSK,
	},
	{
		.list = {nullptr, nullptr},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_UDP,
		.prot = &udp_prot,
		.ops = &inet_dgram_ops,
		.flags = PROTOSW_F_PERMANENT,
	},
	{
		.list = {nullptr, nullptr},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_ICMP,
		.prot = &ping_prot,
		.ops = &inet_dgram_ops,
		.flags = PROTOSW_F_REUSE,
	},
	{
		.list = {nullptr, nullptr},
		.type = SOCK_RAW,
		.protocol = IPPROTO_IP, // any protocol asked for
		.prot = &raw_prot,
		.ops = &inet_sockraw_ops,
		.flags = PROTOSW_F_REUSE,
	},
};

// A kernel control socket does not keep its namespace alive: the namespace
// releases it on its way out, so its record is freed without dropping a
// namespace reference. Its security blob goes back as any sock's does.
static void inet_ctl_sock_free_rcu(struct callback_head *head)
{
	sk_prot_record_free(container_of(head, struct sock, sk_rcu));
}

static void inet_ctl_sock_free(struct sock *sk)
{
	security_sk_free(sk);
	call_rcu(&sk->sk_rcu, inet_ctl_sock_free_rcu);
}

extern "C" int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type,
				    unsigned char protocol, struct net *net)
{
	struct socket *sock;
	if (const int err = __sock_create(net, family, type, protocol, &sock, 1))
		return err;
	*sk = sock->sk;
	// Input must never find it.
	(*sk)->sk_prot->unhash(*sk);
	// It sends from the receive path, where nothing may sleep.
	(*sk)->sk_allocation = GFP_ATOMIC;
	(*sk)->sk_free_record = inet_ctl_sock_free;
	put_net(net);
	return 0;
}
EXPORT_SYMBOL_GPL(inet_ctl_sock_create);

extern "C" void inet_ctl_sock_destroy(struct sock *sk)
{
	if (sk)
		sock_release(sk->sk_socket);
}
EXPORT_SYMBOL_GPL(inet_ctl_sock_destroy);

// The namespace's ephemeral port range and reserved ports.
extern "C" void inet_get_local_port_range(struct net *net, int *low, int *high)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	unsigned int seq;
	do {
		seq = read_seqbegin(&ipv4->ip_local_ports.lock);
		*low = ipv4->ip_local_ports.range[0];
		*high = ipv4->ip_local_ports.range[1];
	} while (read_seqretry(&ipv4->ip_local_ports.lock, seq));
}
EXPORT_SYMBOL(inet_get_local_port_range);

extern "C" bool inet_is_local_reserved_port(struct net *net, int port)
{
	const unsigned long *reserved = net_ipv4(net)->sysctl_local_reserved_ports;
	return reserved && test_bit(port, reserved);
}
EXPORT_SYMBOL(inet_is_local_reserved_port);

static int inet_init_net(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	seqlock_init(&ipv4->ip_local_ports.lock);
	ipv4->ip_local_ports.range[0] = 32768;
	ipv4->ip_local_ports.range[1] = 61000;
	// Nobody may make ping sockets until the range is set.
	seqlock_init(&ipv4->ping_group_range.lock);
	ipv4->ping_group_range.range[0] = make_kgid(&init_user_ns, 1);
	ipv4->ping_group_range.range[1] = make_kgid(&init_user_ns, 0);
	return 0;
}

static void inet_exit_net(struct net *) {}

static constinit struct pernet_operations af_inet_ops = pernet_ops(inet_init_net, inet_exit_net);

// The /proc/net files of the IPv4 sockets and counters: all of them, or
// none of them, the ones already made being removed again when one
// cannot be.
static void __init ipv4_proc_init(void)
{
	struct proc_file_step {
		int (*init)(void);
		void (*exit)(void);
		const char *what;
	};
	static const proc_file_step steps[] = {
		{raw_proc_init, raw_proc_exit, "raw"},
		{tcp4_proc_init, tcp4_proc_exit, "tcp"},
		{udp4_proc_init, udp4_proc_exit, "udp"},
		{ping_proc_init, ping_proc_exit, "ping"},
		{ip_misc_proc_init, nullptr, "ipv4 misc"},
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
		if (steps[i].init()) {
			printk(KERN_CRIT "IPv4: %s: Cannot init %s proc\n", "inet_init", steps[i].what);
			while (i--)
				steps[i].exit();
			return;
		}
	}
}

static int __init inet_init(void)
{
	struct proto *const transports[] = {&tcp_prot, &udp_prot, &raw_prot, &ping_prot};
	for (size_t i = 0; i < sizeof(transports) / sizeof(transports[0]); ++i) {
		if (const int err = proto_register(transports[i], 1)) {
			while (i--)
				proto_unregister(transports[i]);
			return err;
		}
	}
	sock_register(&inet_family_ops);

	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		printk(KERN_CRIT "IPv4: %s: Cannot add ICMP protocol\n", "inet_init");
	// No packet reaches the protocols before the IPv4 packet type is
	// registered, after the UDP table below is set up.
	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		printk(KERN_CRIT "IPv4: %s: Cannot add UDP protocol\n", "inet_init");
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		printk(KERN_CRIT "IPv4: %s: Cannot add TCP protocol\n", "inet_init");
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
		printk(KERN_CRIT "IPv4: %s: Cannot add IGMP protocol\n", "inet_init");

	for (auto &head : inetsw)
		INIT_LIST_HEAD(&head);
	for (auto &entry : inetsw_array)
		inet_register_protosw(&entry);

	ip_static_sysctl_init();
	// The IPv4 layer's namespaces and routes come before the per-namespace
	// socket defaults, which live in its per-namespace record.
	if (const int err = ip_rt_init())
		printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 routes\n", "inet_init");
	udp_init();
	udplite4_register();
	ping_init();
	if (register_pernet_subsys(&af_inet_ops))
		printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 inet pernet ops\n", "inet_init");
	if (register_pernet_subsys(&ipv4_mib_ops))
		printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 mibs\n", "inet_init");
	// The control sockets are raw sockets: the family and its defaults
	// must stand before they are made.
	if (icmp_init() < 0)
		panic("Failed to create the ICMP control socket.\n");
	tcp_v4_init();
	tcp_init();
	if (igmp_mc_init())
		printk(KERN_CRIT "IPv4: %s: Cannot init IGMP\n", "inet_init");
	if (ip_mr_init())
		printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 mroute\n", "inet_init");

	ipv4_proc_init();
	return 0;
}
fs_initcall(inet_init);

extern "C" int inet_protosw_find(struct list_head *entries, int protocol, struct inet_protosw_match *out)
{
	int err = -ESOCKTNOSUPPORT;
	RcuReadGuard rcu;
	struct inet_protosw *answer;
	list_for_each_entry_rcu(answer, entries, list) {
		err = 0;
		if (protocol == answer->protocol) {
			if (protocol != IPPROTO_IP) {
				*out = {answer->prot, answer->ops, answer->flags, protocol};
				return 0;
			}
		} else {
			if (protocol == IPPROTO_IP) {
				*out = {answer->prot, answer->ops, answer->flags, answer->protocol};
				return 0;
			}
			if (answer->protocol == IPPROTO_IP) {
				*out = {answer->prot, answer->ops, answer->flags, protocol};
				return 0;
			}
		}
		err = -EPROTONOSUPPORT;
	}
	return err;
}
EXPORT_SYMBOL(inet_protosw_find);

extern "C" int inet_protosw_insert(struct list_head *lists, spinlock_t *lock, struct inet_protosw *p,
				   const char *family_name)
{
	if (p->type >= SOCK_TYPES) {
		printk(KERN_ERR "%s: Ignoring attempt to register invalid socket type %d\n", family_name, p->type);
		return -EINVAL;
	}
	SpinLockBhGuard guard(*lock);
	// New entries go after the permanent ones: they override older
	// non-permanent entries, never a permanent one.
	struct list_head *last_perm = &lists[p->type];
	struct inet_protosw *answer;
	list_for_each_entry(answer, &lists[p->type], list) {
		if (!(answer->flags & PROTOSW_F_PERMANENT))
			break;
		if (answer->protocol == p->protocol) {
			printk(KERN_ERR "%s: Attempt to override permanent protocol %d\n", family_name, p->protocol);
			return -EPERM;
		}
		last_perm = &answer->list;
	}
	list_add_rcu(&p->list, last_perm);
	return 0;
}

extern "C" void inet_protosw_remove(spinlock_t *lock, struct inet_protosw *p, const char *family_name)
{
	if (p->flags & PROTOSW_F_PERMANENT) {
		printk(KERN_ERR "%s: Attempt to unregister permanent protocol %d\n", family_name, p->protocol);
		return;
	}
	{
		SpinLockBhGuard guard(*lock);
		list_del_rcu(&p->list);
	}
	synchronize_net();
}

extern "C" int inet_create_finish(struct socket *sock, struct sock *sk)
{
	if (sk->skc_num) {
		// Raw sockets are in their table from the start.
		inet_sk(sk)->inet_sport = htons(sk->skc_num);
		sk->sk_prot->hash(sk);
	}
	if (sk->sk_prot->init) {
		if (const int err = sk->sk_prot->init(sk)) {
			sk_common_release(sk);
			sock->sk = nullptr;
			return err;
		}
	}
	return 0;
}

extern "C" int inet_protosw_lookup(struct net *net, struct socket *sock, struct list_head *entries, int family,
				   int protocol, int kern, struct inet_protosw_match *out)
{
	if (protocol < 0 || protocol >= 256)
		return -EINVAL;
	sock->state = SS_UNCONNECTED;
	int err = inet_protosw_find(entries, protocol, out);
	for (int tries = 0; err && tries < 2; ++tries) {
		// A transport may come as a module: ask for it by the names it
		// would be known under, then look again.
		if (tries == 0)
			request_module("net-pf-%d-proto-%d-type-%d", family, protocol, sock->type);
		else
			request_module("net-pf-%d-proto-%d", family, protocol);
		err = inet_protosw_find(entries, protocol, out);
	}
	if (err)
		return err;
	if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	return 0;
}
