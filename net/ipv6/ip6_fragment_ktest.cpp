// IPv6 fragmentation over packets of several shapes, on a route of the
// test's own whose fragments are caught: one linear buffer cut by copy,
// a chain already cut at fragment boundaries sent in place, a chain that
// does not fit taken by copy, a routing header kept in every fragment,
// a header chain that runs past the packet, and a packet that may not be
// fragmented.
#include <uapi/varno/in.h>
#include <varno/dst.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/errno.h>
#include <varno/if_inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_netdev.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/string.h>

namespace {

constexpr struct in6_addr SRC = {{{0x20, 0x01, 0x0D, 0xB8, 0x76, 0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr DST = {{{0x20, 0x01, 0x0D, 0xB8, 0x76, 0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

struct sk_buff_head frags;

int catch_fragment(struct sk_buff *skb)
{
	skb_queue_tail(&frags, skb);
	return 0;
}

u8 pattern(unsigned int i) { return static_cast<u8>(i * 7 + 3); }

// A test device and a route of the given MTU through it.
class Path {
public:
	explicit Path(u32 mtu)
	{
		skb_queue_head_init(&frags);
		if (dev_)
			rt_ = ktest_ipv6::host_route(dev_, DST, mtu);
	}
	~Path()
	{
		skb_queue_purge(&frags);
		if (rt_)
			ip6_rt_put(rt_);
	}
	Path(const Path &) = delete;
	Path &operator=(const Path &) = delete;
	bool ok() const { return dev_ && rt_ && rt_->rt6i_idev; }
	u64 counter(int field) const { return snmp_fold_field(rt_->rt6i_idev->stats.ipv6, field); }

	// A buffer with 128 bytes of headroom holding `len` bytes, the first
	// `hdr` of them the headers written by the caller, the rest the
	// pattern from `data_from` on.
	static struct sk_buff *buffer(unsigned int len, unsigned int hdr, unsigned int data_from)
	{
		struct sk_buff *skb = alloc_skb(len + 128, GFP_KERNEL);
		if (!skb)
			return nullptr;
		skb_reserve(skb, 128);
		u8 *p = skb_put(skb, len);
		memset(p, 0, hdr);
		for (unsigned int i = hdr; i < len; i++)
			p[i] = pattern(data_from + i - hdr);
		return skb;
	}

	// A packet of `total` bytes from the fixed header on, with `ext` bytes
	// of extension headers written by the caller behind it.
	struct sk_buff *packet(unsigned int total, u8 nexthdr, unsigned int ext = 0)
	{
		struct sk_buff *skb = buffer(total, 40 + ext, 0);
		if (!skb)
			return nullptr;
		finish(skb, total, nexthdr);
		return skb;
	}

	// A UDP datagram of 3,000 bytes as a chain of three buffers: the head
	// with the fixed header and `first` bytes of data, then `second`
	// bytes, then the rest.
	struct sk_buff *chain(unsigned int first, unsigned int second)
	{
		struct sk_buff *head = buffer(40 + first, 40, 0);
		struct sk_buff *next = buffer(second, 0, first);
		struct sk_buff *last = buffer(3000 - 40 - first - second, 0, first + second);
		if (!head || !next || !last) {
			kfree_skb(head);
			kfree_skb(next);
			kfree_skb(last);
			return nullptr;
		}
		skb_shinfo(head)->frag_list = next;
		next->next = last;
		head->len += next->len + last->len;
		head->data_len += next->len + last->len;
		head->truesize += next->truesize + last->truesize;
		finish(head, 3000, IPPROTO_UDP);
		return head;
	}

	void finish(struct sk_buff *skb, unsigned int total, u8 nexthdr)
	{
		skb_reset_network_header(skb);
		struct ipv6hdr *h = ipv6_hdr(skb);
		h->version = 6;
		h->payload_len = htons(static_cast<u16>(total - 40));
		h->nexthdr = nexthdr;
		h->hop_limit = 64;
		h->saddr = SRC;
		h->daddr = DST;
		skb->protocol = htons(0x86DD);
		skb->ignore_df = 1;
		skb_dst_set(skb, dst_clone(&rt_->dst));
	}

	struct rt6_info *rt() const { return rt_; }

private:
	// Unregistered after the route is put.
	ktest_netdev::Registered device_{"i6f%d"};
	struct net_device *const dev_ = device_.get();
	struct rt6_info *rt_ = nullptr;
};

struct Expect {
	unsigned int data; // bytes after the fragment header
	unsigned int offset;
	bool more;
};

// Checks the caught fragments against the table: their headers (the
// unfragmentable `hlen` bytes, next header patched at `prev`), one
// identification, and the data in order. Returns the failures.
int check_fragments(const Expect *want, unsigned int n, unsigned int hlen, unsigned int prev, u8 nexthdr)
{
	int bad = 0;
	if (skb_queue_len(&frags) != n)
		return 1000;
	u32 ident = 0;
	for (unsigned int i = 0; i < n; i++) {
		struct sk_buff *skb = skb_dequeue(&frags);
		u8 head[128];
		if (skb->len != hlen + 8 + want[i].data || skb_copy_bits(skb, 0, head, static_cast<int>(hlen + 8))) {
			bad++;
			kfree_skb(skb);
			continue;
		}
		const auto *h = reinterpret_cast<const struct ipv6hdr *>(head);
		bad += ntohs(h->payload_len) != skb->len - 40;
		bad += head[prev] != NEXTHDR_FRAGMENT;
		bad += !ipv6_addr_equal(&h->daddr, &DST);
		const auto *fh = reinterpret_cast<const struct frag_hdr *>(head + hlen);
		bad += fh->nexthdr != nexthdr || fh->reserved != 0;
		bad += (ntohs(fh->frag_off) & 0xFFF8) != want[i].offset;
		bad += ((ntohs(fh->frag_off) & 1) != 0) != want[i].more;
		if (i == 0)
			ident = fh->identification;
		bad += fh->identification != ident;
		for (unsigned int j = 0; j < want[i].data; j++) {
			u8 b;
			skb_copy_bits(skb, static_cast<int>(hlen + 8 + j), &b, 1);
			if (b != pattern(want[i].offset + j)) {
				bad++;
				break;
			}
		}
		kfree_skb(skb);
	}
	return bad;
}

constexpr Expect three_pieces[] = {{1448, 0, true}, {1448, 1448, true}, {64, 2896, false}};

} // namespace

KTEST(ipv6_fragment, a_linear_datagram_is_cut_by_copy)
{
	Path p(1500);
	KT_ASSERT(p.ok());
	// 3,000 bytes: 2,960 after the fixed header.
	struct sk_buff *skb = p.packet(3000, IPPROTO_UDP);
	KT_ASSERT(skb);
	const u64 oks = p.counter(IPSTATS_MIB_FRAGOKS);
	const u64 creates = p.counter(IPSTATS_MIB_FRAGCREATES);
	KT_ASSERT_EQ(ip6_fragment(skb, catch_fragment), 0);
	KT_EXPECT_EQ(check_fragments(three_pieces, 3, 40, 6, IPPROTO_UDP), 0);
	KT_EXPECT_EQ(p.counter(IPSTATS_MIB_FRAGOKS), oks + 1);
	KT_EXPECT_EQ(p.counter(IPSTATS_MIB_FRAGCREATES), creates + 3);
}

KTEST(ipv6_fragment, a_chain_cut_at_boundaries_leaves_in_place)
{
	Path p(1500);
	KT_ASSERT(p.ok());
	struct sk_buff *head = p.chain(1448, 1448);
	KT_ASSERT(head);
	struct sk_buff *third = skb_shinfo(head)->frag_list->next;
	KT_ASSERT_EQ(ip6_fragment(head, catch_fragment), 0);
	// The buffers themselves leave, in order.
	KT_ASSERT_EQ(skb_queue_len(&frags), 3u);
	KT_EXPECT(skb_peek(&frags) == head);
	KT_EXPECT(skb_peek_tail(&frags) == third);
	KT_EXPECT_EQ(check_fragments(three_pieces, 3, 40, 6, IPPROTO_UDP), 0);
}

KTEST(ipv6_fragment, a_chain_that_does_not_fit_is_cut_by_copy)
{
	Path p(1500);
	KT_ASSERT(p.ok());
	// A middle buffer that does not end on a multiple of 8.
	struct sk_buff *head = p.chain(1000, 1001);
	KT_ASSERT(head);
	KT_ASSERT_EQ(ip6_fragment(head, catch_fragment), 0);
	KT_EXPECT(skb_peek(&frags) != head);
	KT_EXPECT_EQ(check_fragments(three_pieces, 3, 40, 6, IPPROTO_UDP), 0);
}

KTEST(ipv6_fragment, unfragmentable_headers_go_in_every_fragment)
{
	Path p(1280);
	KT_ASSERT(p.ok());
	// Hop-by-hop (8), routing (8), then destination options (8): the
	// options after the routing header belong to the fragmentable part.
	struct sk_buff *skb = p.packet(2000, NEXTHDR_HOP, 24);
	KT_ASSERT(skb);
	u8 *ext = skb_network_header(skb) + 40;
	ext[0] = NEXTHDR_ROUTING;
	ext[8] = NEXTHDR_DEST;
	ext[10] = 2; // type 2 with no segments left
	ext[16] = IPPROTO_UDP;
	ext[18] = 1; // PadN of 4
	ext[19] = 4;
	u8 *prev = nullptr;
	KT_EXPECT_EQ(ip6_find_1stfragopt(skb, &prev), 56);
	KT_EXPECT(prev == ext + 8);
	KT_ASSERT_EQ(ip6_fragment(skb, catch_fragment), 0);
	// 1280 − 56 − 8 = 1216 a fragment; 2000 − 56 = 1944 to carry. The
	// pattern started after the 24 bytes of headers, so the destination
	// options header's 8 bytes are zeros followed by the pattern: compare
	// the first fragment's header bytes and lengths only.
	KT_ASSERT_EQ(skb_queue_len(&frags), 2u);
	struct sk_buff *first = skb_dequeue(&frags);
	struct sk_buff *last = skb_dequeue(&frags);
	KT_EXPECT_EQ(first->len, 56u + 8 + 1216);
	KT_EXPECT_EQ(last->len, 56u + 8 + 728);
	const u8 *nh = skb_network_header(first);
	KT_EXPECT_EQ(nh[6], NEXTHDR_HOP);
	KT_EXPECT_EQ(nh[40], NEXTHDR_ROUTING);
	KT_EXPECT_EQ(nh[48], NEXTHDR_FRAGMENT);
	KT_EXPECT_EQ(nh[56], NEXTHDR_DEST);
	KT_EXPECT_EQ(nh[64], IPPROTO_UDP);
	const u8 *lh = skb_network_header(last);
	KT_EXPECT_EQ(lh[48], NEXTHDR_FRAGMENT);
	KT_EXPECT_EQ(ntohs(reinterpret_cast<const struct frag_hdr *>(lh + 56)->frag_off), 1216u);
	kfree_skb(first);
	kfree_skb(last);
}

KTEST(ipv6_fragment, a_header_chain_past_the_packet_is_dropped)
{
	Path p(1280);
	KT_ASSERT(p.ok());
	struct Case {
		unsigned int total;
		u8 hdrlen; // the hop-by-hop header's length byte
		bool length_byte;
	};
	// A header claiming 2,048 bytes in a 2,000-byte packet; one that ends
	// one byte past it; a length byte outside the packet.
	const Case cases[] = {{2000, 255, true}, {2000, 245, true}, {41, 0, false}};
	for (const Case &c : cases) {
		struct sk_buff *skb = p.packet(c.total, NEXTHDR_HOP, c.total - 40 < 8 ? c.total - 40 : 8);
		KT_ASSERT(skb);
		if (c.length_byte)
			skb_network_header(skb)[41] = c.hdrlen;
		u8 *prev = nullptr;
		KT_EXPECT_EQ(ip6_find_1stfragopt(skb, &prev), -EINVAL);
		const u64 fails = p.counter(IPSTATS_MIB_FRAGFAILS);
		skb->ignore_df = 1;
		KT_EXPECT_EQ(ip6_fragment(skb, catch_fragment), -EINVAL);
		KT_EXPECT_EQ(p.counter(IPSTATS_MIB_FRAGFAILS), fails + 1);
		KT_EXPECT(skb_queue_empty(&frags));
	}
}

KTEST(ipv6_fragment, a_packet_that_may_not_be_cut_is_refused)
{
	Path p(1280);
	KT_ASSERT(p.ok());
	struct sk_buff *skb = p.packet(1500, IPPROTO_UDP);
	KT_ASSERT(skb);
	skb->ignore_df = 0;
	const u64 fails = p.counter(IPSTATS_MIB_FRAGFAILS);
	KT_EXPECT_EQ(ip6_fragment(skb, catch_fragment), -EMSGSIZE);
	KT_EXPECT_EQ(p.counter(IPSTATS_MIB_FRAGFAILS), fails + 1);
	KT_EXPECT(skb_queue_empty(&frags));

	// A fragment size limit above the MTU refuses even a fragmentable one.
	skb = p.packet(1500, IPPROTO_UDP);
	KT_ASSERT(skb);
	IP6CB(skb)->frag_max_size = 1400;
	KT_EXPECT_EQ(ip6_fragment(skb, catch_fragment), -EMSGSIZE);
	KT_EXPECT(skb_queue_empty(&frags));
}

KTEST(ipv6_fragment, data_in_a_page_is_cut_by_copy)
{
	Path p(1500);
	KT_ASSERT(p.ok());
	// The fixed header in the linear part, the 2,960 bytes in a page.
	struct sk_buff *skb = Path::buffer(40, 40, 0);
	struct page *page = alloc_page(GFP_KERNEL);
	if (!skb || !page) {
		kfree_skb(skb);
		if (page)
			__free_pages(page, 0);
		KT_ASSERT(false);
	}
	u8 *data = static_cast<u8 *>(page_address(page));
	for (unsigned int i = 0; i < 2960; i++)
		data[i] = pattern(i);
	skb_fill_page_desc(skb, 0, page, 0, 2960);
	skb->len += 2960;
	skb->data_len += 2960;
	skb->truesize += PAGE_SIZE;
	p.finish(skb, 3000, IPPROTO_UDP);
	KT_ASSERT_EQ(ip6_fragment(skb, catch_fragment), 0);
	KT_EXPECT_EQ(check_fragments(three_pieces, 3, 40, 6, IPPROTO_UDP), 0);
}
