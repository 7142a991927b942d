// ICMPv6 on the loopback device with raw IPv6 sockets of the test's own:
// the error-number table; which offending packets get an error (never an
// ICMPv6 error, multicast only for packet too big and the right option
// type) and how much of them an error quotes; a received error reaching a
// raw socket's error queue with its origin, addresses and payload, and a
// bad checksum keeping it away.
#include <asm/checksum.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/bottom_half.h>
#include <varno/errno.h>
#include <varno/errqueue.h>
#include <varno/icmpv6.h>
#include <varno/inet6.h>
#include <varno/ktest.h>
#include <varno/ktest_loopback.h>
#include <varno/ktest_socket.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uio.h>

namespace {

constexpr struct in6_addr LOOPBACK = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr ALL_NODES = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr PEER = {{{0x20, 0x01, 0x0D, 0xB8, 0, 0x75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}};

bool bring_lo_up()
{
	struct net_device *lo = init_net.loopback_dev;
	if (!lo)
		return false;
	return ktest_loopback_up(&init_net);
}

// A raw IPv6 socket of the test's own in the initial namespace.
class RawSocket : public KtestKernelSocket {
public:
	explicit RawSocket(int protocol) : KtestKernelSocket(AF_INET6, SOCK_RAW, protocol) {}
	struct sock *sk() const { return sock->sk; }
	int recv(void *buf, size_t len, int flags, struct sockaddr_in6 *from = nullptr, void *control = nullptr,
		 size_t control_len = 0)
	{
		struct kvec vec = {buf, len};
		struct msghdr msg = {};
		msg.msg_name = from;
		msg.msg_namelen = from ? sizeof(*from) : 0;
		msg.msg_control = control;
		msg.msg_controllen = control_len;
		return kernel_recvmsg(sock, &msg, &vec, 1, len, flags);
	}
};

// A packet as IPv6 input hands it on at lo: an IPv6 header from src to
// dst with next header nexthdr, then body, its data at the body.
struct sk_buff *offending_packet(const struct in6_addr &src, const struct in6_addr &dst, u8 nexthdr,
				 const u8 *body, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(64 + sizeof(struct ipv6hdr) + len, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	auto *hdr = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	memset(hdr, 0, sizeof(*hdr));
	hdr->version = 6;
	hdr->payload_len = htons(static_cast<u16>(len));
	hdr->nexthdr = nexthdr;
	hdr->hop_limit = 64;
	hdr->saddr = src;
	hdr->daddr = dst;
	memcpy(skb_put(skb, len), body, len);
	skb_reset_network_header(skb);
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	skb->dev = init_net.loopback_dev;
	skb->protocol = htons(0x86DD);
	skb->pkt_type = ipv6_addr_is_multicast(&dst) ? PACKET_MULTICAST : PACKET_HOST;
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
	return skb;
}

// Sends an error about a packet whose body starts with the marker.
void raise_error(const struct in6_addr &dst, u8 nexthdr, const u8 *body, unsigned int len, u8 type, u8 code,
		 u32 info)
{
	struct sk_buff *skb = offending_packet(LOOPBACK, dst, nexthdr, body, len);
	if (!skb)
		return;
	icmpv6_send(skb, type, code, info);
	kfree_skb(skb);
}

// The marker an error quotes 48 bytes into its message (after its own
// header and the quoted IPv6 header).
u32 quoted_marker(const u8 *msg) { return static_cast<u32>(msg[48] << 24 | msg[49] << 16 | msg[50] << 8 | msg[51]); }

} // namespace

KTEST(icmpv6, errors_convert_to_socket_errors)
{
	struct Case {
		u8 type, code;
		int err;
		int fatal;
	};
	constexpr Case cases[] = {
		{ICMPV6_DEST_UNREACH, 0, ENETUNREACH, 0}, {ICMPV6_DEST_UNREACH, 1, EACCES, 1},
		{ICMPV6_DEST_UNREACH, 2, EHOSTUNREACH, 0}, {ICMPV6_DEST_UNREACH, 3, EHOSTUNREACH, 0},
		{ICMPV6_DEST_UNREACH, 4, ECONNREFUSED, 1}, {ICMPV6_DEST_UNREACH, 5, EACCES, 1},
		{ICMPV6_DEST_UNREACH, 6, EACCES, 1},       {ICMPV6_DEST_UNREACH, 7, EPROTO, 1},
		{ICMPV6_PKT_TOOBIG, 9, EMSGSIZE, 0},       {ICMPV6_TIME_EXCEED, 1, EHOSTUNREACH, 0},
		{ICMPV6_PARAMPROB, 2, EPROTO, 1},          {ICMPV6_ECHO_REQUEST, 0, EPROTO, 0},
		{200, 3, EPROTO, 0},
	};
	for (const Case &c : cases) {
		int err = 0;
		KT_EXPECT_EQ(icmpv6_err_convert(c.type, c.code, &err), c.fatal);
		KT_EXPECT_EQ(err, c.err);
	}
}

KTEST(icmpv6, errors_follow_the_suppression_rules_and_quote_at_most_1232_bytes)
{
	KT_ASSERT(bring_lo_up());
	RawSocket watch(NEXTHDR_ICMP);
	KT_ASSERT(watch.ok());
	// Only the error types reach the watching socket.
	struct icmp6_filter &filter = raw6_sk(watch.sk())->filter;
	memset(&filter, 0xFF, sizeof(filter));
	constexpr int error_types[] = {ICMPV6_DEST_UNREACH, ICMPV6_PKT_TOOBIG, ICMPV6_PARAMPROB};
	for (int type : error_types)
		filter.data[type >> 5] &= ~(1U << (type & 31));

	static u8 body[2000];
	auto marked = [](u32 marker, u8 option) {
		memset(body, 0, sizeof(body));
		body[0] = static_cast<u8>(marker >> 24);
		body[1] = static_cast<u8>(marker >> 16);
		body[2] = static_cast<u8>(marker >> 8);
		body[3] = static_cast<u8>(marker);
		body[4] = option;
		return body;
	};
	// The option byte lies 44 bytes from the network header.
	constexpr u32 option_pointer = 44;
	{
		// All on one processor with bottom halves off: the errors enter
		// lo's queue in this order and are received in it.
		local_bh_disable();
		// Not answered: an ICMPv6 error, and a multicast packet for
		// anything but packet too big and an option of type 10xxxxxx.
		u8 *icmp_error = marked(0x75000001, 0);
		icmp_error[0] = ICMPV6_DEST_UNREACH;
		raise_error(LOOPBACK, NEXTHDR_ICMP, icmp_error, 48, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
		raise_error(ALL_NODES, NEXTHDR_UDP, marked(0x75000002, 0), 16, ICMPV6_DEST_UNREACH,
			    ICMPV6_PORT_UNREACH, 0);
		raise_error(ALL_NODES, NEXTHDR_UDP, marked(0x75000003, 0xC2), 16, ICMPV6_PARAMPROB,
			    ICMPV6_UNK_OPTION, option_pointer);
		// Answered, in this order.
		raise_error(LOOPBACK, NEXTHDR_UDP, marked(0x7500000A, 0), 16, ICMPV6_DEST_UNREACH,
			    ICMPV6_PORT_UNREACH, 0);
		raise_error(ALL_NODES, NEXTHDR_UDP, marked(0x7500000B, 0), 16, ICMPV6_PKT_TOOBIG, 0, 1280);
		raise_error(ALL_NODES, NEXTHDR_UDP, marked(0x7500000C, 0x82), 16, ICMPV6_PARAMPROB,
			    ICMPV6_UNK_OPTION, option_pointer);
		u8 *echo = marked(0, 0);
		echo[0] = ICMPV6_ECHO_REQUEST;
		echo[8] = 0x75;
		echo[11] = 0x0D;
		raise_error(LOOPBACK, NEXTHDR_ICMP, echo, 16, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
		raise_error(LOOPBACK, NEXTHDR_UDP, marked(0x7500000E, 0), 2000, ICMPV6_DEST_UNREACH,
			    ICMPV6_PORT_UNREACH, 0);
		local_bh_enable();
	}

	struct Expected {
		u8 type, code;
		u32 info;
		u32 marker;
		int len;
	};
	constexpr Expected expected[] = {
		{ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, 0x7500000A, 8 + 40 + 16},
		{ICMPV6_PKT_TOOBIG, 0, 1280, 0x7500000B, 8 + 40 + 16},
		{ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, option_pointer, 0x7500000C, 8 + 40 + 16},
		{ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, 0x80000000, 8 + 40 + 16},
		{ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, 0x7500000E, 8 + 1232},
	};
	static u8 msg[1500];
	for (const Expected &e : expected) {
		struct sockaddr_in6 from = {};
		const int len = watch.recv(msg, sizeof(msg), 0, &from);
		KT_ASSERT_EQ(len, e.len);
		KT_EXPECT_EQ(msg[0], e.type);
		KT_EXPECT_EQ(msg[1], e.code);
		const u32 info = static_cast<u32>(msg[4] << 24 | msg[5] << 16 | msg[6] << 8 | msg[7]);
		KT_EXPECT_EQ(info, e.info);
		KT_EXPECT_EQ(quoted_marker(msg), e.marker);
		KT_EXPECT(ipv6_addr_equal(&from.sin6_addr, &LOOPBACK));
		// The checksum was verified on the way in: the sum of the
		// message with the pseudo-header is 0.
		KT_EXPECT_EQ(csum_ipv6_magic(&LOOPBACK, &LOOPBACK, static_cast<u32>(len), NEXTHDR_ICMP,
					     csum_partial(msg, len, 0)),
			     0);
	}
}

KTEST(icmpv6, a_received_error_reaches_the_raw_socket_error_queue)
{
	KT_ASSERT(bring_lo_up());
	constexpr u8 PROTO = 253;
	RawSocket sock(PROTO);
	KT_ASSERT(sock.ok());
	// The option that asks for extended errors is not offered to
	// programs yet: the test sets it.
	inet6_sk(sock.sk())->recverr = 1;

	// An ICMPv6 port unreachable from ::1 quoting a datagram of
	// protocol 253 from ::1 to PEER with 8 bytes of payload.
	u8 message[8 + 40 + 8] = {};
	message[0] = ICMPV6_DEST_UNREACH;
	message[1] = ICMPV6_PORT_UNREACH;
	auto *quoted = reinterpret_cast<struct ipv6hdr *>(message + 8);
	quoted->version = 6;
	quoted->payload_len = htons(8);
	quoted->nexthdr = PROTO;
	quoted->hop_limit = 64;
	quoted->saddr = LOOPBACK;
	quoted->daddr = PEER;
	memcpy(message + 48, "varno 75", 8);
	const u16 sum = csum_ipv6_magic(&LOOPBACK, &LOOPBACK, sizeof(message), NEXTHDR_ICMP,
					csum_partial(message, sizeof(message), 0));
	memcpy(message + 2, &sum, sizeof(sum));

	constexpr bool rounds[] = {true, false};
	for (bool bad_checksum : rounds) {
		if (bad_checksum)
			message[3] ^= 0x55;
		struct sk_buff *skb = offending_packet(LOOPBACK, LOOPBACK, NEXTHDR_ICMP, message, sizeof(message));
		if (bad_checksum)
			message[3] ^= 0x55;
		KT_ASSERT(skb);
		skb->ip_summed = CHECKSUM_NONE;
		// The handler runs where receive runs it.
		local_bh_disable();
		icmpv6_rcv(skb);
		local_bh_enable();
		if (bad_checksum)
			KT_EXPECT(skb_queue_empty(&sock.sk()->sk_error_queue));
	}
	KT_ASSERT(!skb_queue_empty(&sock.sk()->sk_error_queue));
	// The error stands on the socket until its queue is read.
	KT_EXPECT_EQ(__atomic_load_n(&sock.sk()->sk_err, __ATOMIC_SEQ_CST), ECONNREFUSED);

	u8 data[32];
	u8 control[256];
	struct sockaddr_in6 from = {};
	const int len = sock.recv(data, sizeof(data), MSG_ERRQUEUE, &from, control, sizeof(control));
	KT_ASSERT_EQ(len, 8);
	KT_EXPECT_EQ(memcmp(data, "varno 75", 8), 0);
	KT_EXPECT_EQ(from.sin6_family, AF_INET6);
	KT_EXPECT(ipv6_addr_equal(&from.sin6_addr, &PEER));
	struct cmsghdr hdr;
	memcpy(&hdr, control, sizeof(hdr));
	KT_EXPECT_EQ(hdr.cmsg_level, SOL_IPV6);
	KT_EXPECT_EQ(hdr.cmsg_type, IP6SO_RECVERR);
	KT_EXPECT_EQ(hdr.cmsg_len, cmsg::length(44));
	struct sock_extended_err ee;
	memcpy(&ee, control + cmsg::header, sizeof(ee));
	KT_EXPECT_EQ(ee.ee_errno, static_cast<u32>(ECONNREFUSED));
	KT_EXPECT_EQ(ee.ee_origin, EE_ORIGIN_ICMP6);
	KT_EXPECT_EQ(ee.ee_type, ICMPV6_DEST_UNREACH);
	KT_EXPECT_EQ(ee.ee_code, ICMPV6_PORT_UNREACH);
	struct sockaddr_in6 offender;
	memcpy(&offender, control + cmsg::header + sizeof(ee), sizeof(offender));
	KT_EXPECT_EQ(offender.sin6_family, AF_INET6);
	KT_EXPECT(ipv6_addr_equal(&offender.sin6_addr, &LOOPBACK));
	// Read, the queue is empty and the socket's error is the next
	// queued one's: none.
	KT_EXPECT(skb_queue_empty(&sock.sk()->sk_error_queue));
	KT_EXPECT_EQ(sock_error(sock.sk()), 0);
}
