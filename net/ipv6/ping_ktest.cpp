// ICMPv6 messages about a ping socket's echo requests, as ICMPv6 receive
// hands them over: an echo reply carrying the socket's identifier is
// queued to it, a destination unreachable quoting one of its requests
// sets its error and queues an extended error, and one quoting something
// else (an echo reply, another identifier) leaves it alone.
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/icmpv6.h>
#include <varno/inet6.h>
#include <varno/ip_fib.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_loopback.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/seqlock.h>
#include <varno/sock.h>
#include <varno/string.h>

namespace {

constexpr u16 IDENT = 0x4247;

// Lets group 0 make ping sockets in the initial namespace while it lives,
// then puts the range back as it was.
class PingRange {
public:
	PingRange()
	{
		auto &r = net_ipv4(&init_net)->ping_group_range;
		write_seqlock(&r.lock);
		saved_[0] = r.range[0];
		saved_[1] = r.range[1];
		r.range[0] = r.range[1] = GLOBAL_ROOT_GID;
		write_sequnlock(&r.lock);
	}
	~PingRange()
	{
		auto &r = net_ipv4(&init_net)->ping_group_range;
		write_seqlock(&r.lock);
		r.range[0] = saved_[0];
		r.range[1] = saved_[1];
		write_sequnlock(&r.lock);
	}
	PingRange(const PingRange &) = delete;
	PingRange &operator=(const PingRange &) = delete;

private:
	kgid_t saved_[2];
};

void put_echo(u8 *at, u8 type, u16 ident)
{
	memset(at, 0, 16);
	at[0] = type;
	at[4] = static_cast<u8>(ident >> 8);
	at[5] = static_cast<u8>(ident);
	at[7] = 1;
}

// An ICMPv6 message as receive hands it over (data at its header, the sum
// taken as verified): an echo reply of ident, or, when type is an error,
// the error quoting an echo message of quoted_type and ident.
struct sk_buff *message(u8 type, u8 code, u8 quoted_type, u16 ident)
{
	const bool error = type < 128;
	const unsigned int len = error ? 8 + 40 + 16 : 16;
	struct sk_buff *skb = alloc_skb(64 + 40 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	ktest_ipv6::put_loopback_header(skb_put(skb, 40), static_cast<u16>(len), NEXTHDR_ICMP);
	u8 *m = skb_put(skb, len);
	if (error) {
		memset(m, 0, 8);
		m[0] = type;
		m[1] = code;
		ktest_ipv6::put_loopback_header(m + 8, 16, NEXTHDR_ICMP);
		put_echo(m + 48, quoted_type, ident);
	} else {
		put_echo(m, type, ident);
	}
	return ktest_ipv6::received_on_loopback(skb);
}

} // namespace

KTEST(ping6, replies_and_errors_reach_the_socket_of_their_identifier)
{
	KT_ASSERT(ktest_loopback_up(&init_net));
	struct socket *sock = nullptr;
	{
		PingRange range;
		KT_ASSERT_EQ(sock_create_kern(AF_INET6, SOCK_DGRAM, NEXTHDR_ICMP, &sock), 0);
	}
	struct Release {
		struct socket *sock;
		~Release() { sock_release(sock); }
	} release{sock};
	struct sock *sk = sock->sk;
	KT_EXPECT(inet6_sk(sk)->ipv6only);
	struct sockaddr_in6 any{};
	any.sin6_family = AF_INET6;
	any.sin6_port = htons(IDENT);
	KT_ASSERT_EQ(sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)), 0);
	inet6_sk(sk)->recverr = 1;

	// Messages that are not for it change nothing.
	const struct {
		u8 type, code, quoted;
		u16 ident;
	} strangers[] = {
		{ICMPV6_ECHO_REPLY, 0, 0, IDENT + 1},
		{ICMPV6_DEST_UNREACH, 4, ICMPV6_ECHO_REPLY, IDENT},
		{ICMPV6_DEST_UNREACH, 4, ICMPV6_ECHO_REQUEST, IDENT + 1},
	};
	for (const auto &m : strangers) {
		struct sk_buff *skb = message(m.type, m.code, m.quoted, m.ident);
		KT_ASSERT(skb);
		icmpv6_rcv(skb);
	}
	KT_EXPECT(skb_queue_empty(&sk->sk_receive_queue));
	KT_EXPECT(skb_queue_empty(&sk->sk_error_queue));
	KT_EXPECT_EQ(sk->sk_err, 0);

	struct sk_buff *reply = message(ICMPV6_ECHO_REPLY, 0, 0, IDENT);
	KT_ASSERT(reply);
	icmpv6_rcv(reply);
	KT_EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
	if (struct sk_buff *got = skb_peek(&sk->sk_receive_queue))
		KT_EXPECT_EQ(got->data[0], ICMPV6_ECHO_REPLY);

	struct sk_buff *unreachable = message(ICMPV6_DEST_UNREACH, 4, ICMPV6_ECHO_REQUEST, IDENT);
	KT_ASSERT(unreachable);
	icmpv6_rcv(unreachable);
	KT_EXPECT_EQ(sk->sk_err, ECONNREFUSED);
	KT_EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
}
