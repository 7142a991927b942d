// IPv4's IPsec receive dispatch: handler order and refusals, the IP
// layer's protocol entry while a list is not empty, and ESP carried in
// UDP (keep-alives consumed, IKE left to the socket, ESP dispatched).
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/udp.h>
#include <varno/xfrm.h>

namespace {

// Which handler took the last packet, and what the encapsulated receive
// was handed.
int taken_by = 0;
int taken_encap = -1;
unsigned int taken_len = 0;

template <int Id>
int take(struct sk_buff *skb)
{
	taken_by = Id;
	kfree_skb(skb);
	return 0;
}

template <int Id>
int take_input(struct sk_buff *skb, int, u32, int encap_type)
{
	taken_by = Id;
	taken_encap = encap_type;
	taken_len = skb->len;
	kfree_skb(skb);
	return 0;
}

int pass_input(struct sk_buff *, int, u32, int) { return -EINVAL; }
int no_outcome(struct sk_buff *, int) { return 1; }
int no_error(struct sk_buff *, u32) { return 1; }

template <int Id>
struct xfrm4_protocol handler_of(int priority)
{
	return {take<Id>, take_input<Id>, no_outcome, no_error, nullptr, priority};
}

bool esp_delivered() { return READ_ONCE(inet_protos[IPPROTO_ESP]) != nullptr; }

} // namespace

KTEST(xfrm4_protocol, handlers_run_by_priority_and_the_protocol_follows_the_list)
{
	struct xfrm4_protocol low = handler_of<10>(10), high = handler_of<30>(30), mid = handler_of<20>(20);
	struct xfrm4_protocol same = handler_of<21>(20);
	struct xfrm4_protocol udp = handler_of<17>(5);
	KT_EXPECT_EQ(xfrm4_protocol_register(&udp, IPPROTO_UDP), -EINVAL);
	KT_EXPECT(!esp_delivered());
	KT_ASSERT_EQ(xfrm4_protocol_register(&low, IPPROTO_ESP), 0);
	KT_EXPECT(esp_delivered());
	KT_ASSERT_EQ(xfrm4_protocol_register(&high, IPPROTO_ESP), 0);
	KT_ASSERT_EQ(xfrm4_protocol_register(&mid, IPPROTO_ESP), 0);
	KT_EXPECT_EQ(xfrm4_protocol_register(&same, IPPROTO_ESP), -EEXIST);
	KT_EXPECT(high.next == &mid && mid.next == &low && low.next == nullptr);

	// The highest priority takes the packet; a passing one lets the next try.
	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_ESP, 0);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, 0), 0);
	KT_EXPECT_EQ(taken_by, 30);
	high.input_handler = pass_input;
	skb = ktest_ipv4_skb(IPPROTO_ESP, 0);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, 0), 0);
	KT_EXPECT_EQ(taken_by, 20);

	KT_EXPECT_EQ(xfrm4_protocol_deregister(&high, IPPROTO_ESP), 0);
	KT_EXPECT_EQ(xfrm4_protocol_deregister(&high, IPPROTO_ESP), -ENOENT);
	KT_EXPECT_EQ(xfrm4_protocol_deregister(&mid, IPPROTO_ESP), 0);
	KT_EXPECT(esp_delivered());
	KT_EXPECT_EQ(xfrm4_protocol_deregister(&low, IPPROTO_ESP), 0);
	KT_EXPECT(!esp_delivered());
}

KTEST(xfrm4_protocol, esp_in_udp_takes_esp_and_leaves_ike_to_the_socket)
{
	struct xfrm4_protocol esp = handler_of<50>(1);
	KT_ASSERT_EQ(xfrm4_protocol_register(&esp, IPPROTO_ESP), 0);
	auto *up = static_cast<struct udp_sock *>(kzalloc(sizeof(struct udp_sock), GFP_KERNEL));
	KT_ASSERT(up);
	struct sock *sk = &up->inet.sk;

	struct Case {
		u8 encap_type;
		unsigned int payload_len;
		u32 first_word, second_word; // network order
		int expect;                  // 1: to the socket, 0: taken
		int dispatched_len;          // ESP bytes handed on; -1: not dispatched
	};
	const Case cases[] = {
		{0, 20, 0x11, 0, 1, -1},  // no encapsulation
		{2, 1, 0, 0, 0, -1},      // keep-alive (0xff) consumed
		{2, 8, 0, 0, 1, -1},      // 8-byte IKE payload to the socket
		{2, 20, 0, 0, 1, -1},     // IKE: a zero first word
		{2, 8, 0x11, 0, 1, -1},   // too short for ESP
		{2, 20, 0x11, 0, 0, 20},  // ESP
		{2, 12, 0x11, 0, 0, -1},  // shorter than an IP header with it: dropped
		{1, 40, 0, 0, 0, 32},     // behind the non-IKE marker
		{1, 16, 0, 0, 1, -1},     // marker without ESP
		{1, 24, 0x11, 0, 1, -1},  // no marker
	};
	for (const Case &c : cases) {
		up->encap_type = c.encap_type;
		struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_UDP, sizeof(struct udphdr) + c.payload_len);
		KT_ASSERT(skb);
		skb_pull(skb, sizeof(struct iphdr));
		skb_reset_transport_header(skb);
		u8 *p = static_cast<u8 *>(skb_put(skb, sizeof(struct udphdr) + c.payload_len));
		memset(p, 0, sizeof(struct udphdr) + c.payload_len);
		u8 *payload = p + sizeof(struct udphdr);
		if (c.payload_len == 1)
			payload[0] = 0xff;
		else {
			memcpy(payload, &c.first_word, 4);
			memcpy(payload + 4, &c.second_word, 4);
		}
		taken_by = 0;
		taken_len = 0;
		const int ret = xfrm4_udp_encap_rcv(sk, skb);
		KT_EXPECT_EQ(ret, c.expect);
		if (c.dispatched_len >= 0) {
			KT_EXPECT_EQ(taken_by, 50);
			KT_EXPECT_EQ(taken_len, static_cast<unsigned int>(c.dispatched_len));
			KT_EXPECT_EQ(taken_encap, c.encap_type);
		} else {
			KT_EXPECT_EQ(taken_by, 0);
		}
		if (ret == 1)
			kfree_skb(skb);
	}
	kfree(up);
	KT_EXPECT_EQ(xfrm4_protocol_deregister(&esp, IPPROTO_ESP), 0);
}
