// TCP over the loopback device with kernel sockets: connect, accept, data
// both ways, close; early demultiplexing of segments to established
// sockets and their cached input routes.
#include <asm/checksum.h>
#include <varno/bottom_half.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/inet_hashtables.h>
#include <varno/ip.h>
#include <varno/ip_options_rules.h>
#include <varno/inet_sock.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/ktest_busy_poll.h>
#include <varno/ktest_kthread.h>
#include <varno/poll.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netfilter.h>
#include <varno/netfilter_ipv4.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/fcntl.h>
#include "route_internal.h"
#include "tcp_sockopt_rules.h"

namespace {

// Kernel buffers pass the user-copy checks while this lives.
class KernelAddressLimit {
public:
	KernelAddressLimit() : old_(get_fs()) { set_fs(KERNEL_ADDR_LIMIT); }
	~KernelAddressLimit() { set_fs(old_); }
	KernelAddressLimit(const KernelAddressLimit &) = delete;
	KernelAddressLimit &operator=(const KernelAddressLimit &) = delete;

private:
	unsigned long old_;
};

struct sockaddr_in loopback(u16 port)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(0x7f000001);
	return sin;
}

int send_bytes(struct socket *sock, const void *data, size_t len)
{
	struct iovec iov = {const_cast<void *>(data), len};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	return sock_sendmsg(sock, &msg, len);
}

int receive_bytes(struct socket *sock, void *data, size_t len)
{
	struct iovec iov = {data, len};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	return sock_recvmsg(sock, &msg, len, 0);
}

// lo brings 127.0.0.1 with it when it comes up; a test that binds there
// does not count on an earlier one having brought it up.
int bring_loopback_up()
{
	RtnlGuard rtnl;
	struct net_device *lo = init_net.loopback_dev;
	return dev_change_flags(lo, lo->flags | IFF_UP);
}

// A listener on 127.0.0.1 at a port of its own (sin once found), a client
// connected to it and the server end the listener accepted. A test closes
// them in its own order through release_now; whatever is left when the
// test ends, early or not, goes with the fixture.
struct LoopbackConnection {
	struct socket *lsock = nullptr;
	struct socket *csock = nullptr;
	struct socket *asock = nullptr;
	struct sockaddr_in sin = loopback(0);

	LoopbackConnection() = default;
	LoopbackConnection(const LoopbackConnection &) = delete;
	LoopbackConnection &operator=(const LoopbackConnection &) = delete;
	~LoopbackConnection()
	{
		struct socket *const left[] = {csock, asock, lsock};
		for (struct socket *s : left)
			if (s)
				sock_release(s);
	}
};

void release_now(struct socket *&sock)
{
	sock_release(sock);
	sock = nullptr;
}

// Makes c's sockets and connects them, the client with the IP options
// given if any; "" when done, else the step that failed.
const char *connect_over_loopback(LoopbackConnection &c, char *client_options = nullptr, unsigned int options_len = 0)
{
	if (sock_create_kern(AF_INET, SOCK_STREAM, 0, &c.lsock) || sock_create_kern(AF_INET, SOCK_STREAM, 0, &c.csock) ||
	    sock_create_kern(AF_INET, SOCK_STREAM, 0, &c.asock))
		return "a socket was not made";
	if (client_options && kernel_setsockopt(c.csock, IPPROTO_IP, IPSO_OPTIONS, client_options, options_len))
		return "the client's options";
	if (c.lsock->ops->bind(c.lsock, reinterpret_cast<struct sockaddr *>(&c.sin), sizeof(c.sin)))
		return "bind";
	if (c.lsock->ops->listen(c.lsock, 4))
		return "listen";
	int len = sizeof(c.sin);
	if (c.lsock->ops->getname(c.lsock, reinterpret_cast<struct sockaddr *>(&c.sin), &len, 0))
		return "getname";
	if (c.csock->ops->connect(c.csock, reinterpret_cast<struct sockaddr *>(&c.sin), sizeof(c.sin), 0))
		return "connect";
	if (c.lsock->ops->accept(c.lsock, c.asock, 0))
		return "accept";
	return "";
}

} // namespace

KTEST_MANUAL(tcp, loopback_echo)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	KernelAddressLimit kernel_buffers;
	LoopbackConnection conn;
	KT_ASSERT_STREQ(connect_over_loopback(conn), "");
	auto &[lsock, csock, asock, sin] = conn;
	KT_EXPECT(sin.sin_port != 0);
	KT_EXPECT_EQ(csock->sk->sk_state, TCP_ESTABLISHED);
	KT_EXPECT_EQ(asock->sk->sk_state, TCP_ESTABLISHED);

	static const char ping[] = "ping";
	static const char pong[] = "pong, longer";
	char buf[32] = {};
	KT_EXPECT_EQ(send_bytes(csock, ping, sizeof(ping)), static_cast<int>(sizeof(ping)));
	KT_EXPECT_EQ(receive_bytes(asock, buf, sizeof(buf)), static_cast<int>(sizeof(ping)));
	KT_EXPECT_STREQ(buf, ping);
	KT_EXPECT_EQ(send_bytes(asock, pong, sizeof(pong)), static_cast<int>(sizeof(pong)));
	KT_EXPECT_EQ(receive_bytes(csock, buf, sizeof(buf)), static_cast<int>(sizeof(pong)));
	KT_EXPECT_STREQ(buf, pong);

	// The client's close reads as end of data at the other end.
	release_now(csock);
	KT_EXPECT_EQ(receive_bytes(asock, buf, sizeof(buf)), 0);
	release_now(asock);
	release_now(lsock);
}

namespace {

// The four-tuple of a segment arriving at a socket.
struct Tuple {
	u32 saddr, daddr; // network order
	u16 sport, dport; // network order
};

Tuple arriving_at(const struct sock *sk)
{
	return {sk->skc_daddr, sk->skc_rcv_saddr, sk->skc_dport, htons(sk->skc_num)};
}

struct Segment {
	Tuple to;
	u32 seq = 0, ack_seq = 0;
	u16 window = 0;
	unsigned char pkt_type = PACKET_HOST;
	unsigned int doff = 5;
	unsigned int tcp_bytes = sizeof(struct tcphdr); // of the header present
	int iif = 0;                                     // 0: lo's
	bool fragment = false;
};

// A bare ACK as lo would hand it to IPv4 input, but without a route.
struct sk_buff *craft(const Segment &seg)
{
	struct net_device *lo = init_net.loopback_dev;
	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_TCP, seg.tcp_bytes);
	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);
	iph->frag_off = seg.fragment ? htons(IP_MF) : 0;
	iph->saddr = seg.to.saddr;
	iph->daddr = seg.to.daddr;
	iph->check = ip_fast_csum(iph, iph->ihl);
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, seg.tcp_bytes));
	struct tcphdr full = {};
	full.source = seg.to.sport;
	full.dest = seg.to.dport;
	full.seq = htonl(seg.seq);
	full.ack_seq = htonl(seg.ack_seq);
	full.doff = static_cast<u16>(seg.doff & 15);
	full.ack = 1;
	full.window = htons(seg.window);
	memcpy(th, &full, seg.tcp_bytes);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, sizeof(struct iphdr));
	skb->protocol = htons(ETH_P_IP);
	skb->dev = lo;
	skb->skb_iif = seg.iif ? seg.iif : lo->ifindex;
	skb->pkt_type = seg.pkt_type;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	return skb;
}

unsigned int martian_destinations()
{
	unsigned int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu(rt_cache_stat, cpu).in_martian_dst;
	return sum;
}

// Hands the segment to IPv4 input after the device layer: lo's own
// packets keep the route they were sent with, so only a segment without
// one shows what early demultiplexing finds. 127.0.0.1 routed as input
// is a martian destination.
void receive(struct sk_buff *skb)
{
	BottomHalvesOff bh;
	RcuReadGuard rcu;
	ip_rcv_finish(skb);
}

// Waits (by state, not by time) until the table holds no full socket for
// the tuple; true when it then holds a TIME-WAIT one.
bool wait_until_no_full_socket(const Tuple &t)
{
	for (;;) {
		struct sock *sk = __inet_lookup_established(&init_net, &tcp_hashinfo, t.saddr, t.sport, t.daddr,
							    ntohs(t.dport), init_net.loopback_dev->ifindex);
		if (!sk)
			return false;
		const bool time_wait = sk->sk_state == TCP_TIME_WAIT;
		sock_gen_put(sk);
		if (time_wait)
			return true;
		schedule_timeout_uninterruptible(1);
	}
}

} // namespace

KTEST_MANUAL(tcp, early_demux_takes_established_sockets_and_their_routes)
{
	struct net_device *lo = init_net.loopback_dev;
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	KernelAddressLimit kernel_buffers;
	LoopbackConnection conn;
	KT_ASSERT_STREQ(connect_over_loopback(conn), "");
	auto &[lsock, csock, asock, sin] = conn;
	char byte = 'x';
	KT_ASSERT_EQ(send_bytes(csock, &byte, 1), 1);
	KT_ASSERT_EQ(receive_bytes(asock, &byte, 1), 1);

	struct sock *server = asock->sk;
	struct sock *client = csock->sk;
	KT_ASSERT(server->sk_rx_dst);
	KT_ASSERT_EQ(inet_sk(server)->rx_dst_ifindex, lo->ifindex);
	const Tuple to_server = arriving_at(server);
	const Tuple to_client = arriving_at(client);
	const Segment ack = {to_server, tcp_sk(client)->snd_nxt, tcp_sk(client)->rcv_nxt,
			     static_cast<u16>(tcp_sk(client)->rcv_wnd >> tcp_sk(client)->rx_opt.rcv_wscale)};

	struct Case {
		const char *what;
		Segment seg;
		bool socket;
		bool route;
	};
	Tuple other_port = to_server;
	other_port.dport = htons(static_cast<u16>(ntohs(to_server.dport) + 1));
	Segment cases_seg[7] = {ack, ack, ack, ack, ack, ack, ack};
	cases_seg[1].iif = lo->ifindex + 100;
	cases_seg[2].doff = 4;
	cases_seg[3].pkt_type = PACKET_OTHERHOST;
	cases_seg[4].tcp_bytes = 12;
	cases_seg[5].to = other_port;
	cases_seg[6].fragment = true;
	const Case cases[] = {
		{"established", cases_seg[0], true, true},
		{"learnt on another interface", cases_seg[1], true, false},
		{"data offset 4", cases_seg[2], false, false},
		{"not for this host", cases_seg[3], false, false},
		{"header cut short", cases_seg[4], false, false},
		{"no such connection", cases_seg[5], false, false},
		{"fragment", cases_seg[6], false, false},
	};
	for (const Case &c : cases) {
		struct sk_buff *skb = craft(c.seg);
		KT_ASSERT(skb);
		{
			RcuReadGuard rcu;
			tcp_v4_early_demux(skb);
			if ((skb->sk == server) != c.socket || (skb_dst(skb) == server->sk_rx_dst) != c.route)
				ktest_fail_strings(__kt, __FILE__, __LINE__, "early demux", c.what, "");
			if (c.socket)
				KT_EXPECT(skb->destructor == sock_edemux);
			kfree_skb(skb);
		}
	}

	// Through IPv4 input: the socket's route spares the lookup that would
	// refuse 127.0.0.1 from outside lo's own sending; without early
	// demultiplexing the lookup runs and refuses it.
	const int saved = sysctl_ip_early_demux;
	struct {
		int early_demux;
		unsigned int martians;
	} through_input[] = {{1, 0}, {0, 1}};
	for (const auto &t : through_input) {
		sysctl_ip_early_demux = t.early_demux;
		const unsigned int before = martian_destinations();
		struct sk_buff *skb = craft(ack);
		KT_ASSERT(skb);
		receive(skb);
		KT_EXPECT_EQ(martian_destinations() - before, t.martians);
	}
	sysctl_ip_early_demux = 1;
	// The connection still carries data after the forged ACKs.
	KT_EXPECT_EQ(send_bytes(asock, &byte, 1), 1);
	KT_EXPECT_EQ(receive_bytes(csock, &byte, 1), 1);

	// Closed: the client lingers in TIME-WAIT, the server is gone. Neither
	// lends a route any more.
	release_now(csock);
	KT_EXPECT_EQ(receive_bytes(asock, &byte, 1), 0);
	release_now(asock);
	release_now(lsock);
	KT_EXPECT(!wait_until_no_full_socket(to_server));
	KT_EXPECT(wait_until_no_full_socket(to_client));
	Segment to_time_wait = ack;
	to_time_wait.to = to_client;
	{
		struct sk_buff *skb = craft(to_time_wait);
		KT_ASSERT(skb);
		RcuReadGuard rcu;
		tcp_v4_early_demux(skb);
		KT_EXPECT(skb->sk && skb->sk->sk_state == TCP_TIME_WAIT);
		KT_EXPECT(!skb_dst(skb));
		kfree_skb(skb);
	}
	const Segment closed[] = {ack, to_time_wait};
	for (const Segment &seg : closed) {
		const unsigned int before = martian_destinations();
		struct sk_buff *skb = craft(seg);
		KT_ASSERT(skb);
		receive(skb);
		KT_EXPECT_EQ(martian_destinations() - before, 1u);
	}
	sysctl_ip_early_demux = saved;
}

// A new socket starts closed with the creation defaults, early
// retransmit only under the default reordering and thin-stream settings,
// and the state setter keeps CurrEstab and EstabResets as the state
// changes say.
KTEST(tcp, a_new_socket_has_its_defaults_and_state_changes_are_counted)
{
	struct Early {
		int early_retrans, thin_dupack, reordering;
		bool expected;
	};
	const Early early[] = {
		{3, 0, 3, true}, {1, 0, 3, true}, {2, 0, 3, true}, {0, 0, 3, false},
		{4, 0, 3, false}, {3, 1, 3, false}, {3, 0, 4, false},
	};
	const int saved[] = {sysctl_tcp_early_retrans, sysctl_tcp_thin_dupack, sysctl_tcp_reordering};
	ScopeExit restore([&saved] {
		sysctl_tcp_early_retrans = saved[0];
		sysctl_tcp_thin_dupack = saved[1];
		sysctl_tcp_reordering = saved[2];
	});
	for (const Early &e : early) {
		sysctl_tcp_early_retrans = e.early_retrans;
		sysctl_tcp_thin_dupack = e.thin_dupack;
		sysctl_tcp_reordering = e.reordering;
		struct socket *sock;
		KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &sock), 0);
		const bool got = tcp_sk(sock->sk)->do_early_retrans;
		sock_release(sock);
		KT_EXPECT_EQ(got, e.expected);
	}
	sysctl_tcp_early_retrans = saved[0];
	sysctl_tcp_thin_dupack = saved[1];
	sysctl_tcp_reordering = saved[2];

	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	const struct tcp_sock *tp = tcp_sk(sk);
	KT_EXPECT_EQ(sk->sk_state, TCP_CLOSE);
	KT_EXPECT_EQ(tp->snd_cwnd, 10u);
	KT_EXPECT_EQ(tp->snd_ssthresh, 2147483647u);
	KT_EXPECT_EQ(tp->mss_cache, 536u);
	KT_EXPECT_EQ(inet_csk(sk)->icsk_rto, 250u);
	KT_EXPECT_EQ(tp->mdev_us, 1000000u);
	KT_EXPECT_EQ(sk->sk_sndbuf, sysctl_tcp_wmem[1]);
	KT_EXPECT_EQ(sk->sk_rcvbuf, sysctl_tcp_rmem[1]);

	auto count = [](int field) {
		return static_cast<long>(snmp_fold_field(net_ipv4(&init_net)->tcp_statistics, field));
	};
	struct Step {
		int from, to;
		long currestab, estabresets; // the change each counter sees
	};
	const Step steps[] = {
		{TCP_CLOSE, TCP_ESTABLISHED, 1, 0},
		{TCP_ESTABLISHED, TCP_ESTABLISHED, 0, 0},
		{TCP_ESTABLISHED, TCP_CLOSE, -1, 1},
		{TCP_CLOSE_WAIT, TCP_CLOSE, 0, 1},
		{TCP_ESTABLISHED, TCP_FIN_WAIT1, -1, 0},
		{TCP_SYN_SENT, TCP_CLOSE, 0, 0},
	};
	long currestab_moved = 0;
	SockLockGuard guard(sk);
	for (const Step &st : steps) {
		// The state the step starts from, as its own path would have
		// set it (the counters of that move are not the step's).
		sk->sk_state = static_cast<unsigned char>(st.from);
		const long currestab = count(TCP_MIB_CURRESTAB);
		const long estabresets = count(TCP_MIB_ESTABRESETS);
		tcp_set_state(sk, st.to);
		KT_EXPECT_EQ(sk->sk_state, st.to);
		KT_EXPECT_EQ(count(TCP_MIB_CURRESTAB) - currestab, st.currestab);
		KT_EXPECT_EQ(count(TCP_MIB_ESTABRESETS) - estabresets, st.estabresets);
		currestab_moved += st.currestab;
	}
	// CurrEstab is a gauge other cases read: take back what the steps
	// that started from a state set by hand moved it by.
	tcp_stats_add(&init_net, TCP_MIB_CURRESTAB, -currestab_moved);
	sk->sk_state = TCP_CLOSE;
}

// The two send-queue counts: a listening socket has none, and otherwise
// one counts the bytes not yet acknowledged, the other those not yet sent.
KTEST(tcp, send_queue_ioctls_count_unacknowledged_and_unsent_bytes)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	KernelAddressLimit kernel_buffers;
	struct socket *sock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &sock), 0);
	struct tcp_sock *tp = tcp_sk(sock->sk);
	int answer = -1;
	const unsigned long arg = reinterpret_cast<unsigned long>(&answer);

	const u32 saved[] = {tp->write_seq, tp->snd_una, tp->snd_nxt};
	tp->write_seq = 1000;
	tp->snd_una = 400;
	tp->snd_nxt = 700;
	const int unacknowledged = tcp_ioctl(sock->sk, static_cast<int>(SIOCOUTQ), arg);
	const int unacknowledged_answer = answer;
	const int unsent = tcp_ioctl(sock->sk, static_cast<int>(SIOCOUTQNSD), arg);
	const int unsent_answer = answer;
	tp->write_seq = saved[0];
	tp->snd_una = saved[1];
	tp->snd_nxt = saved[2];

	struct sockaddr_in sin = loopback(0);
	int listened = sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
	if (listened == 0)
		listened = sock->ops->listen(sock, 1);
	const int listening_outq = listened ? listened : tcp_ioctl(sock->sk, static_cast<int>(SIOCOUTQ), arg);
	const int listening_nsd = listened ? listened : tcp_ioctl(sock->sk, static_cast<int>(SIOCOUTQNSD), arg);
	sock_release(sock);

	KT_EXPECT_EQ(unacknowledged, 0);
	KT_EXPECT_EQ(unacknowledged_answer, 600);
	KT_EXPECT_EQ(unsent, 0);
	KT_EXPECT_EQ(unsent_answer, 300);
	KT_ASSERT_EQ(listened, 0);
	KT_EXPECT_EQ(listening_outq, -EINVAL);
	KT_EXPECT_EQ(listening_nsd, -EINVAL);
}

namespace {

// The IPv4 header length of the last SYN-ACK sent, in 32-bit words.
int synack_ihl;

unsigned int record_synack(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
			   const struct net_device *, nf_okfn)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (iph->protocol == IPPROTO_TCP) {
		const u8 flags = reinterpret_cast<const u8 *>(skb_network_header(skb) + iph->ihl * 4)[13];
		if ((flags & 0x12) == 0x12) // SYN and ACK
			synack_ihl = iph->ihl;
	}
	return NF_ACCEPT;
}

} // namespace

// The server end of a connection takes over the SYN's IP options, reversed
// for its replies, and sizes its segments for them; the SYN-ACK already
// carries them.
KTEST(tcp, an_accepted_connection_keeps_the_syns_options_for_its_replies)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	struct nf_hook_ops ops = {};
	ops.hook = record_synack;
	ops.pf = NFPROTO_IPV4;
	ops.hooknum = NF_INET_LOCAL_OUT;
	ops.priority = NF_IP_PRI_FIRST;
	KT_ASSERT_EQ(nf_register_hook(&ops), 0);
	ScopeExit unhook([&ops] { nf_unregister_hook(&ops); });
	synack_ihl = 0;
	LoopbackConnection c;
	char record_route[8] = {static_cast<char>(IPOPT_RR), 7, 4, 0, 0, 0, 0, IPOPT_END};
	KT_ASSERT_STREQ(connect_over_loopback(c, record_route, sizeof(record_route)), "");
	const struct ip_options_rcu *opt = inet_sk(c.asock->sk)->inet_opt;
	KT_ASSERT(opt);
	KT_EXPECT(opt->opt.rr != 0);
	KT_EXPECT(opt->opt.optlen != 0);
	KT_EXPECT_EQ(inet_csk(c.asock->sk)->icsk_ext_hdr_len, static_cast<u16>(opt->opt.optlen));
	KT_EXPECT_EQ(synack_ihl, 5 + opt->opt.optlen / 4);
}

namespace {

int receive_with_flags(struct socket *sock, void *data, size_t len, int flags)
{
	struct iovec iov = {data, len};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	return sock_recvmsg(sock, &msg, len, flags);
}

} // namespace

// A reader that finds nothing queued on an established connection polls
// the device queue that fed it before it gives up or sleeps.
KTEST(tcp, a_reader_with_nothing_queued_busy_polls_the_device_queue)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	KernelAddressLimit kernel_buffers;
	LoopbackConnection c;
	KT_ASSERT_STREQ(connect_over_loopback(c), "");
	KtestBusyQueue busy;
	KT_ASSERT(busy.ready());

	struct sock *sk = c.asock->sk;
	KT_ASSERT_EQ(sk->sk_state, TCP_ESTABLISHED);
	sk->sk_napi_id = busy.napi_id();
	sk->sk_ll_usec = 50;
	char byte;
	// The poll is skipped while a reschedule is due; a loaded machine may
	// ask for one now and then, so the reader tries until it polled.
	int result = 0;
	for (int tries = 0; tries < 1000 && !READ_ONCE(busy.queue().polls); ++tries)
		result = receive_with_flags(c.asock, &byte, 1, MSG_NOWAIT);
	const int polls = READ_ONCE(busy.queue().polls);
	sk->sk_ll_usec = 0;
	sk->sk_napi_id = 0;
	KT_EXPECT_EQ(result, -EAGAIN);
	KT_EXPECT(polls > 0);
}

// A connection under repair can only be peeked: its write queue (as far
// as the reader's buffer goes), its receive queue as usual, no queue at
// all is refused, and a read that would consume is not allowed.
KTEST(tcp, a_connection_under_repair_is_only_peeked)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	KernelAddressLimit kernel_buffers;
	LoopbackConnection c;
	KT_ASSERT_STREQ(connect_over_loopback(c), "");
	struct tcp_sock *tp = tcp_sk(c.csock->sk);

	// Data sent in repair mode stay on the write queue, taken as sent.
	tp->repair = 1;
	tp->repair_queue = TCP_SEND_QUEUE;
	char data[100];
	for (unsigned int i = 0; i < sizeof(data); ++i)
		data[i] = static_cast<char>('a' + i % 26);
	KT_ASSERT_EQ(send_bytes(c.csock, data, sizeof(data)), static_cast<int>(sizeof(data)));

	struct Case {
		u8 queue;
		int flags;
		size_t len;
		int result;
	};
	static constexpr Case cases[] = {
		{TCP_SEND_QUEUE, MSG_NOWAIT, 200, -EPERM},
		{TCP_NO_QUEUE, MSG_PEEK, 200, -EINVAL},
		{TCP_SEND_QUEUE, MSG_PEEK, 40, 40},
		{TCP_SEND_QUEUE, MSG_PEEK, 200, 100},
		{TCP_RECV_QUEUE, MSG_PEEK | MSG_NOWAIT, 200, -EAGAIN},
	};
	for (const Case &k : cases) {
		char got[200] = {};
		tp->repair_queue = k.queue;
		const int result = receive_with_flags(c.csock, got, k.len, k.flags);
		KT_EXPECT_EQ(result, k.result);
		if (result > 0)
			KT_EXPECT(!memcmp(got, data, static_cast<size_t>(result)));
		if (result > 0 && static_cast<size_t>(result) < sizeof(got))
			KT_EXPECT_EQ(got[result], 0);
	}
	// Closing a connection under repair drops it silently.
}

// A writer polling a full send buffer asks both to be woken and, when it
// wants them, to be signalled when space comes back.
KTEST(tcp, poll_of_a_full_send_buffer_asks_for_the_space_signal)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	LoopbackConnection c;
	KT_ASSERT_STREQ(connect_over_loopback(c), "");
	struct sock *sk = c.csock->sk;

	clear_bit(SOCKF_ASYNC_NOSPACE, &c.csock->flags);
	clear_bit(SOCK_NOSPACE, &c.csock->flags);
	const int sndbuf = sk->sk_sndbuf;
	// Nothing fits in a send buffer of no size.
	sk->sk_sndbuf = 0;
	const unsigned int full = tcp_poll(nullptr, c.csock, nullptr);
	sk->sk_sndbuf = sndbuf;
	const unsigned int room = tcp_poll(nullptr, c.csock, nullptr);

	KT_EXPECT(!(full & POLLOUT));
	KT_EXPECT(test_bit(SOCKF_ASYNC_NOSPACE, &c.csock->flags));
	KT_EXPECT(test_bit(SOCK_NOSPACE, &c.csock->flags));
	KT_EXPECT(room & POLLOUT);
}

// A route that locks its own RTO minimum (in milliseconds) sets the floor
// of the RTT variance, and so of the RTO, up to the largest RTO; otherwise
// the floor is 200 ms.
KTEST(tcp, a_route_locked_rto_minimum_floors_the_rto)
{
	struct Case {
		bool locked;
		u32 rto_min_ms;
		u32 floor_us;
	};
	static constexpr Case cases[] = {
		{false, 1000, 200000},
		{true, 1000, 1000000},
		{true, 20, 20000},
		{true, 4294968, 120000000}, // held to the largest RTO, not wrapped
	};
	for (const Case &k : cases) {
		struct socket *sock;
		KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &sock), 0);
		alignas(8) u32 metrics[RTAX_MAX] = {};
		metrics[RTAX_RTO_MIN - 1] = k.rto_min_ms;
		if (k.locked)
			metrics[RTAX_LOCK - 1] = 1u << RTAX_RTO_MIN;
		struct dst_entry route{};
		route._metrics = reinterpret_cast<unsigned long>(metrics);
		struct sock *sk = sock->sk;
		sk->sk_dst_cache = &route;

		const u32 floor_us = tcp_rto_min_us(sk);
		const u32 floor_jiffies = tcp_rto_min(sk);
		// The first sample, of at most a few jiffies, leaves the
		// variance at the floor.
		tcp_synack_rtt_meas(sk, static_cast<u32>(jiffies));
		const u32 rttvar = tcp_sk(sk)->rttvar_us;
		const u32 rto = inet_csk(sk)->icsk_rto;
		sk->sk_dst_cache = nullptr;
		sock_release(sock);

		KT_EXPECT_EQ(floor_us, k.floor_us);
		KT_EXPECT_EQ(floor_jiffies, (k.floor_us + 3999) / 4000);
		KT_EXPECT_EQ(rttvar, k.floor_us);
		KT_EXPECT(rto >= floor_jiffies);
	}
}

// A repairing task writes the receive queue: the bytes land at rcv_nxt as
// in-order data that a peek then reads; nothing comes of an empty write.
KTEST(tcp, repair_writes_to_the_receive_queue_land_in_order)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	KernelAddressLimit kernel_buffers;
	LoopbackConnection c;
	KT_ASSERT_STREQ(connect_over_loopback(c), "");
	struct sock *sk = c.csock->sk;
	struct tcp_sock *tp = tcp_sk(sk);
	tp->repair = 1;
	tp->repair_queue = TCP_RECV_QUEUE;

	const u32 rcv_nxt = tp->rcv_nxt;
	const int empty = send_bytes(c.csock, "", 0);
	const bool nothing_queued = skb_queue_empty(&sk->sk_receive_queue) && tp->rcv_nxt == rcv_nxt;
	const int first = send_bytes(c.csock, "hello", 5);
	const int second = send_bytes(c.csock, "world", 5);
	const u32 advanced = tp->rcv_nxt - rcv_nxt;
	char got[16] = {};
	const int peeked = receive_with_flags(c.csock, got, sizeof(got), MSG_PEEK | MSG_NOWAIT);
	// Closing a connection under repair drops it silently.

	KT_EXPECT_EQ(empty, 0);
	KT_EXPECT(nothing_queued);
	KT_EXPECT_EQ(first, 5);
	KT_EXPECT_EQ(second, 5);
	KT_EXPECT_EQ(advanced, 10u);
	KT_EXPECT_EQ(peeked, 10);
	KT_EXPECT(!memcmp(got, "helloworld", 10));
}

namespace {

// The listener port of the Fast Open tests; the client's final ACK of the
// handshake never reaches it.
u16 fastopen_port; // network order

unsigned int hold_fastopen_child(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
				 const struct net_device *, nf_okfn)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(skb_network_header(skb) + iph->ihl * 4);
	if (th->dest != READ_ONCE(fastopen_port))
		return NF_ACCEPT;
	const u8 flags = reinterpret_cast<const u8 *>(th)[13];
	if (flags == 0x10) // a bare ACK: the child stays in SYN-RECV
		return NF_DROP;
	return NF_ACCEPT;
}

// Fast Open on for both ends, and a listener that accepts SYN data without
// a cookie, for as long as this lives.
class FastOpenWithoutCookies {
public:
	FastOpenWithoutCookies() : saved_(sysctl_tcp_fastopen)
	{
		sysctl_tcp_fastopen =
		    TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | TFO_CLIENT_NO_COOKIE | TFO_SERVER_COOKIE_NOT_REQD;
	}
	~FastOpenWithoutCookies() { sysctl_tcp_fastopen = saved_; }
	FastOpenWithoutCookies(const FastOpenWithoutCookies &) = delete;
	FastOpenWithoutCookies &operator=(const FastOpenWithoutCookies &) = delete;

private:
	int saved_;
};

// Makes c's sockets, a Fast Open listener at a port of its own (c.sin) and
// sends it a SYN that carries one byte, with the final ACK of every
// handshake to that port dropped (hold_fastopen_child, registered through
// ops); "" when done, else the step that failed. The client is connected
// when this returns, so closing it now resets the child. listener_refs
// gets the listener's references from before the SYN.
const char *open_fast_open_child(LoopbackConnection &c, struct nf_hook_ops &ops, int *listener_refs = nullptr)
{
	if (sock_create_kern(AF_INET, SOCK_STREAM, 0, &c.lsock) || sock_create_kern(AF_INET, SOCK_STREAM, 0, &c.csock) ||
	    sock_create_kern(AF_INET, SOCK_STREAM, 0, &c.asock))
		return "a socket was not made";
	if (c.lsock->ops->bind(c.lsock, reinterpret_cast<struct sockaddr *>(&c.sin), sizeof(c.sin)))
		return "bind";
	int qlen = 4;
	if (kernel_setsockopt(c.lsock, IPPROTO_TCP, tcp_sockopt_rules::TCPSO_FASTOPEN, reinterpret_cast<char *>(&qlen),
			      sizeof(qlen)))
		return "the Fast Open queue";
	if (c.lsock->ops->listen(c.lsock, 4))
		return "listen";
	int len = sizeof(c.sin);
	if (c.lsock->ops->getname(c.lsock, reinterpret_cast<struct sockaddr *>(&c.sin), &len, 0))
		return "getname";

	WRITE_ONCE(fastopen_port, c.sin.sin_port);
	ops.hook = hold_fastopen_child;
	ops.pf = NFPROTO_IPV4;
	ops.hooknum = NF_INET_LOCAL_IN;
	ops.priority = NF_IP_PRI_FIRST;
	if (nf_register_hook(&ops)) {
		ops.hook = nullptr; // nothing to unregister
		return "the hook";
	}
	if (listener_refs)
		*listener_refs = atomic_read(&c.lsock->sk->sk_refcnt);

	// The SYN carries the byte; the listener makes the child at once.
	char byte = 'f';
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {};
	msg.msg_name = &c.sin;
	msg.msg_namelen = sizeof(c.sin);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_flags = MSG_FASTOPEN;
	if (sock_sendmsg(c.csock, &msg, 1) != 1)
		return "the SYN with data";
	// A client still in SYN-SENT would close without a reset.
	struct sock *client = c.csock->sk;
	ktest_wait_until([client] { return READ_ONCE(client->sk_state) == TCP_ESTABLISHED; });
	return "";
}

// Closing with a zero linger time resets the connection.
void reset_client(LoopbackConnection &c)
{
	sock_set_flag(c.csock->sk, SOCK_LINGER);
	c.csock->sk->sk_lingertime = 0;
	release_now(c.csock);
}

// The reset's error is written before the state says the child is done.
void wait_until_closed(struct sock *sk)
{
	ktest_wait_until([sk] { return __atomic_load_n(&sk->sk_state, __ATOMIC_ACQUIRE) == TCP_CLOSE; });
}

} // namespace

// A Fast Open child, accepted before the handshake ends, is ended by a
// valid reset from its peer, as a full connection would be: it closes
// with the reset's error instead of staying half-open.
KTEST(tcp, a_reset_ends_a_fast_open_child_still_in_syn_recv)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	KernelAddressLimit kernel_buffers;
	FastOpenWithoutCookies fastopen;
	LoopbackConnection c;
	struct nf_hook_ops ops = {};
	const char *failed = open_fast_open_child(c, ops);
	ScopeExit unhook([&ops] {
		if (ops.hook)
			nf_unregister_hook(&ops);
	});
	KT_ASSERT_STREQ(failed, "");

	KT_ASSERT_EQ(c.lsock->ops->accept(c.lsock, c.asock, 0), 0);
	struct sock *child = c.asock->sk;
	KT_ASSERT_EQ(child->sk_state, TCP_SYN_RECV);
	KT_ASSERT(tcp_sk(child)->fastopen_rsk != nullptr);

	reset_client(c);
	wait_until_closed(child);

	KT_EXPECT_EQ(child->sk_err, ECONNRESET);
	KT_EXPECT(tcp_sk(child)->fastopen_rsk == nullptr);
}

// A Fast Open child reset before anyone accepts it gives back the listener
// reference its request held; accept then hands out the closed child and
// frees the request.
KTEST(tcp, a_fast_open_child_reset_before_accept_releases_its_listener)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	KernelAddressLimit kernel_buffers;
	FastOpenWithoutCookies fastopen;
	LoopbackConnection c;
	struct nf_hook_ops ops = {};
	int listener_refs = 0;
	const char *failed = open_fast_open_child(c, ops, &listener_refs);
	ScopeExit unhook([&ops] {
		if (ops.hook)
			nf_unregister_hook(&ops);
	});
	KT_ASSERT_STREQ(failed, "");

	// The listener's input of the SYN, with its lookup reference, ended
	// before the SYN-ACK it queued behind it connected the client.
	struct sock *listener = c.lsock->sk;
	struct request_sock *req;
	{
		SockLockGuard lock(listener);
		req = inet_csk(listener)->icsk_accept_queue.rskq_accept_head;
	}
	KT_ASSERT(req != nullptr);
	struct sock *child = req->sk;
	KT_ASSERT(child != nullptr);
	KT_ASSERT(tcp_rsk(req)->listener == listener);
	KT_ASSERT_EQ(atomic_read(&listener->sk_refcnt), listener_refs + 1);

	reset_client(c);
	wait_until_closed(child);
	KT_EXPECT(tcp_sk(child)->fastopen_rsk == nullptr);
	KT_EXPECT_EQ(atomic_read(&listener->sk_refcnt), listener_refs);

	KT_ASSERT_EQ(c.lsock->ops->accept(c.lsock, c.asock, O_NONBLOCK), 0);
	KT_EXPECT(c.asock->sk == child);
	KT_EXPECT_EQ(child->sk_err, ECONNRESET);
	release_now(c.asock);
	KT_EXPECT_EQ(atomic_read(&listener->sk_refcnt), listener_refs);
}

namespace {

// The mark every SYN gets on arrival while the mark test runs.
constexpr u32 syn_mark = 0x5a17;

unsigned int mark_syns(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
		       const struct net_device *, nf_okfn)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(skb_network_header(skb) + iph->ihl * 4);
	if (th->syn && !th->ack)
		skb->mark = syn_mark;
	return NF_ACCEPT;
}

} // namespace

// A listener with no mark of its own gives an accepted connection the mark
// its SYN arrived with when tcp_fwmark_accept is on, and its own (none)
// otherwise.
KTEST(tcp, an_unmarked_listener_passes_the_syns_mark_on_when_asked)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	struct netns_ipv4 *ipv4 = net_ipv4(&init_net);
	const int saved = ipv4->sysctl_tcp_fwmark_accept;
	ScopeExit restore([ipv4, saved] { ipv4->sysctl_tcp_fwmark_accept = saved; });
	struct nf_hook_ops ops = {};
	ops.hook = mark_syns;
	ops.pf = NFPROTO_IPV4;
	ops.hooknum = NF_INET_PRE_ROUTING;
	ops.priority = NF_IP_PRI_FIRST;
	KT_ASSERT_EQ(nf_register_hook(&ops), 0);
	ScopeExit unhook([&ops] { nf_unregister_hook(&ops); });

	static constexpr int accept_marks[] = {1, 0};
	for (const int accept_mark : accept_marks) {
		ipv4->sysctl_tcp_fwmark_accept = accept_mark;
		LoopbackConnection c;
		KT_ASSERT_STREQ(connect_over_loopback(c), "");
		KT_EXPECT_EQ(c.asock->sk->sk_mark, accept_mark ? syn_mark : 0u);
	}
}

namespace {

// Hands skb to tcp_child_process as the listener's input does: the child's
// spin lock held (the callee releases it) and a reference for it to drop.
int hand_to_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
	BottomHalvesOff bh;
	bh_lock_sock(child); // released by tcp_child_process
	sock_hold(child);
	return tcp_child_process(parent, child, skb);
}

} // namespace

// A segment for a child its owner holds waits on the child's backlog past
// the receive path's read-side section: it must hold its route itself
// rather than borrow the input path's.
KTEST(tcp, a_segment_queued_to_an_owned_child_holds_its_route)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	LoopbackConnection c;
	KT_ASSERT_STREQ(connect_over_loopback(c), "");
	struct sock *child = c.asock->sk;
	KT_ASSERT(__sk_dst_get(child));

	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_TCP, sizeof(struct tcphdr));
	KT_ASSERT(skb);
	skb_set_transport_header(skb, static_cast<int>(skb->len));
	memset(skb_put(skb, sizeof(struct tcphdr)), 0, sizeof(struct tcphdr));

	bool queued;
	bool borrowed;
	{
		SockLockGuard owner(child);
		{
			RcuReadGuard rcu;
			skb_dst_set_noref(skb, __sk_dst_get(child));
			KT_EXPECT_EQ(hand_to_child_process(c.lsock->sk, child, skb), 0);
		}
		BottomHalvesOff bh;
		BhSockLockGuard lock(child);
		queued = child->sk_backlog.tail == skb;
		borrowed = skb_dst_is_noref(skb);
		// The crafted segment is not for processing: take it back.
		if (queued) {
			child->sk_backlog.head = child->sk_backlog.tail = nullptr;
			child->sk_backlog.len = 0;
		}
	}
	if (queued)
		kfree_skb(skb);
	KT_ASSERT(queued);
	KT_EXPECT(!borrowed);
}

namespace {

// The data offset of the last reset leaving from the test's port (network
// order), in 32-bit words; 0 while none has.
u16 reset_from_port;
int reset_doff;

unsigned int record_reset(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
			  const struct net_device *, nf_okfn)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (iph->protocol != IPPROTO_TCP)
		return NF_ACCEPT;
	const auto *th = reinterpret_cast<const struct tcphdr *>(skb_network_header(skb) + iph->ihl * 4);
	if (th->rst && th->source == READ_ONCE(reset_from_port))
		WRITE_ONCE(reset_doff, th->doff);
	return NF_ACCEPT;
}

} // namespace

// An IPv6 socket that serves an IPv4 peer keeps that peer's key as an IPv4
// one; a reset it answers for that peer is signed with it, or the peer
// would drop it.
KTEST(tcp, a_reset_from_an_ipv6_socket_to_an_ipv4_peer_is_signed)
{
	KT_ASSERT_EQ(bring_loopback_up(), 0);
	KT_ASSERT(tcp_alloc_md5sig_pool());
	struct socket *sock;
	if (sock_create_kern(AF_INET6, SOCK_STREAM, 0, &sock))
		KT_SKIP("no IPv6 TCP sockets");
	ScopeExit release([sock] { sock_release(sock); });
	const u32 loopback_addr = htonl(0x7f000001);
	union tcp_md5_addr peer{};
	peer.a4 = loopback_addr;
	static const u8 key[] = "varno-reset-key";
	{
		SockLockGuard lock(sock->sk);
		KT_ASSERT_EQ(tcp_md5_do_add(sock->sk, &peer, AF_INET, key, sizeof(key) - 1, GFP_KERNEL), 0);
	}

	struct nf_hook_ops ops = {};
	ops.hook = record_reset;
	ops.pf = NFPROTO_IPV4;
	ops.hooknum = NF_INET_LOCAL_OUT;
	ops.priority = NF_IP_PRI_FIRST;
	KT_ASSERT_EQ(nf_register_hook(&ops), 0);
	ScopeExit unhook([&ops] { nf_unregister_hook(&ops); });

	// An unsigned ACK from the peer, on a route of local delivery.
	Segment seg = {};
	seg.to = {loopback_addr, loopback_addr, htons(40001), htons(40002)};
	seg.seq = 1000;
	seg.ack_seq = 2000;
	seg.doff = 5;
	seg.tcp_bytes = sizeof(struct tcphdr);
	struct sk_buff *skb = craft(seg);
	KT_ASSERT(skb);
	struct flowi4 fl4;
	flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_TCP, 0, loopback_addr, loopback_addr, 0, 0);
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		KT_ASSERT(!IS_ERR(rt));
	}
	skb_dst_set(skb, &rt->dst);
	KT_ASSERT_EQ(static_cast<int>(rt->rt_type), static_cast<int>(RTN_LOCAL));

	WRITE_ONCE(reset_from_port, seg.to.dport);
	WRITE_ONCE(reset_doff, 0);
	{
		BottomHalvesOff bh;
		tcp_v4_send_reset(sock->sk, skb);
	}
	kfree_skb(skb);
	// The reset leaves through the output hook within the call.
	KT_EXPECT_EQ(READ_ONCE(reset_doff), static_cast<int>((sizeof(struct tcphdr) + TCPOLEN_MD5SIG_ALIGNED) / 4));
}
