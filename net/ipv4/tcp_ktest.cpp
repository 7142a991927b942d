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
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netfilter.h>
#include <varno/netfilter_ipv4.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/tcp.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/fcntl.h>
#include "route_internal.h"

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
