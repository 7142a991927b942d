// Transmit status reports and the packet fix-ups at the device boundary:
// a software stamp taken by the test pair as a frame leaves, hardware
// stamps shared with the report, a report dropped when the socket's
// receive memory is full, a wireless acknowledgement, the checksum set-up
// of packets from virtual devices, and tags moved out of band.
#include <initializer_list>

#include <uapi/varno/in.h>
#include <varno/errno.h>
#include <varno/errqueue.h>
#include <varno/etherdevice.h>
#include <varno/if_vlan.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/ktest_tpair.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/timer.h>

namespace {

struct kernel_socket {
	struct socket *sock = nullptr;
	kernel_socket() { sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock); }
	~kernel_socket()
	{
		if (sock)
			sock_release(sock);
	}
	kernel_socket(const kernel_socket &) = delete;
	kernel_socket &operator=(const kernel_socket &) = delete;
	struct sock *sk() const { return sock->sk; }

	// A frame owned by the socket, as a send would make it.
	struct sk_buff *frame(struct net_device *dev)
	{
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		if (!skb)
			return nullptr;
		memset(skb_put(skb, 60), 0, 60);
		skb->data[12] = 0x88;
		skb->data[13] = 0xB5;
		skb->dev = dev;
		skb->protocol = htons(0x88B5);
		skb_set_owner_w(skb, sk());
		return skb;
	}
};

bool is_tx_report(struct sk_buff *skb)
{
	const struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	return serr->ee.ee_errno == ENOMSG && serr->ee.ee_origin == EE_ORIGIN_TXSTATUS && !serr->ee.ee_type &&
	       !serr->ee.ee_info;
}

} // namespace

KTEST(tx_reports, software_stamp_of_a_frame_leaving_the_test_pair_is_reported)
{
	kernel_socket s;
	KT_ASSERT(s.sock);
	struct net_device *a;
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("kt_tsa", "kt_tsb");
		KT_ASSERT(a);
		struct net_device *b = __dev_get_by_name(&init_net, "kt_tsb");
		if (!b || dev_open(a) || dev_open(b)) {
			ktest_tpair_delete(a);
			KT_ASSERT(!"the pair came up");
		}
	}
	struct sk_buff *skb = s.frame(a);
	if (skb) {
		skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
		KT_EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	}
	// Reported synchronously by the end's transmit; a stalled queue would
	// report later, so wait for the report rather than assume it.
	while (skb && skb_queue_empty(&s.sk()->sk_error_queue))
		msleep(1);
	ktest_tpair_delete(a);
	KT_ASSERT(skb);
	struct sk_buff *report = skb_dequeue(&s.sk()->sk_error_queue);
	KT_ASSERT(report);
	KT_EXPECT(is_tx_report(report));
	KT_EXPECT(report->tstamp != 0);
	KT_EXPECT_EQ(report->len, 60u);
	kfree_skb(report);
}

KTEST(tx_reports, hardware_stamps_are_shared_and_a_full_queue_drops_the_report)
{
	kernel_socket s;
	KT_ASSERT(s.sock);
	struct sk_buff *skb = s.frame(nullptr);
	KT_ASSERT(skb);
	struct skb_shared_hwtstamps hw = {};
	hw.hwtstamp = 1234567;
	hw.syststamp = 7654321;
	skb_tstamp_tx(skb, &hw);
	// The sent buffer keeps its own stamp; the report shares the device's.
	KT_EXPECT_EQ(skb->tstamp, 0);
	struct sk_buff *report = skb_dequeue(&s.sk()->sk_error_queue);
	KT_ASSERT(report);
	KT_EXPECT(is_tx_report(report));
	KT_EXPECT_EQ(skb_shinfo(report)->hwtstamps.hwtstamp, 1234567);
	KT_EXPECT_EQ(skb_shinfo(report)->hwtstamps.syststamp, 7654321);
	kfree_skb(report);

	// No receive memory left: the report is dropped, the sender unharmed.
	const int rcvbuf = s.sk()->sk_rcvbuf;
	s.sk()->sk_rcvbuf = 0;
	skb_tstamp_tx(skb, nullptr);
	KT_EXPECT(skb_queue_empty(&s.sk()->sk_error_queue));
	KT_EXPECT(skb->tstamp != 0);
	s.sk()->sk_rcvbuf = rcvbuf;

	// A wireless acknowledgement queues the buffer itself.
	skb_complete_wifi_ack(skb, true);
	report = skb_dequeue(&s.sk()->sk_error_queue);
	KT_ASSERT(report == skb);
	KT_EXPECT(is_tx_report(report));
	KT_EXPECT(report->wifi_acked_valid && report->wifi_acked);
	kfree_skb(report);
}

namespace {

using Bytes = std::initializer_list<u8>;

// A packet of the given protocol whose network header is at data.
struct sk_buff *packet(u16 protocol, const u8 *bytes, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, len), bytes, len);
	skb->protocol = htons(protocol);
	skb_reset_network_header(skb);
	return skb;
}

struct setup_case {
	const char *name;
	u16 protocol;
	u8 head[10];  // the first bytes of the network header
	u8 ext[4];    // bytes at offset 40 (an IPv6 extension header's start)
	unsigned int len;
	int result;
	unsigned int csum_start; // from the network header
	unsigned int csum_offset;
};

// IPv4: version/IHL, ..., fragment field, TTL, protocol. IPv6: payload
// length 28 and the next header; at 40 an extension header (next header,
// length, fragment field).
constexpr setup_case setup_cases[] = {
	{"IPv4 TCP", ETH_P_IP, {0x45, 0, 0, 60, 0, 0, 0x40, 0, 64, 6}, {}, 60, 0, 20, 16},
	{"IPv4 UDP with options", ETH_P_IP, {0x46, 0, 0, 40, 0, 0, 0, 0, 64, 17}, {}, 40, 0, 24, 6},
	{"IPv4 later fragment", ETH_P_IP, {0x45, 0, 0, 60, 0, 0, 0x00, 0x10, 64, 6}, {}, 60, -EPROTO, 0, 0},
	{"IPv4 first fragment", ETH_P_IP, {0x45, 0, 0, 60, 0, 0, 0x20, 0x00, 64, 6}, {}, 60, -EPROTO, 0, 0},
	{"IPv4 ICMP", ETH_P_IP, {0x45, 0, 0, 60, 0, 0, 0, 0, 64, 1}, {}, 60, -EPROTO, 0, 0},
	{"IPv4 TCP cut short", ETH_P_IP, {0x45, 0, 0, 30, 0, 0, 0, 0, 64, 6}, {}, 30, -EPROTO, 0, 0},
	{"IPv6 routing header then TCP", ETH_P_IPV6, {0x60, 0, 0, 0, 0, 28, 43, 64}, {6, 0}, 68, 0, 48, 16},
	{"IPv6 later fragment", ETH_P_IPV6, {0x60, 0, 0, 0, 0, 28, 44, 64}, {6, 0, 0, 0x10}, 68, -EPROTO, 0, 0},
	{"IPv6 first fragment", ETH_P_IPV6, {0x60, 0, 0, 0, 0, 28, 44, 64}, {6, 0, 0, 0x01}, 68, -EPROTO, 0, 0},
	{"ARP", ETH_P_ARP, {0}, {}, 28, -EPROTO, 0, 0},
};

} // namespace

KTEST(tx_reports, checksum_setup_finds_the_transport_checksum)
{
	for (const setup_case &c : setup_cases) {
		u8 bytes[96] = {};
		memcpy(bytes, c.head, sizeof(c.head));
		memcpy(bytes + 40, c.ext, sizeof(c.ext));
		struct sk_buff *skb = packet(c.protocol, bytes, c.len);
		KT_ASSERT(skb);
		const int got = skb_checksum_setup(skb, false);
		if (got != c.result)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.name, got, c.result);
		if (!got) {
			KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
			KT_EXPECT_EQ(skb->csum_start - skb_headroom(skb), c.csum_start);
			KT_EXPECT_EQ(skb->csum_offset, c.csum_offset);
		}
		kfree_skb(skb);
	}
}

KTEST(tx_reports, tags_in_the_data_move_out_of_band)
{
	// Too short for a tag: freed, none returned.
	const u8 short_tag[3] = {0, 5, 0x08};
	struct sk_buff *skb = packet(ETH_P_8021Q, short_tag, 3);
	KT_ASSERT(skb);
	KT_EXPECT(skb_vlan_untag(skb) == nullptr);
	// A length below 0x0600 followed by 0xFFFF: raw 802.3.
	const u8 raw[8] = {0x20, 0x07, 0x05, 0xFF, 0xFF, 0xFF, 0, 0};
	KT_ASSERT((skb = alloc_skb(128, GFP_KERNEL)));
	skb_reserve(skb, 32);
	u8 *frame = static_cast<u8 *>(skb_put(skb, ETH_HLEN + sizeof(raw)));
	memset(frame, 0x11, 12);
	frame[12] = 0x81;
	frame[13] = 0x00;
	memcpy(frame + ETH_HLEN, raw, sizeof(raw));
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	skb->protocol = htons(ETH_P_8021Q);
	KT_ASSERT((skb = skb_vlan_untag(skb)));
	KT_EXPECT_EQ(skb->protocol, htons(ETH_P_802_3));
	KT_EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021Q));
	KT_EXPECT_EQ(skb->vlan_tci, VLAN_TAG_PRESENT | 0x2007);
	KT_EXPECT_EQ(skb->len, 4u);
	// The addresses now sit right before the data's type field.
	KT_EXPECT_EQ(skb_mac_header(skb)[0], 0x11);
	KT_EXPECT_EQ(skb->mac_len, ETH_HLEN);
	kfree_skb(skb);
}

namespace {

int send_destructor_runs;

// The send destructor, counted.
void counted_sock_wfree(struct sk_buff *skb)
{
	send_destructor_runs++;
	sock_wfree(skb);
}

} // namespace

KTEST(tx_reports, a_report_that_would_reach_the_receive_limit_exactly_is_dropped)
{
	kernel_socket s;
	KT_ASSERT(s.sock);
	struct sock *sk = s.sk();
	const int rcvbuf = sk->sk_rcvbuf;
	const int wmem_before = atomic_read(&sk->sk_wmem_alloc);
	struct sk_buff *skb = s.frame(nullptr);
	KT_ASSERT(skb);
	skb->destructor = counted_sock_wfree;
	send_destructor_runs = 0;
	const unsigned int truesize = skb->truesize;
	const int charged = atomic_read(&sk->sk_rmem_alloc);
	// Refused, the sender keeps it: exactly at the limit once charged, and
	// charges past the largest int, which a signed compare would take for
	// room below the limit.
	const struct {
		const char *name;
		unsigned int rmem;
		unsigned int rcvbuf;
	} full[] = {
		{"exactly at the limit", static_cast<unsigned int>(charged), static_cast<unsigned int>(charged) + truesize},
		{"at the top of the unsigned range", ~0u - truesize, static_cast<unsigned int>(rcvbuf)},
		{"just past the largest int", 0x80000000u, static_cast<unsigned int>(rcvbuf)},
	};
	for (const auto &c : full) {
		atomic_set(&sk->sk_rmem_alloc, static_cast<int>(c.rmem));
		sk->sk_rcvbuf = static_cast<int>(c.rcvbuf);
		const int got = sock_queue_err_skb(sk, skb);
		if (got != -ENOMEM)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.name, got, -ENOMEM);
		KT_EXPECT_EQ(static_cast<unsigned int>(atomic_read(&sk->sk_rmem_alloc)), c.rmem);
		atomic_set(&sk->sk_rmem_alloc, charged);
		KT_ASSERT(skb->sk == sk && skb->destructor == counted_sock_wfree);
	}
	KT_EXPECT_EQ(send_destructor_runs, 0);
	// One byte more: queued, the send charge returned once through the
	// orphaning, the receive one taken.
	sk->sk_rcvbuf = charged + static_cast<int>(truesize) + 1;
	KT_EXPECT_EQ(sock_queue_err_skb(sk, skb), 0);
	KT_EXPECT_EQ(send_destructor_runs, 1);
	KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), wmem_before);
	KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), charged + static_cast<int>(truesize));
	sk->sk_rcvbuf = rcvbuf;
	struct sk_buff *queued = skb_dequeue(&sk->sk_error_queue);
	KT_EXPECT(queued == skb);
	kfree_skb(queued);
	// Freeing the report gives back the receive charge only.
	KT_EXPECT_EQ(send_destructor_runs, 1);
	KT_EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), wmem_before);
	KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), charged);
}

namespace {

// The record of a socket whose freeing is put off by the test, so that
// what is written to it after it was given up can be seen.
struct sock *given_up;
void (*real_free_record)(struct sock *sk);

void hold_back_free_record(struct sock *sk)
{
	given_up = sk;
}

} // namespace

KTEST(tx_reports, an_acknowledgement_holding_a_closed_sockets_last_charge_frees_it_untouched)
{
	kernel_socket s;
	KT_ASSERT(s.sock);
	struct sock *sk = s.sk();
	struct sk_buff *skb = s.frame(nullptr);
	KT_ASSERT(skb);
	real_free_record = sk->sk_free_record;
	KT_ASSERT(real_free_record);
	given_up = nullptr;
	sk->sk_free_record = hold_back_free_record;
	// Closed: only the frame's send charge keeps the record.
	sock_release(s.sock);
	s.sock = nullptr;
	KT_EXPECT(given_up == nullptr);
	KT_EXPECT_EQ(atomic_read(&sk->sk_refcnt), 0);
	skb_complete_wifi_ack(skb, true);
	// The record went with the frame, and nothing was written to it after.
	KT_EXPECT(given_up == sk);
	KT_EXPECT(skb_queue_empty(&sk->sk_error_queue));
	KT_EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
	if (given_up == sk) {
		// A report queued after the freeing would be lost with the record.
		skb_queue_purge(&sk->sk_error_queue);
		real_free_record(sk);
	} else {
		// Still alive: it frees itself when its last charge goes.
		sk->sk_free_record = real_free_record;
	}
}
