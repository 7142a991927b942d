// UDP-Lite datagrams as the wire hands them over: the coverage in the
// length field decides what is checked, and a coverage below 8, beyond the
// datagram, or a zero checksum field drops the datagram and is counted.
// Plain UDP datagrams likewise: a length field below 8 or beyond the packet
// is a counted drop, a bad checksum is found when read, a zero checksum
// field means none was sent.
#include <initializer_list>

#include <varno/checksum.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/ratelimit.h>
#include <varno/scope_exit.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/poll.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/socket.h>
#include <varno/netdevice.h>
#include <varno/snmp.h>
#include <varno/sprintf.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/udp.h>

namespace {

constexpr u32 LOOPBACK = 0x7F000001;
constexpr unsigned int PAYLOAD = 92; // 100 bytes with the header

unsigned long udplite_counter(int field)
{
	return snmp_fold_field(net_ipv4(&init_net)->udplite_statistics, field);
}

unsigned long udp_counter(int field)
{
	return snmp_fold_field(net_ipv4(&init_net)->udp_statistics, field);
}

// A received UDP or UDP-Lite datagram (header and `payload`, 100 bytes by
// default) to
// port, data at its header, with the given length field. The checksum
// covers the bytes the coverage names; damage beyond them is made
// afterwards when asked for.
struct sk_buff *udp_datagram(u8 proto, u16 port, u16 coverage, bool zero_check, bool damage_after_coverage,
			     unsigned int payload = PAYLOAD, u16 source = 9)
{
	const unsigned int len = sizeof(struct udphdr) + payload;
	struct sk_buff *skb = ktest_ipv4_skb(proto, len);
	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);
	iph->saddr = iph->daddr = htonl(LOOPBACK);
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, len));
	uh->source = htons(source);
	uh->dest = htons(port);
	uh->len = htons(coverage);
	uh->check = 0;
	auto *data = reinterpret_cast<u8 *>(uh + 1);
	for (unsigned int i = 0; i < payload; i++)
		data[i] = static_cast<u8>(i);
	const unsigned int covered = coverage && coverage <= len ? coverage : len;
	if (!zero_check) {
		uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, len, proto,
					      csum_partial(uh, static_cast<int>(covered), 0));
		if (!uh->check)
			uh->check = 0xFFFF;
	}
	if (damage_after_coverage)
		data[payload - 1] ^= 0xFF;
	skb->dev = init_net.loopback_dev;
	skb->protocol = htons(0x0800);
	skb->ip_summed = CHECKSUM_NONE;
	skb_reset_network_header(skb);
	skb_pull(skb, sizeof(struct iphdr));
	skb->transport_header = static_cast<u16>(skb->data - skb->head);
	return skb;
}

// A datagram socket of protocol bound to a port of its own on any
// address, or nullptr.
struct socket *bound_socket(int protocol)
{
	struct socket *sock = nullptr;
	if (sock_create_kern(AF_INET, SOCK_DGRAM, protocol, &sock))
		return nullptr;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	if (sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

// What a read that does not wait returns, into room for any test
// datagram.
int read_with(struct socket *sock, int flags)
{
	char buf[128];
	KernelAddrLimitGuard kernel;
	struct iovec iov = {buf, sizeof(buf)};
	struct msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
	return sock_recvmsg(sock, &msg, sizeof(buf), flags);
}

int read_now(struct socket *sock)
{
	return read_with(sock, MSG_NOWAIT);
}

} // namespace

KTEST(udplite, coverage_decides_delivery_and_bad_coverage_is_counted)
{
	struct socket *sock = bound_socket(IPPROTO_UDPLITE);
	KT_ASSERT(sock);
	const u16 port = ntohs(inet_sk(sock->sk)->inet_sport);
	struct sock *sk = sock->sk;

	enum class Verdict { delivered, dropped_when_read, checksum_error, short_packet };
	static const struct {
		u16 coverage;
		bool zero_check, damage;
		Verdict verdict;
	} cases[] = {
		{0, false, false, Verdict::delivered},         // full coverage
		{20, false, true, Verdict::delivered},         // damage beyond the coverage is delivered
		{0, false, true, Verdict::dropped_when_read},  // within it, not (checked when read)
		{100, false, false, Verdict::delivered},       // coverage of exactly the datagram
		{4, false, false, Verdict::checksum_error},    // below 8
		{7, false, false, Verdict::checksum_error},
		{101, false, false, Verdict::short_packet},    // beyond the datagram
		{20, true, false, Verdict::checksum_error},    // a zero checksum field is never valid
	};
	for (const auto &c : cases) {
		const unsigned long in_errors = udplite_counter(UDP_MIB_INERRORS);
		const unsigned long csum_errors = udplite_counter(UDP_MIB_CSUMERRORS);
		const unsigned long delivered = udplite_counter(UDP_MIB_INDATAGRAMS);
		struct sk_buff *skb = udp_datagram(IPPROTO_UDPLITE, port, c.coverage, c.zero_check, c.damage);
		KT_ASSERT(skb);
		__udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE);
		const bool queued = !skb_queue_empty(&sk->sk_receive_queue);
		if (c.verdict == Verdict::delivered || c.verdict == Verdict::dropped_when_read) {
			KT_EXPECT(queued);
			// Counted delivered when read, not when queued.
			KT_EXPECT_EQ(udplite_counter(UDP_MIB_INDATAGRAMS) - delivered, 0ul);
			// Datagrams above 76 bytes are checked when read, over
			// their coverage.
			const bool good = c.verdict == Verdict::delivered;
			KT_EXPECT_EQ(read_now(sock), good ? static_cast<int>(PAYLOAD) : -EAGAIN);
			KT_EXPECT_EQ(udplite_counter(UDP_MIB_CSUMERRORS) - csum_errors, good ? 0ul : 1ul);
			KT_EXPECT_EQ(udplite_counter(UDP_MIB_INDATAGRAMS) - delivered, good ? 1ul : 0ul);
		} else {
			KT_EXPECT(!queued);
			KT_EXPECT_EQ(udplite_counter(UDP_MIB_INERRORS) - in_errors, 1ul);
			KT_EXPECT_EQ(udplite_counter(UDP_MIB_CSUMERRORS) - csum_errors,
				     c.verdict == Verdict::checksum_error ? 1ul : 0ul);
		}
		skb_queue_purge(&sk->sk_receive_queue);
	}
	sock_release(sock);
}

KTEST(udp, queue_size_and_poll_pass_over_corrupt_datagrams)
{
	struct socket *sock = bound_socket(IPPROTO_UDP);
	KT_ASSERT(sock);
	// The file owns the socket from here: its last put releases both.
	struct file *file = sock_alloc_file(sock, 0, nullptr);
	if (IS_ERR(file)) {
		sock_release(sock);
		KT_ASSERT(!IS_ERR(file));
	}
	ScopeExit put_file([file] { fput(file); });
	const u16 port = ntohs(inet_sk(sock->sk)->inet_sport);
	struct sock *sk = sock->sk;
	KernelAddrLimitGuard kernel;
	auto ioctl_value = [sock](unsigned int cmd) {
		int value = -1;
		const int err = sock->ops->ioctl(sock, cmd, reinterpret_cast<unsigned long>(&value));
		return err ? err : value;
	};
	auto deliver = [port](bool damage) {
		struct sk_buff *skb = udp_datagram(IPPROTO_UDP, port, 100, false, damage);
		if (skb)
			__udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
		return skb != nullptr;
	};
	KT_EXPECT_EQ(ioctl_value(SIOCINQ), 0);
	KT_EXPECT_EQ(ioctl_value(SIOCOUTQ), 0);
	// Other requests are left to the family's own.
	int unused = 0;
	KT_EXPECT_EQ(udp_ioctl(sk, 0x5401, reinterpret_cast<unsigned long>(&unused)), -ENOIOCTLCMD);
	// A corrupt datagram waits (its checksum is checked when read) ahead
	// of a good one: the queue size is the good one's payload, and the
	// corrupt one is gone and counted.
	const unsigned long csum_errors = udp_counter(UDP_MIB_CSUMERRORS);
	const unsigned long in_errors = udp_counter(UDP_MIB_INERRORS);
	const int drops = atomic_read(&sk->sk_drops);
	KT_ASSERT(deliver(true));
	KT_ASSERT(deliver(false));
	KT_EXPECT_EQ(ioctl_value(SIOCINQ), static_cast<int>(PAYLOAD));
	KT_EXPECT_EQ(udp_counter(UDP_MIB_CSUMERRORS) - csum_errors, 1ul);
	KT_EXPECT_EQ(udp_counter(UDP_MIB_INERRORS) - in_errors, 1ul);
	KT_EXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);
	KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
	// A blocking poller is told of the good datagram.
	KT_EXPECT(file->f_op->poll(file, nullptr) & POLLIN);
	skb_queue_purge(&sk->sk_receive_queue);
	// With only a corrupt one queued, a blocking poller is not told the
	// socket is readable; a non-blocking one is, and its read says.
	KT_ASSERT(deliver(true));
	file->f_flags |= O_NONBLOCK;
	KT_EXPECT(file->f_op->poll(file, nullptr) & POLLIN);
	KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
	file->f_flags &= ~O_NONBLOCK;
	KT_EXPECT_EQ(file->f_op->poll(file, nullptr) & (POLLIN | POLLRDNORM), 0u);
	KT_EXPECT(skb_queue_empty(&sk->sk_receive_queue));
	KT_EXPECT_EQ(ioctl_value(SIOCINQ), 0);
}

KTEST(udp, length_field_and_checksum_decide_delivery)
{
	struct socket *sock = bound_socket(IPPROTO_UDP);
	KT_ASSERT(sock);
	const u16 port = ntohs(inet_sk(sock->sk)->inet_sport);
	struct sock *sk = sock->sk;

	enum class Verdict { delivered, dropped_when_read, short_packet };
	static const struct {
		u16 length;
		bool zero_check, damage;
		Verdict verdict;
	} cases[] = {
		{100, false, false, Verdict::delivered},
		{100, false, true, Verdict::dropped_when_read}, // checked when read: above 76 bytes
		{100, true, true, Verdict::delivered},          // no checksum sent: nothing to check
		{7, false, false, Verdict::short_packet},
		{0, false, false, Verdict::short_packet},
		{101, false, false, Verdict::short_packet},     // beyond the packet
	};
	for (const auto &c : cases) {
		const unsigned long in_errors = udp_counter(UDP_MIB_INERRORS);
		const unsigned long csum_errors = udp_counter(UDP_MIB_CSUMERRORS);
		const unsigned long delivered = udp_counter(UDP_MIB_INDATAGRAMS);
		struct sk_buff *skb = udp_datagram(IPPROTO_UDP, port, c.length, c.zero_check, c.damage);
		KT_ASSERT(skb);
		__udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
		const bool queued = !skb_queue_empty(&sk->sk_receive_queue);
		if (c.verdict == Verdict::short_packet) {
			KT_EXPECT(!queued);
			KT_EXPECT_EQ(udp_counter(UDP_MIB_INERRORS) - in_errors, 1ul);
			KT_EXPECT_EQ(udp_counter(UDP_MIB_INDATAGRAMS) - delivered, 0ul);
		} else {
			KT_EXPECT(queued);
			KT_EXPECT_EQ(udp_counter(UDP_MIB_INDATAGRAMS) - delivered, 0ul);
			const bool good = c.verdict == Verdict::delivered;
			KT_EXPECT_EQ(read_now(sock), good ? static_cast<int>(PAYLOAD) : -EAGAIN);
			KT_EXPECT_EQ(udp_counter(UDP_MIB_CSUMERRORS) - csum_errors, good ? 0ul : 1ul);
			KT_EXPECT_EQ(udp_counter(UDP_MIB_INDATAGRAMS) - delivered, good ? 1ul : 0ul);
		}
		skb_queue_purge(&sk->sk_receive_queue);
	}
	sock_release(sock);
}

// A peek that meets a datagram failing its deferred checksum takes it off
// the queue and counts it once: a peek that does not block is told to try
// again, one that blocks goes on to the next datagram, and neither a later
// peek nor the read counts the corrupt one again.
KTEST(udp, a_peek_removes_a_corrupt_datagram_and_counts_it_once)
{
	struct socket *sock = bound_socket(IPPROTO_UDP);
	KT_ASSERT(sock);
	const u16 port = ntohs(inet_sk(sock->sk)->inet_sport);
	struct sock *sk = sock->sk;
	auto deliver = [port](bool damage) {
		struct sk_buff *skb = udp_datagram(IPPROTO_UDP, port, 100, false, damage);
		if (skb)
			__udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
		return skb != nullptr;
	};
	static const struct {
		const char *what;
		int peek_flags;
		int first_peek;
	} cases[] = {
		{"a peek that does not block", MSG_PEEK | MSG_NOWAIT, -EAGAIN},
		{"a blocking peek", MSG_PEEK, static_cast<int>(PAYLOAD)},
	};
	for (const auto &c : cases) {
		const unsigned long csum_errors = udp_counter(UDP_MIB_CSUMERRORS);
		const unsigned long in_errors = udp_counter(UDP_MIB_INERRORS);
		KT_ASSERT(deliver(true));
		KT_ASSERT(deliver(false));
		const int first = read_with(sock, c.peek_flags);
		if (first != c.first_peek)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, first, c.first_peek);
		KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
		KT_EXPECT_EQ(read_with(sock, MSG_PEEK | MSG_NOWAIT), static_cast<int>(PAYLOAD));
		KT_EXPECT_EQ(read_now(sock), static_cast<int>(PAYLOAD));
		KT_EXPECT_EQ(udp_counter(UDP_MIB_CSUMERRORS) - csum_errors, 1ul);
		KT_EXPECT_EQ(udp_counter(UDP_MIB_INERRORS) - in_errors, 1ul);
		KT_EXPECT(skb_queue_empty(&sk->sk_receive_queue));
	}
	sock_release(sock);
}

namespace {

// Opens the network message limit and sets the warnings switch for a
// test, and puts both back as they were.
class NetMessagesGuard {
public:
	explicit NetMessagesGuard(int warn) : interval_(net_ratelimit_state.interval), warn_(net_msg_warn)
	{
		net_ratelimit_state.interval = 0; // no limit
		net_msg_warn = warn;
	}
	~NetMessagesGuard()
	{
		net_msg_warn = warn_;
		net_ratelimit_state.interval = interval_;
	}
	NetMessagesGuard(const NetMessagesGuard &) = delete;
	NetMessagesGuard &operator=(const NetMessagesGuard &) = delete;

private:
	int interval_;
	int warn_;
};

} // namespace

// A datagram failing its checksum on arrival is reported once, when the
// warnings switch is on: checked at once (76 bytes or less) for a socket,
// or before the port-unreachable answer for a closed port. One checked only
// when read is counted then, without a report.
KTEST(udp, bad_checksum_on_arrival_is_reported)
{
	struct socket *sock = nullptr, *gone = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &gone), 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	KT_ASSERT_EQ(sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
	KT_ASSERT_EQ(gone->ops->bind(gone, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
	const u16 open_port = ntohs(inet_sk(sock->sk)->inet_sport);
	const u16 closed_port = ntohs(inet_sk(gone->sk)->inet_sport);
	sock_release(gone);

	static const struct {
		unsigned int payload;
		bool to_socket;
		int warn;
		bool reported;
	} cases[] = {
		{32, true, 1, true},    // 40 bytes: checked on arrival
		{92, false, 1, true},   // a closed port checks before answering
		{32, true, 0, false},   // warnings off: counted only
		{92, true, 1, false},   // 100 bytes: checked when read
	};
	u16 source = 40000;
	for (const auto &c : cases) {
		NetMessagesGuard messages(c.warn);
		const u16 port = c.to_socket ? open_port : closed_port;
		const unsigned int ulen = sizeof(struct udphdr) + c.payload;
		char line[96];
		snprintf(line, sizeof(line), "UDP: bad checksum. From 127.0.0.1:%u to 127.0.0.1:%u ulen %u\n", source,
			 port, ulen);
		const int seen = ktest_log_count(line);
		KT_ASSERT(seen >= 0);
		const unsigned long csum_errors = udp_counter(UDP_MIB_CSUMERRORS);
		const unsigned long no_ports = udp_counter(UDP_MIB_NOPORTS);
		struct sk_buff *skb = udp_datagram(IPPROTO_UDP, port, static_cast<u16>(ulen), false, true, c.payload,
						   source++);
		KT_ASSERT(skb);
		__udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
		KT_EXPECT_EQ(ktest_log_count(line), seen + (c.reported ? 1 : 0));
		KT_EXPECT_EQ(udp_counter(UDP_MIB_NOPORTS), no_ports);
		if (c.reported || !c.warn)
			KT_EXPECT_EQ(udp_counter(UDP_MIB_CSUMERRORS) - csum_errors, 1ul);
		else
			KT_EXPECT(!skb_queue_empty(&sock->sk->sk_receive_queue));
		skb_queue_purge(&sock->sk->sk_receive_queue);
	}
	sock_release(sock);
}

// A datagram not verified on arrival is verified as it is read, whether
// the reader takes it whole (checked while copied) or in part (checked
// before): a good one arrives intact, cut ones marked truncated, and a
// corrupt one is refused and counted once either way.
KTEST(udp, a_datagram_read_whole_or_in_part_is_verified_on_the_way)
{
	struct socket *sock = bound_socket(IPPROTO_UDP);
	KT_ASSERT(sock);
	const u16 port = ntohs(inet_sk(sock->sk)->inet_sport);
	struct sock *sk = sock->sk;
	static const struct {
		unsigned int room;
		bool damage;
	} cases[] = {{128, false}, {10, false}, {128, true}, {10, true}};
	for (const auto &c : cases) {
		struct sk_buff *skb = udp_datagram(IPPROTO_UDP, port, 100, false, c.damage);
		KT_ASSERT(skb);
		__udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
		KT_ASSERT(!skb_queue_empty(&sk->sk_receive_queue));
		const unsigned long csum_errors = udp_counter(UDP_MIB_CSUMERRORS);
		u8 buf[128] = {};
		int got;
		unsigned int msg_flags;
		{
			KernelAddrLimitGuard kernel;
			struct iovec iov = {buf, c.room};
			struct msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, 0};
			got = sock_recvmsg(sock, &msg, c.room, MSG_NOWAIT);
			msg_flags = msg.msg_flags;
		}
		const unsigned long counted = udp_counter(UDP_MIB_CSUMERRORS) - csum_errors;
		if (c.damage) {
			KT_EXPECT_EQ(got, -EAGAIN);
			KT_EXPECT_EQ(counted, 1ul);
		} else {
			const unsigned int want = c.room < PAYLOAD ? c.room : PAYLOAD;
			KT_EXPECT_EQ(got, static_cast<int>(want));
			KT_EXPECT_EQ(counted, 0ul);
			KT_EXPECT_EQ((msg_flags & MSG_TRUNC) != 0, c.room < PAYLOAD);
			bool intact = true;
			for (unsigned int i = 0; i < want; i++)
				intact = intact && buf[i] == static_cast<u8>(i);
			KT_EXPECT(intact);
		}
		KT_EXPECT(skb_queue_empty(&sk->sk_receive_queue));
	}
	sock_release(sock);
}
