// Segmentation offload and its software fallbacks: the handler list by
// link-layer type, finding the network protocol under tags, cutting
// linear and paged buffers, finishing a partial checksum, and a large UDP
// datagram leaving a device without fragmentation offload as IP fragments
// that put together give the datagram back with a valid checksum.
#include <varno/checksum.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/gfp.h>
#include <varno/ip.h>
#include <varno/ip_tunnels.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/mm.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/udp.h>

namespace {

// A local experimental EtherType: no protocol of the system claims it.
constexpr u16 TEST_PROTO = 0x88B5;
constexpr u32 SADDR = 0x0A000001; // host order
constexpr u32 DADDR = 0x0A000002;
constexpr u16 IP_ID = 0x1234;
constexpr u16 OUTER_ID = 0x4000;
constexpr unsigned int HEADROOM = 64;
constexpr unsigned int HDRS = ETH_HLEN + sizeof(struct iphdr) + sizeof(struct udphdr);

u8 pattern(unsigned int i)
{
	return static_cast<u8>(i * 7 + 3);
}

// Puts n pattern bytes from index first into the buffer: the first
// `linear` of them into the linear part, the rest into one page fragment.
bool fill_payload(struct sk_buff *skb, unsigned int first, unsigned int n, unsigned int linear)
{
	u8 *p = skb_put(skb, linear);
	for (unsigned int i = 0; i < linear; i++)
		p[i] = pattern(first + i);
	if (n == linear)
		return true;
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return false;
	auto *q = static_cast<u8 *>(page_address(page));
	for (unsigned int i = linear; i < n; i++)
		q[i - linear] = pattern(first + i);
	skb_add_rx_frag(skb, 0, page, 0, static_cast<int>(n - linear), PAGE_SIZE);
	return true;
}

// An Ethernet frame holding one IPv4 UDP datagram of `payload` bytes,
// built whole for a device that fragments it (mss bytes of IP payload per
// fragment), with the UDP checksum left to the device. `linear`: payload
// bytes kept in the linear part (the rest in a page).
struct sk_buff *ufo_frame(struct net_device *dev, unsigned int payload, unsigned int mss, unsigned int linear,
			  unsigned int gre_len = 0)
{
	const unsigned int outer = gre_len ? sizeof(struct iphdr) + gre_len : 0;
	struct sk_buff *skb = alloc_skb(HEADROOM + HDRS + outer + linear, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, HEADROOM);
	skb_reset_mac_header(skb);
	auto *eth = reinterpret_cast<struct ethhdr *>(skb_put(skb, ETH_HLEN));
	memset(eth->h_dest, 0xff, ETH_ALEN);
	memset(eth->h_source, 0, ETH_ALEN);
	if (dev)
		memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IP);
	skb_set_network_header(skb, ETH_HLEN);
	struct iphdr *outer_iph = nullptr;
	if (gre_len) {
		// IPv4 carrying GRE carrying the datagram's IPv4 packet.
		outer_iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
		memset(outer_iph, 0, sizeof(*outer_iph));
		outer_iph->version = 4;
		outer_iph->ihl = 5;
		outer_iph->ttl = 64;
		outer_iph->protocol = IPPROTO_GRE;
		outer_iph->id = htons(OUTER_ID);
		outer_iph->saddr = htonl(SADDR + 0x100);
		outer_iph->daddr = htonl(DADDR + 0x100);
		skb_set_transport_header(skb, ETH_HLEN + sizeof(struct iphdr));
		u8 *gre = skb_put(skb, gre_len);
		memset(gre, 0, gre_len);
		const u16 flags = htons(gre_len == 8 ? 0x8000 : 0), proto = htons(ETH_P_IP);
		memcpy(gre, &flags, 2);
		memcpy(gre + 2, &proto, 2);
		skb->inner_mac_header = skb->inner_network_header = static_cast<u16>(skb->tail);
		skb->inner_transport_header = static_cast<u16>(skb->tail + sizeof(struct iphdr));
		skb->encapsulation = 1;
	}
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->id = htons(IP_ID);
	iph->saddr = htonl(SADDR);
	iph->daddr = htonl(DADDR);
	const unsigned int udp_len = sizeof(struct udphdr) + payload;
	iph->tot_len = htons(static_cast<u16>(sizeof(struct iphdr) + udp_len));
	ip_send_check(iph);
	if (outer_iph) {
		outer_iph->tot_len = htons(static_cast<u16>(sizeof(struct iphdr) + gre_len + sizeof(struct iphdr) + udp_len));
		ip_send_check(outer_iph);
	} else {
		skb_set_transport_header(skb, ETH_HLEN + sizeof(struct iphdr));
	}
	auto *uh = reinterpret_cast<struct udphdr *>(skb_put(skb, sizeof(struct udphdr)));
	uh->source = htons(1000);
	uh->dest = htons(2000);
	uh->len = htons(static_cast<u16>(udp_len));
	uh->check = static_cast<u16>(~csum_tcpudp_magic(iph->saddr, iph->daddr, udp_len, IPPROTO_UDP, 0));
	if (!fill_payload(skb, 0, payload, linear)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = static_cast<u16>(reinterpret_cast<u8 *>(uh) - skb->head);
	skb->csum_offset = __builtin_offsetof(struct udphdr, check);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = dev;
	skb_shinfo(skb)->gso_size = static_cast<u16>(mss);
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	if (gre_len)
		skb_shinfo(skb)->gso_type |= gre_len == 8 ? SKB_GSO_GRE | SKB_GSO_GRE_CSUM : SKB_GSO_GRE;
	skb_shinfo(skb)->gso_segs = static_cast<u16>(DIV_ROUND_UP(udp_len, mss));
	return skb;
}

// Puts IP fragments (Ethernet frames) back together and checks them: every
// IPv4 header sums right and carries the one identification, offsets
// follow each other with more-fragments on all but the last, and the
// datagram is the one ufo_frame built, its UDP checksum valid.
void expect_fragments_make_the_datagram(struct ktest *__kt, struct sk_buff **frames, unsigned int n,
					unsigned int payload, unsigned int mss, int ip_at = ETH_HLEN)
{
	const unsigned int udp_len = sizeof(struct udphdr) + payload;
	auto *whole = static_cast<u8 *>(kzalloc(udp_len, GFP_KERNEL));
	KT_ASSERT(whole);
	unsigned int at = 0;
	for (unsigned int f = 0; f < n; f++) {
		struct iphdr iph;
		KT_ASSERT_EQ(skb_copy_bits(frames[f], ip_at, &iph, sizeof(iph)), 0);
		KT_EXPECT_EQ(ip_fast_csum(&iph, iph.ihl), 0);
		KT_EXPECT_EQ(ntohs(iph.id), IP_ID);
		const u16 frag_off = ntohs(iph.frag_off);
		KT_EXPECT_EQ((frag_off & IP_OFFSET) * 8U, at);
		KT_EXPECT_EQ((frag_off & IP_MF) != 0, f + 1 < n);
		const unsigned int len = ntohs(iph.tot_len) - sizeof(struct iphdr);
		KT_EXPECT_EQ(frames[f]->len, ip_at + sizeof(struct iphdr) + len);
		KT_EXPECT(len <= mss);
		KT_ASSERT(at + len <= udp_len);
		KT_ASSERT_EQ(skb_copy_bits(frames[f], static_cast<int>(ip_at + sizeof(struct iphdr)), whole + at,
					   static_cast<int>(len)),
			     0);
		at += len;
	}
	KT_EXPECT_EQ(at, udp_len);
	for (unsigned int i = 0; i < payload; i++) {
		if (whole[sizeof(struct udphdr) + i] != pattern(i)) {
			KT_EXPECT_EQ(whole[sizeof(struct udphdr) + i], pattern(i));
			break;
		}
	}
	KT_EXPECT_EQ(csum_tcpudp_magic(htonl(SADDR), htonl(DADDR), udp_len, IPPROTO_UDP,
				       csum_partial(whole, static_cast<int>(udp_len), 0)),
		     0);
	kfree(whole);
}

unsigned int list_length(const struct sk_buff *segs)
{
	unsigned int n = 0;
	for (; segs; segs = segs->next)
		n++;
	return n;
}

// A test Ethernet device with the features a case gives it; it keeps up
// to MAX_FRAMES frames for the test and can refuse one frame as busy.
// The stack's own frames are taken and dropped uncounted.
constexpr unsigned int MAX_FRAMES = 8;
struct GsoPriv {
	struct sk_buff *frames[MAX_FRAMES];
	unsigned int count;
	unsigned int busy_at;  // 1-based frame number to refuse once; 0: none
	unsigned int offered;
	unsigned int want;     // frames after which `got` completes
	struct completion got;
};

netdev_tx_t gso_test_xmit(struct sk_buff *skb, struct net_device *dev)
{
	auto *priv = static_cast<GsoPriv *>(netdev_priv(dev));
	if (ktest_netdev::stack_sent(skb)) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	if (++priv->offered == priv->busy_at)
		return NETDEV_TX_BUSY;
	if (priv->count < MAX_FRAMES)
		priv->frames[priv->count++] = skb;
	else
		kfree_skb(skb);
	if (priv->count == priv->want)
		complete(&priv->got);
	return NETDEV_TX_OK;
}

struct GsoDevice {
	struct net_device *dev = nullptr;
	GsoPriv *priv = nullptr;

	explicit GsoDevice(netdev_features_t features)
	{
		struct net_device *d = alloc_netdev(sizeof(GsoPriv), "ktgso%d", ktest_netdev::xmit_dev_setup<gso_test_xmit>);
		if (!d)
			return;
		priv = static_cast<GsoPriv *>(netdev_priv(d));
		init_completion(&priv->got);
		const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x47};
		memcpy(d->dev_addr, addr, ETH_ALEN);
		d->features = features;
		if (register_netdev(d)) {
			free_netdev(d);
			return;
		}
		int err;
		{
			RtnlGuard rtnl;
			err = dev_open(d);
		}
		if (err) {
			unregister_netdev(d);
			free_netdev(d);
			return;
		}
		dev = d;
	}
	~GsoDevice()
	{
		if (!dev)
			return;
		for (unsigned int i = 0; i < priv->count; i++)
			kfree_skb(priv->frames[i]);
		unregister_netdev(dev);
		free_netdev(dev);
	}
	GsoDevice(const GsoDevice &) = delete;
	GsoDevice &operator=(const GsoDevice &) = delete;
};

// A handler that records being asked and cuts nothing.
struct RecordingOffload {
	struct packet_offload po;
	int segment_calls;
};
RecordingOffload recording;

struct sk_buff *record_segment(struct sk_buff *, netdev_features_t)
{
	recording.segment_calls++;
	return nullptr;
}

struct sk_buff *test_proto_frame(unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(HEADROOM + ETH_HLEN + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, HEADROOM);
	auto *eth = reinterpret_cast<struct ethhdr *>(skb_put(skb, ETH_HLEN));
	memset(eth, 0, sizeof(*eth));
	eth->h_proto = htons(TEST_PROTO);
	memset(skb_put(skb, payload), 0x5a, payload);
	skb->protocol = htons(TEST_PROTO);
	skb_set_network_header(skb, ETH_HLEN);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_size = 100;
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	return skb;
}

} // namespace

KTEST(gso, unknown_protocol_is_refused_and_the_data_stays_at_the_link_header)
{
	struct sk_buff *skb = test_proto_frame(300);
	KT_ASSERT(skb);
	u8 *link = skb->data;
	struct sk_buff *segs = skb_gso_segment(skb, 0);
	KT_EXPECT_EQ(PTR_ERR(segs), -EPROTONOSUPPORT);
	KT_EXPECT(skb->data == link);
	KT_EXPECT_EQ(skb->len, ETH_HLEN + 300U);

	// A registered handler is asked; once removed it is not.
	recording.po.type = htons(TEST_PROTO);
	recording.po.callbacks.gso_segment = record_segment;
	recording.segment_calls = 0;
	dev_add_offload(&recording.po);
	segs = skb_gso_segment(skb, 0);
	KT_EXPECT(segs == nullptr);
	KT_EXPECT_EQ(recording.segment_calls, 1);
	KT_EXPECT(skb->data == link);
	dev_remove_offload(&recording.po);
	KT_EXPECT_EQ(PTR_ERR(skb_gso_segment(skb, 0)), -EPROTONOSUPPORT);
	KT_EXPECT_EQ(recording.segment_calls, 1);

	// No link-layer protocol at all: nothing to dispatch on.
	skb->protocol = 0;
	KT_EXPECT_EQ(PTR_ERR(skb_gso_segment(skb, 0)), -EINVAL);
	KT_EXPECT(skb->data == link);
	kfree_skb(skb);
}

KTEST(gso, network_protocol_is_found_under_vlan_tags)
{
	struct Case {
		unsigned int tags;
		u16 mac_len;
		int depth;
	};
	static constexpr Case cases[] = {
		{0, ETH_HLEN, ETH_HLEN},
		{1, 0, 18},
		{1, 18, 18},
		{2, 0, 22},
	};
	for (const Case &c : cases) {
		struct sk_buff *skb = alloc_skb(HEADROOM + 64, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_reserve(skb, HEADROOM);
		u8 *p = skb_put(skb, 64);
		memset(p, 0, 64);
		const u16 outer[] = {htons(ETH_P_8021AD), htons(ETH_P_8021Q)};
		u16 first = htons(ETH_P_IP);
		if (c.tags)
			first = c.tags == 2 ? outer[0] : outer[1];
		memcpy(p + 12, &first, 2);
		for (unsigned int t = 0; t < c.tags; t++) {
			const u16 next = t + 1 < c.tags ? outer[1] : htons(ETH_P_IP);
			memcpy(p + 14 + 4 * t + 2, &next, 2);
		}
		skb->protocol = first;
		skb->mac_len = c.mac_len;
		skb_reset_mac_header(skb);
		int depth = -1;
		KT_EXPECT_EQ(skb_network_protocol(skb, &depth), htons(ETH_P_IP));
		KT_EXPECT_EQ(depth, c.depth);
		kfree_skb(skb);
	}
}

KTEST(gso, checksum_help_finishes_a_partial_checksum)
{
	struct Case {
		unsigned int payload;
		unsigned int linear;
	};
	static constexpr Case cases[] = {{200, 200}, {1001, 17}, {3000, 0}};
	for (const Case &c : cases) {
		struct sk_buff *skb = ufo_frame(nullptr, c.payload, 1480, c.linear);
		KT_ASSERT(skb);
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_type = 0;
		skb_pull(skb, ETH_HLEN + sizeof(struct iphdr));
		KT_ASSERT_EQ(skb_checksum_help(skb), 0);
		KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
		const unsigned int udp_len = sizeof(struct udphdr) + c.payload;
		KT_EXPECT_EQ(csum_tcpudp_magic(htonl(SADDR), htonl(DADDR), udp_len, IPPROTO_UDP,
					       skb_checksum(skb, 0, static_cast<int>(udp_len), 0)),
			     0);
		kfree_skb(skb);
	}

	// A complete sum only changes the state.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	memset(skb_put(skb, 20), 0x11, 20);
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = 0x1234;
	KT_EXPECT_EQ(skb_checksum_help(skb), 0);
	KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
	KT_EXPECT_EQ(skb->data[0], 0x11);
	kfree_skb(skb);
}

KTEST(gso, segment_cuts_payload_into_mss_pieces_with_copied_headers)
{
	struct Case {
		unsigned int linear;  // payload bytes in the linear part
		netdev_features_t features;
	};
	static constexpr Case cases[] = {
		{3000, 0},
		{3000, NETIF_F_SG | NETIF_F_HW_CSUM},
		{500, 0},
		{500, NETIF_F_SG},
		{0, NETIF_F_SG | NETIF_F_HW_CSUM},
	};
	constexpr unsigned int payload = 3000, mss = 1448;
	constexpr unsigned int expect_len[] = {1448, 1448, 104};
	for (const Case &c : cases) {
		// Link and network headers in front of data; the payload from
		// data on, linear or in a page as the case says.
		struct sk_buff *skb = alloc_skb(HEADROOM + ETH_HLEN + sizeof(struct iphdr) + c.linear, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_reserve(skb, HEADROOM);
		skb_reset_mac_header(skb);
		u8 *h = skb_put(skb, ETH_HLEN + sizeof(struct iphdr));
		for (unsigned int i = 0; i < ETH_HLEN + sizeof(struct iphdr); i++)
			h[i] = static_cast<u8>(0xa0 + i);
		skb_set_network_header(skb, ETH_HLEN);
		skb_pull(skb, ETH_HLEN + sizeof(struct iphdr));
		skb_reset_transport_header(skb);
		KT_ASSERT(fill_payload(skb, 0, payload, c.linear));
		skb->protocol = htons(ETH_P_IP);
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_size = mss;
		SKB_GSO_CB(skb)->mac_offset = skb->mac_header;

		struct sk_buff *segs = skb_segment(skb, c.features);
		KT_ASSERT(!IS_ERR_OR_NULL(segs));
		KT_EXPECT_EQ(list_length(segs), 3U);
		const bool sg = c.features & NETIF_F_SG;
		const bool csum = c.features & NETIF_F_HW_CSUM;
		unsigned int at = 0, n = 0;
		for (struct sk_buff *seg = segs; seg && n < 3; seg = seg->next, n++) {
			const unsigned int doffset = ETH_HLEN + sizeof(struct iphdr);
			KT_EXPECT_EQ(seg->len, doffset + expect_len[n]);
			KT_EXPECT_EQ(skb_network_offset(seg), static_cast<int>(ETH_HLEN));
			KT_EXPECT_EQ(seg->mac_len, ETH_HLEN);
			u8 hdr[ETH_HLEN + sizeof(struct iphdr)];
			KT_ASSERT_EQ(skb_copy_bits(seg, 0, hdr, sizeof(hdr)), 0);
			for (unsigned int i = 0; i < sizeof(hdr); i++)
				KT_EXPECT_EQ(hdr[i], static_cast<u8>(0xa0 + i));
			for (unsigned int i = 0; i < expect_len[n]; i++) {
				u8 b;
				skb_copy_bits(seg, static_cast<int>(doffset + i), &b, 1);
				if (b != pattern(at + i)) {
					KT_EXPECT_EQ(b, pattern(at + i));
					break;
				}
			}
			if (!sg)
				KT_EXPECT(!skb_is_nonlinear(seg));
			if (!csum) {
				KT_EXPECT_EQ(seg->ip_summed, CHECKSUM_NONE);
				KT_EXPECT_EQ(csum_fold(seg->csum),
					     csum_fold(skb_checksum(seg, static_cast<int>(doffset),
								    static_cast<int>(expect_len[n]), 0)));
				KT_EXPECT_EQ(SKB_GSO_CB(seg)->csum_start, skb_headroom(seg) + doffset);
			} else {
				KT_EXPECT_EQ(seg->ip_summed, CHECKSUM_PARTIAL);
			}
			at += expect_len[n];
		}
		// The head is left pushed back to its link header, data intact.
		KT_EXPECT_EQ(skb->len, ETH_HLEN + sizeof(struct iphdr) + payload);
		kfree_skb_list(segs);
		kfree_skb(skb);
	}
}

KTEST(gso, segment_without_a_known_protocol_is_refused)
{
	struct sk_buff *skb = test_proto_frame(300);
	KT_ASSERT(skb);
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
	skb->protocol = 0;
	KT_EXPECT_EQ(PTR_ERR(skb_segment(skb, 0)), -EINVAL);
	kfree_skb(skb);
}

KTEST(gso, udp_datagram_leaves_a_device_without_ufo_as_ip_fragments)
{
	struct Case {
		netdev_features_t features;
		unsigned int linear;
		u16 max_segs;  // 0: the device's default
		unsigned int frames;
	};
	constexpr unsigned int payload = 4000 - sizeof(struct udphdr), mss = 1480;
	static constexpr Case cases[] = {
		{0, payload, 0, 3},
		{0, 100, 0, 3},
		{NETIF_F_SG, 100, 0, 3},
		{NETIF_F_SG | NETIF_F_HW_CSUM, 0, 0, 3},
		// More segments than the device takes: cut in software anyway.
		{NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_UFO, 100, 2, 3},
		// The device fragments it: it gets the datagram whole.
		{NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_UFO, 100, 0, 1},
	};
	for (const Case &c : cases) {
		GsoDevice test(c.features);
		KT_ASSERT(test.dev);
		if (c.max_segs)
			test.dev->gso_max_segs = c.max_segs;
		test.priv->want = c.frames;
		struct sk_buff *skb = ufo_frame(test.dev, payload, mss, c.linear);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
		wait_for_completion(&test.priv->got);
		KT_ASSERT_EQ(test.priv->count, c.frames);
		if (c.frames == 1) {
			struct sk_buff *whole = test.priv->frames[0];
			KT_EXPECT_EQ(skb_shinfo(whole)->gso_size, mss);
			KT_EXPECT_EQ(skb_shinfo(whole)->gso_segs, 3);
			KT_EXPECT_EQ(whole->len, HDRS + payload);
			continue;
		}
		for (unsigned int f = 0; f < c.frames; f++)
			KT_EXPECT_EQ(test.priv->frames[f]->ip_summed, CHECKSUM_NONE);
		expect_fragments_make_the_datagram(KT_CURRENT, test.priv->frames, c.frames, payload, mss);
	}
}

KTEST(gso, busy_driver_gets_the_refused_segment_and_the_rest_again)
{
	GsoDevice test(0);
	KT_ASSERT(test.dev);
	test.priv->busy_at = 2;
	test.priv->want = 3;
	constexpr unsigned int payload = 4000 - sizeof(struct udphdr), mss = 1480;
	struct sk_buff *skb = ufo_frame(test.dev, payload, mss, payload);
	KT_ASSERT(skb);
	// The discipline keeps what the driver refused and offers it again.
	KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
	wait_for_completion(&test.priv->got);
	KT_ASSERT_EQ(test.priv->count, 3U);
	KT_EXPECT_EQ(test.priv->offered, 4U);
	expect_fragments_make_the_datagram(KT_CURRENT, test.priv->frames, 3, payload, mss);
}

KTEST(gso, partial_checksum_is_finished_for_a_device_that_cannot_sum)
{
	struct Case {
		netdev_features_t features;
		u8 ip_summed;
	};
	static constexpr Case cases[] = {
		{0, CHECKSUM_NONE},
		{NETIF_F_IP_CSUM, CHECKSUM_PARTIAL},
		{NETIF_F_HW_CSUM, CHECKSUM_PARTIAL},
		{NETIF_F_IPV6_CSUM, CHECKSUM_NONE},
	};
	constexpr unsigned int payload = 700;
	for (const Case &c : cases) {
		GsoDevice test(c.features);
		KT_ASSERT(test.dev);
		test.priv->want = 1;
		struct sk_buff *skb = ufo_frame(test.dev, payload, 1480, payload);
		KT_ASSERT(skb);
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_type = 0;
		skb_shinfo(skb)->gso_segs = 0;
		KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
		wait_for_completion(&test.priv->got);
		KT_ASSERT_EQ(test.priv->count, 1U);
		struct sk_buff *sent = test.priv->frames[0];
		KT_EXPECT_EQ(sent->ip_summed, c.ip_summed);
		if (c.ip_summed == CHECKSUM_NONE) {
			const unsigned int udp_len = sizeof(struct udphdr) + payload;
			const int at = ETH_HLEN + sizeof(struct iphdr);
			KT_EXPECT_EQ(csum_tcpudp_magic(htonl(SADDR), htonl(DADDR), udp_len, IPPROTO_UDP,
						       skb_checksum(sent, at, static_cast<int>(udp_len), 0)),
				     0);
		}
	}
}

KTEST(gso, gre_packet_is_cut_along_its_inner_datagram_and_gets_its_outer_headers_back)
{
	constexpr unsigned int payload = 4000 - sizeof(struct udphdr), mss = 1480;
	static constexpr unsigned int gre_lens[] = {4, 8};
	for (const unsigned int gre_len : gre_lens) {
		GsoDevice test(0);
		KT_ASSERT(test.dev);
		test.priv->want = 3;
		struct sk_buff *skb = ufo_frame(test.dev, payload, mss, 200, gre_len);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
		wait_for_completion(&test.priv->got);
		KT_ASSERT_EQ(test.priv->count, 3U);
		const int inner_at = static_cast<int>(ETH_HLEN + sizeof(struct iphdr) + gre_len);
		for (unsigned int f = 0; f < 3; f++) {
			struct sk_buff *frame = test.priv->frames[f];
			struct iphdr outer;
			KT_ASSERT_EQ(skb_copy_bits(frame, ETH_HLEN, &outer, sizeof(outer)), 0);
			KT_EXPECT_EQ(ip_fast_csum(&outer, outer.ihl), 0);
			KT_EXPECT_EQ(outer.protocol, IPPROTO_GRE);
			KT_EXPECT_EQ(ntohs(outer.id), OUTER_ID + f);
			KT_EXPECT_EQ(ntohs(outer.tot_len), frame->len - ETH_HLEN);
			if (gre_len == 8) {
				// The GRE checksum covers its header and the inner packet.
				const int gre_at = ETH_HLEN + sizeof(struct iphdr);
				KT_EXPECT_EQ(csum_fold(skb_checksum(frame, gre_at, static_cast<int>(frame->len) - gre_at, 0)), 0);
			}
		}
		expect_fragments_make_the_datagram(KT_CURRENT, test.priv->frames, 3, payload, mss, inner_at);
	}
}

KTEST(gso, gre_segmentation_refuses_foreign_types)
{
	GsoDevice test(0);
	KT_ASSERT(test.dev);
	constexpr unsigned int payload = 2000;
	static constexpr unsigned int foreign[] = {SKB_GSO_FCOE, SKB_GSO_SIT};
	for (const unsigned int extra : foreign) {
		struct sk_buff *skb = ufo_frame(test.dev, payload, 1480, payload, 4);
		KT_ASSERT(skb);
		skb_shinfo(skb)->gso_type |= extra;
		u8 *link = skb->data;
		struct sk_buff *segs = skb_gso_segment(skb, 0);
		KT_EXPECT_EQ(PTR_ERR(segs), -EINVAL);
		KT_EXPECT(skb->data == link);
		kfree_skb(skb);
	}
}

KTEST(gso, tunnel_pull_header_takes_the_inner_type)
{
	struct Case {
		u16 inner_proto;  // host order
		u16 frame_type;   // the inner Ethernet header's type field
		u16 protocol;     // expected, host order
	};
	static constexpr Case cases[] = {
		{ETH_P_TEB, ETH_P_IP, ETH_P_IP},
		{ETH_P_TEB, 100, ETH_P_802_2},
		{ETH_P_IPV6, 0, ETH_P_IPV6},
	};
	constexpr unsigned int outer = 24;
	for (const Case &c : cases) {
		struct sk_buff *skb = alloc_skb(HEADROOM + outer + 64, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_reserve(skb, HEADROOM);
		u8 *p = skb_put(skb, outer + 64);
		memset(p, 0, outer + 64);
		const u16 type = htons(c.frame_type);
		memcpy(p + outer + 12, &type, 2);
		skb->pkt_type = PACKET_OTHERHOST;
		skb->vlan_tci = 0x1005;
		KT_ASSERT_EQ(iptunnel_pull_header(skb, outer, htons(c.inner_proto)), 0);
		KT_EXPECT_EQ(skb->protocol, htons(c.protocol));
		KT_EXPECT_EQ(skb->len, 64U);
		KT_EXPECT_EQ(skb->pkt_type, PACKET_HOST);
		KT_EXPECT_EQ(skb->vlan_tci, 0);
		kfree_skb(skb);
	}
}

KTEST(gso, tunnel_offload_preparation_marks_requests_and_finishes_checksums)
{
	constexpr unsigned int payload = 2000;
	struct sk_buff *skb = ufo_frame(nullptr, payload, 1480, payload);
	KT_ASSERT(skb);
	const u16 network = skb->network_header;
	skb = iptunnel_handle_offloads(skb, true, SKB_GSO_GRE);
	KT_ASSERT(!IS_ERR_OR_NULL(skb));
	KT_EXPECT(skb->encapsulation);
	KT_EXPECT_EQ(skb->inner_network_header, network);
	KT_EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_UDP | SKB_GSO_GRE);
	KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);

	// Not a segmentation request: the checksum is finished now.
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;
	skb = iptunnel_handle_offloads(skb, true, SKB_GSO_GRE);
	KT_ASSERT(!IS_ERR_OR_NULL(skb));
	KT_EXPECT(!skb->encapsulation);
	KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
	const unsigned int udp_len = sizeof(struct udphdr) + payload;
	KT_EXPECT_EQ(csum_tcpudp_magic(htonl(SADDR), htonl(DADDR), udp_len, IPPROTO_UDP,
				       skb_checksum(skb, HDRS - sizeof(struct udphdr), static_cast<int>(udp_len), 0)),
		     0);
	kfree_skb(skb);
}

// A segmentation request cannot have its checksum finished in software;
// the warning shows both feature sets at their full width.
KTEST(gso, checksum_help_refuses_a_segmentation_request_and_reports_it)
{
	const char *full = "caps=(0x0000000000000000, 0x0000000000000000) len=30 data_len=0 gso_size=1397";
	const char *any = "gso_size=1397 gso_type=";
	const int full_before = ktest_log_count(full);
	const int any_before = ktest_log_count(any);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	memset(skb_put(skb, 30), 0, 30);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_size = 1397;
	KT_EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
	KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
	kfree_skb(skb);
	if (any_before < 0)
		KT_SKIP("the kernel log keeps no memory to search");
	if (ktest_log_count(any) == any_before)
		KT_SKIP("the network warning rate limit held the report back");
	KT_EXPECT_EQ(ktest_log_count(full), full_before + 1);
}
