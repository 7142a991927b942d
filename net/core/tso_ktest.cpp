// Software TCP segmentation for drivers: a packet of 3 segments whose
// linear part holds only its headers and whose payload lies in two page
// fragments, walked as a driver would, checking each segment's headers
// and the payload pieces it is pointed at.
#include <varno/etherdevice.h>
#include <varno/gfp.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tso.h>

namespace {

constexpr unsigned int MSS = 100;
constexpr unsigned int HDRS = ETH_HLEN + sizeof(struct iphdr) + sizeof(struct tcphdr);
constexpr u16 FIRST_ID = 0x1000;
constexpr u32 FIRST_SEQ = 0xfffffff0; // wraps within the packet

// Headers in the linear part; payload bytes (byte i is i) in two
// fragments of 120 and 130 bytes. FIN and PSH set.
struct sk_buff *tso_packet()
{
	struct sk_buff *skb = alloc_skb(HDRS + 64, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	if (!skb || !page) {
		kfree_skb(skb);
		if (page)
			__free_page(page);
		return nullptr;
	}
	skb_reserve(skb, 32);
	u8 *h = static_cast<u8 *>(skb_put(skb, HDRS));
	memset(h, 0, HDRS);
	h[12] = 0x08;
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb_set_transport_header(skb, ETH_HLEN + sizeof(struct iphdr));
	struct iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->id = htons(FIRST_ID);
	iph->protocol = IPPROTO_TCP;
	struct tcphdr *th = tcp_hdr(skb);
	th->seq = htonl(FIRST_SEQ);
	th->doff = 5;
	th->ack = 1;
	th->psh = 1;
	th->fin = 1;
	u8 *payload = static_cast<u8 *>(page_address(page));
	for (unsigned int i = 0; i < 250; i++)
		payload[i] = static_cast<u8>(i);
	get_page(page); // one reference per fragment
	skb_add_rx_frag(skb, 0, page, 0, 120, PAGE_SIZE);
	skb_add_rx_frag(skb, 1, page, 120, 130, PAGE_SIZE);
	skb_shinfo(skb)->gso_size = MSS;
	skb_shinfo(skb)->gso_segs = 3;
	return skb;
}

} // namespace

KTEST(tso, segments_get_consecutive_headers_and_walk_the_fragments)
{
	struct sk_buff *skb = tso_packet();
	KT_ASSERT(skb);
	KT_EXPECT_EQ(tso_count_descs(skb), 3 * 2 + 2);
	struct tso_t tso;
	tso_start(skb, &tso);
	// Only headers are linear: the walk starts at fragment 0.
	KT_EXPECT_EQ(tso.next_frag_idx, 1);
	KT_EXPECT_EQ(tso.size, 120u);
	KT_EXPECT_EQ(tso.ip_id, FIRST_ID);
	KT_EXPECT_EQ(tso.tcp_seq, FIRST_SEQ);

	unsigned int left = skb->len - HDRS;
	unsigned int offset = 0; // payload bytes handed out so far
	for (unsigned int seg = 0; left; seg++) {
		const unsigned int size = left < MSS ? left : MSS;
		const bool last = size == left;
		char hdr[HDRS];
		tso_build_hdr(skb, hdr, &tso, static_cast<int>(size), last);
		const auto *iph = reinterpret_cast<const struct iphdr *>(hdr + ETH_HLEN);
		const auto *th = reinterpret_cast<const struct tcphdr *>(hdr + ETH_HLEN + sizeof(struct iphdr));
		KT_EXPECT_EQ(ntohs(iph->id), FIRST_ID + seg);
		KT_EXPECT_EQ(ntohs(iph->tot_len), size + sizeof(struct iphdr) + sizeof(struct tcphdr));
		KT_EXPECT_EQ(ntohl(th->seq), FIRST_SEQ + offset);
		KT_EXPECT_EQ(th->fin, last ? 1 : 0);
		KT_EXPECT_EQ(th->psh, last ? 1 : 0);
		KT_EXPECT_EQ(th->ack, 1);
		// The payload of the segment, piece by piece, in order.
		unsigned int remaining = size;
		while (remaining) {
			const unsigned int piece = remaining < tso.size ? remaining : static_cast<unsigned int>(tso.size);
			KT_ASSERT(piece > 0);
			KT_EXPECT_EQ(*static_cast<u8 *>(tso.data), static_cast<u8>(offset));
			tso_build_data(skb, &tso, static_cast<int>(piece));
			offset += piece;
			remaining -= piece;
		}
		left -= size;
	}
	KT_EXPECT_EQ(offset, 250u);
	KT_EXPECT_EQ(tso.tcp_seq, FIRST_SEQ + 250);
	KT_EXPECT_EQ(tso.next_frag_idx, 2);
	kfree_skb(skb);
}
