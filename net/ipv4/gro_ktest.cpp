// Receive aggregation through the IPv4, UDP and GRE handlers. The tests
// stand in for the engine that holds packets: they hold one packet, feed a
// second one as the engine would (held packets marked as candidates, the
// new one's state reset, the handler found by link-layer type), and check
// the verdicts the layers leave: whether the new packet may be held,
// whether the held one is still a candidate and must go up first, and at
// which offset the innermost handler was reached. Merged packets are then
// completed and their headers checked.
#include <varno/checksum.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/ktest_gro.h>
#include <varno/mm.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/udp.h>

namespace {

// Local experimental EtherTypes: no protocol of the system claims them.
// The first gets a recording handler, the second none.
constexpr u16 TEST_PROTO = 0x88B5;
constexpr u16 UNHANDLED_PROTO = 0x88B6;
constexpr u32 SADDR = 0x0A000001; // host order
constexpr u32 DADDR = 0x0A000002;
constexpr u16 SPORT = 40000;
constexpr u16 TUNNEL_PORT = 47000; // a recording tunnel receives here
constexpr u16 OTHER_PORT = 47001;  // nobody does
constexpr unsigned int PAYLOAD = 32;
// Room behind a packet for what a merge would add.
constexpr unsigned int GROWTH = 256;

// GRE flags, host order.
constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_KEY = 0x2000;
constexpr u16 GRE_SEQ = 0x1000;
constexpr u16 GRE_VERSION_1 = 0x0001;

// One IPv4 packet to forge. Its payload is another IPv4 packet when inner
// is set (inside UDP or GRE), else PAYLOAD bytes of payload_byte.
struct packet_spec {
	u8 version_ihl = 0x45;
	u8 tos = 0;
	int tot_len_delta = 0;
	u16 id = 100;
	u16 frag_off = IP_DF;
	u8 ttl = 64;
	u8 protocol = IPPROTO_UDP;
	bool bad_ip_csum = false;
	u32 saddr = SADDR;
	u32 daddr = DADDR;
	u16 sport = SPORT;
	u16 dport = TUNNEL_PORT;
	u16 gre_flags = 0;
	u16 gre_proto = TEST_PROTO;
	u32 gre_key = 1;
	bool bad_gre_csum = false;
	const packet_spec *inner = nullptr;
	u8 payload_byte = 0x5A;
	// How the buffer arrives.
	u8 ip_summed = CHECKSUM_COMPLETE;
	bool bad_device_sum = false; // the device's complete sum is off by one
	bool paged = false;          // all but the link header in a page
};

unsigned int build_ipv4(const packet_spec &s, u8 *out);

unsigned int build_payload(const packet_spec &s, u8 *out)
{
	if (s.inner)
		return build_ipv4(*s.inner, out);
	memset(out, s.payload_byte, PAYLOAD);
	return PAYLOAD;
}

unsigned int build_gre(const packet_spec &s, u8 *out)
{
	const u16 flags = htons(s.gre_flags);
	const u16 proto = htons(s.gre_proto);
	memcpy(out, &flags, 2);
	memcpy(out + 2, &proto, 2);
	unsigned int hlen = 4;
	const unsigned int csum_at = hlen;
	if (s.gre_flags & GRE_CSUM) {
		memset(out + hlen, 0, 4);
		hlen += 4;
	}
	if (s.gre_flags & GRE_KEY) {
		const u32 key = htonl(s.gre_key);
		memcpy(out + hlen, &key, 4);
		hlen += 4;
	}
	if (s.gre_flags & GRE_SEQ) {
		memset(out + hlen, 0, 4);
		hlen += 4;
	}
	const unsigned int len = hlen + build_payload(s, out + hlen);
	if (s.gre_flags & GRE_CSUM) {
		u16 sum = csum_fold(csum_partial(out, static_cast<int>(len), 0));
		if (s.bad_gre_csum)
			sum ^= 1;
		memcpy(out + csum_at, &sum, 2);
	}
	return len;
}

unsigned int build_ipv4(const packet_spec &s, u8 *out)
{
	const unsigned int ihl = (s.version_ihl & 0xF) * 4U;
	memset(out, 0, ihl);
	if (ihl > sizeof(struct iphdr))
		memset(out + sizeof(struct iphdr), 1, ihl - sizeof(struct iphdr)); // no-operation options
	u8 *l4 = out + ihl;
	unsigned int len = ihl;
	if (s.protocol == IPPROTO_UDP) {
		auto *uh = reinterpret_cast<struct udphdr *>(l4);
		const unsigned int ulen = sizeof(struct udphdr) + build_payload(s, l4 + sizeof(struct udphdr));
		uh->source = htons(s.sport);
		uh->dest = htons(s.dport);
		uh->len = htons(static_cast<u16>(ulen));
		uh->check = 0;
		len += ulen;
	} else if (s.protocol == IPPROTO_GRE) {
		len += build_gre(s, l4);
	} else {
		len += build_payload(s, l4);
	}
	auto *iph = reinterpret_cast<struct iphdr *>(out);
	out[0] = s.version_ihl;
	iph->tos = s.tos;
	iph->tot_len = htons(static_cast<u16>(static_cast<int>(len) + s.tot_len_delta));
	iph->id = htons(s.id);
	iph->frag_off = htons(s.frag_off);
	iph->ttl = s.ttl;
	iph->protocol = s.protocol;
	iph->saddr = htonl(s.saddr);
	iph->daddr = htonl(s.daddr);
	iph->check = 0;
	iph->check = ip_fast_csum(iph, ihl / 4);
	if (s.bad_ip_csum)
		iph->check ^= 1;
	return len;
}

// A received IPv4 frame as a driver hands it up, with room to grow when
// linear.
struct sk_buff *forge(const packet_spec &s)
{
	u8 pkt[512];
	const unsigned int len = build_ipv4(s, pkt);
	return ktest_gro_received_ipv4(pkt, len, s.paged, s.ip_summed, GROWTH, s.bad_device_sum ? 1 : 0);
}

// What the recording handlers saw last.
struct sighting {
	int receives;
	unsigned int offset; // GRO offset at the handler
	__wsum csum;         // the GRO checksum there
	int completes;
	int nhoff;
};
constinit sighting seen;
// The tunnel's payload is an IPv4 packet: its handlers pass on to IPv4.
constinit bool tunnel_carries_ipv4;

struct sk_buff **record_receive(struct sk_buff **, struct sk_buff *skb)
{
	seen.receives++;
	seen.offset = skb_gro_offset(skb);
	seen.csum = NAPI_GRO_CB(skb)->csum;
	return nullptr;
}

int record_complete(struct sk_buff *, int nhoff)
{
	seen.completes++;
	seen.nhoff = nhoff;
	return 0;
}

struct sk_buff **tunnel_receive(struct sk_buff **head, struct sk_buff *skb)
{
	record_receive(head, skb);
	if (!tunnel_carries_ipv4)
		return nullptr;
	struct packet_offload *po = gro_find_receive_by_type(htons(ETH_P_IP));
	return po ? po->callbacks.gro_receive(head, skb) : nullptr;
}

constinit struct packet_offload test_offload = {
	.type = htons(TEST_PROTO),
	.callbacks = {nullptr, nullptr, record_receive, record_complete},
	.list = {},
};

constinit struct udp_offload test_tunnel = {
	.port = htons(TUNNEL_PORT),
	.callbacks = {nullptr, nullptr, tunnel_receive, record_complete},
};

// The recording handlers registered for one test.
class RecordingHandlers {
public:
	[[nodiscard]] RecordingHandlers()
	{
		seen = {};
		tunnel_carries_ipv4 = false;
		dev_add_offload(&test_offload);
		added_ = udp_add_offload(&test_tunnel) == 0;
	}
	~RecordingHandlers()
	{
		if (added_)
			udp_del_offload(&test_tunnel);
		dev_remove_offload(&test_offload);
	}
	RecordingHandlers(const RecordingHandlers &) = delete;
	RecordingHandlers &operator=(const RecordingHandlers &) = delete;
	bool ready() const { return added_; }

private:
	bool added_;
};

struct receive_case {
	const char *name;
	packet_spec held;
	packet_spec fresh;
	bool flush;           // the new packet is sent up unmerged
	bool same_flow;       // the held packet is still a candidate
	bool held_flush;      // the held packet must go up first
	bool flush_id;        // the identifications do not follow on
	unsigned int reached; // GRO offset at the recording handler; 0: not reached
	bool nested = false;  // the UDP tunnel carries IPv4
};

// IPv4 inside UDP and inside GRE.
constexpr packet_spec inner_udp = {.id = 7, .dport = TUNNEL_PORT};
constexpr packet_spec inner_udp_next = {.id = 8, .dport = TUNNEL_PORT};

constexpr packet_spec UDP = {};
constexpr packet_spec GRE = {.protocol = IPPROTO_GRE};
constexpr packet_spec GRE_KEYED = {.protocol = IPPROTO_GRE, .gre_flags = GRE_KEY};
constexpr packet_spec GRE_SUMMED = {.protocol = IPPROTO_GRE, .gre_flags = GRE_CSUM, .ip_summed = CHECKSUM_NONE};
constexpr packet_spec GRE_SUMMED_KEYED = {.protocol = IPPROTO_GRE, .gre_flags = GRE_CSUM | GRE_KEY};

constexpr unsigned int IP = sizeof(struct iphdr);
constexpr unsigned int UH = sizeof(struct udphdr);

const receive_case receive_cases[] = {
	{"same flow", UDP, {.id = 101}, false, true, false, false, IP + UH},
	{"identifications jump", UDP, {.id = 150}, false, true, false, true, IP + UH},
	{"other source address", UDP, {.id = 101, .saddr = SADDR + 2}, false, false, false, false, IP + UH},
	{"other destination address", UDP, {.id = 101, .daddr = DADDR + 2}, false, false, false, false, IP + UH},
	{"TTL differs", UDP, {.id = 101, .ttl = 63}, false, true, true, false, IP + UH},
	{"TOS differs", UDP, {.tos = 0x10, .id = 101}, false, true, true, false, IP + UH},
	{"don't-fragment differs", UDP, {.id = 101, .frag_off = 0}, false, true, true, false, IP + UH},
	{"more fragments", UDP, {.id = 101, .frag_off = IP_DF | IP_MF}, true, true, true, false, IP + UH},
	{"fragment offset", UDP, {.id = 101, .frag_off = IP_DF | 10}, true, true, true, false, IP + UH},
	{"total length beyond the packet", UDP, {.tot_len_delta = 4, .id = 101}, true, true, true, false, IP + UH},
	{"bad header checksum", UDP, {.id = 101, .bad_ip_csum = true}, true, true, false, false, 0},
	{"header with options", UDP, {.version_ihl = 0x46, .id = 101}, true, true, false, false, 0},
	{"transport without aggregation", UDP, {.id = 101, .protocol = IPPROTO_ICMP}, true, true, false, false, 0},
	{"UDP port without a tunnel", UDP, {.id = 101, .dport = OTHER_PORT}, true, true, false, false, 0},
	{"other UDP source port", UDP, {.id = 101, .sport = SPORT + 1}, false, false, false, false, IP + UH},
	{"UDP checksum nobody summed", UDP, {.id = 101, .ip_summed = CHECKSUM_NONE}, true, true, false, false, 0},
	{"headers in a page", UDP, {.id = 101, .paged = true}, false, true, false, false, IP + UH},
	{"bad header checksum in a page", UDP, {.id = 101, .bad_ip_csum = true, .paged = true}, true, true, false,
	 false, 0},
	{"UDP tunnel inside a UDP tunnel", {.inner = &inner_udp}, {.id = 101, .inner = &inner_udp_next}, true, true,
	 false, false, IP + UH, true},
	{"GRE same flow", GRE, {.id = 101, .protocol = IPPROTO_GRE}, false, true, false, false, IP + 4},
	{"GRE same key", GRE_KEYED, {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_KEY}, false, true, false,
	 false, IP + 8},
	{"GRE other key", GRE_KEYED, {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_KEY, .gre_key = 2}, false,
	 false, false, false, IP + 8},
	{"GRE key on one only", GRE, {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_KEY}, false, false, false,
	 false, IP + 8},
	{"GRE sequence number", GRE, {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_SEQ}, true, true, false,
	 false, 0},
	{"GRE version 1", GRE, {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_VERSION_1}, true, true, false,
	 false, 0},
	{"GRE payload without a handler", GRE, {.id = 101, .protocol = IPPROTO_GRE, .gre_proto = UNHANDLED_PROTO},
	 true, true, false, false, 0},
	{"GRE checksum summed in software", GRE_SUMMED,
	 {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_CSUM, .ip_summed = CHECKSUM_NONE}, false, true,
	 false, false, IP + 8},
	{"GRE bad checksum", GRE_SUMMED,
	 {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_CSUM, .bad_gre_csum = true, .ip_summed = CHECKSUM_NONE},
	 true, true, false, false, 0},
	{"GRE checksum from the device's sum", GRE_SUMMED,
	 {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_CSUM}, false, true, false, false, IP + 8},
	{"GRE checksum right though the device's sum is wrong", GRE_SUMMED,
	 {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_CSUM, .bad_device_sum = true}, false, true, false,
	 false, IP + 8},
	// The key lies behind the checksum word: packets of one keyed flow
	// differ in their checksums and still merge; other keys do not.
	{"GRE same key behind different checksums", GRE_SUMMED_KEYED,
	 {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_CSUM | GRE_KEY, .payload_byte = 0x33}, false, true,
	 false, false, IP + 12},
	{"GRE other key behind the checksum", GRE_SUMMED_KEYED,
	 {.id = 101, .protocol = IPPROTO_GRE, .gre_flags = GRE_CSUM | GRE_KEY, .gre_key = 2}, false, false, false,
	 false, IP + 12},
	{"IPv4 inside GRE to a UDP tunnel",
	 {.protocol = IPPROTO_GRE, .gre_proto = ETH_P_IP, .inner = &inner_udp},
	 {.id = 101, .protocol = IPPROTO_GRE, .gre_proto = ETH_P_IP, .inner = &inner_udp_next}, false, true, false,
	 false, IP + 4 + IP + UH},
};

} // namespace

KTEST(gro, held_and_new_packet_verdicts)
{
	RecordingHandlers handlers;
	KT_ASSERT(handlers.ready());
	for (const receive_case &c : receive_cases) {
		tunnel_carries_ipv4 = c.nested;
		struct sk_buff *head = nullptr;
		struct sk_buff *held = forge(c.held);
		KT_ASSERT(held);
		// The held packet went the same way when it came (a tunnel in a
		// tunnel is never held; it is held here to see what a second
		// such packet is compared with).
		KT_EXPECT(ktest_gro_feed(&head, held) == nullptr);
		KT_EXPECT_ROW(c.name, NAPI_GRO_CB(held)->flush != 0, c.nested);
		ktest_gro_hold(&head, held);

		struct sk_buff *skb = forge(c.fresh);
		KT_ASSERT(skb);
		seen = {};
		KT_EXPECT(ktest_gro_feed(&head, skb) == nullptr);
		KT_EXPECT_ROW(c.name, NAPI_GRO_CB(skb)->flush != 0, c.flush);
		KT_EXPECT_ROW(c.name, NAPI_GRO_CB(held)->same_flow, c.same_flow);
		KT_EXPECT_ROW(c.name, NAPI_GRO_CB(held)->flush != 0, c.held_flush);
		if (c.same_flow && !c.flush)
			KT_EXPECT_ROW(c.name, NAPI_GRO_CB(held)->flush_id != 0, c.flush_id);
		KT_EXPECT_ROW(c.name, seen.receives != 0, c.reached != 0);
		if (c.reached)
			KT_EXPECT_ROW(c.name, seen.offset, c.reached);
		kfree_skb(skb);
		kfree_skb(held);
	}
}

// Past each header, a device's complete sum keeps covering exactly what
// is left: at the tunnel it is the sum of the tunnel's payload.
KTEST(gro, complete_sum_follows_the_parsed_headers)
{
	RecordingHandlers handlers;
	KT_ASSERT(handlers.ready());
	struct sk_buff *head = nullptr;
	struct sk_buff *skb = forge(UDP);
	KT_ASSERT(skb);
	KT_EXPECT(ktest_gro_feed(&head, skb) == nullptr);
	KT_EXPECT_EQ(seen.receives, 1);
	u8 payload[PAYLOAD];
	memset(payload, UDP.payload_byte, sizeof(payload));
	KT_EXPECT_EQ(csum_fold(seen.csum), csum_fold(csum_partial(payload, sizeof(payload), 0)));
	kfree_skb(skb);
}

namespace {

struct complete_case {
	const char *name;
	packet_spec packet;
	int result;
	int reached_at;  // offset given to the recording handler; -1: not reached
	int udp_at;      // offset of the UDP header whose length is rewritten; -1: none
	int inner_ip_at; // offset of a tunnelled IPv4 header; -1: none
	bool gre;
};

const complete_case complete_cases[] = {
	{"IPv4 and UDP to a tunnel", UDP, 0, IP + UH, IP, -1, false},
	{"IPv4 and UDP to a port without a tunnel", {.dport = OTHER_PORT}, -ENOSYS, -1, IP, -1, false},
	{"IPv4 and keyed GRE", GRE_KEYED, 0, IP + 8, -1, -1, true},
	{"IPv4 and GRE without a payload handler", {.protocol = IPPROTO_GRE, .gre_proto = UNHANDLED_PROTO}, -ENOENT,
	 -1, -1, -1, true},
	{"IPv4 inside GRE to a UDP tunnel", {.protocol = IPPROTO_GRE, .gre_proto = ETH_P_IP, .inner = &inner_udp}, 0,
	 IP + 4 + IP + UH, IP + 4 + IP, IP + 4, true},
};

bool ipv4_header_fits(const struct sk_buff *skb, int at)
{
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + at);
	return ntohs(iph->tot_len) == skb->len - static_cast<unsigned int>(at) && ip_fast_csum(iph, 5) == 0;
}

} // namespace

// A merged packet's headers get its new length (and a checksum to match),
// and each layer hands over to the next at the right offset.
KTEST(gro, completion_rewrites_lengths_and_checksums)
{
	RecordingHandlers handlers;
	KT_ASSERT(handlers.ready());
	for (const complete_case &c : complete_cases) {
		struct sk_buff *head = nullptr;
		struct sk_buff *skb = forge(c.packet);
		KT_ASSERT(skb);
		ktest_gro_feed(&head, skb);
		ktest_gro_hold(&head, skb);
		// What merging a second segment would have added.
		memset(skb_put(skb, GROWTH), 0, GROWTH);
		NAPI_GRO_CB(skb)->count = 2;

		seen = {};
		int err = -EINVAL;
		{
			RcuReadGuard rcu;
			struct packet_offload *po = gro_find_complete_by_type(skb->protocol);
			KT_ASSERT(po);
			err = po->callbacks.gro_complete(skb, 0);
		}
		KT_EXPECT_ROW(c.name, err, c.result);
		KT_EXPECT_ROW(c.name, ipv4_header_fits(skb, 0), true);
		KT_EXPECT_ROW(c.name, seen.completes != 0, c.reached_at >= 0);
		if (c.reached_at >= 0)
			KT_EXPECT_ROW(c.name, seen.nhoff, c.reached_at);
		if (c.udp_at >= 0) {
			const auto *uh = reinterpret_cast<const struct udphdr *>(skb->data + c.udp_at);
			KT_EXPECT_ROW(c.name, ntohs(uh->len), skb->len - static_cast<unsigned int>(c.udp_at));
		}
		if (c.inner_ip_at >= 0) {
			KT_EXPECT_ROW(c.name, ipv4_header_fits(skb, c.inner_ip_at), true);
			KT_EXPECT_ROW(c.name, skb->inner_network_header, skb->data - skb->head + c.inner_ip_at);
		}
		KT_EXPECT_ROW(c.name, skb->encapsulation, c.gre);
		if (c.gre) {
			KT_EXPECT_ROW(c.name, skb_shinfo(skb)->gso_type, SKB_GSO_GRE);
			const int grehlen = (c.packet.gre_flags & GRE_KEY) ? 8 : 4;
			KT_EXPECT_ROW(c.name, skb->inner_mac_header, skb->data - skb->head + IP + grehlen);
		}
		kfree_skb(skb);
	}
}
