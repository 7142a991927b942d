// Packets the in-kernel tests build by hand.
#pragma once

#include <uapi/varno/ip.h>
#include <varno/byteorder.h>
#include <varno/gfp.h>
#include <varno/ip.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/skbuff.h>
#include <varno/string.h>

// A new buffer with `headroom` reserved and a 20-byte IPv4 header put at
// its start, the network header: version 4, a TTL of 64, `protocol`, and
// the total length of the header and `payload` bytes to come; the rest of
// the header zero. nullptr when memory is short.
inline struct sk_buff *ktest_ipv4_skb(u8 protocol, unsigned int payload, unsigned int headroom = 64)
{
	struct sk_buff *skb = alloc_skb(headroom + sizeof(struct iphdr) + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, static_cast<int>(headroom));
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = protocol;
	iph->tot_len = htons(static_cast<u16>(sizeof(struct iphdr) + payload));
	return skb;
}

// ktest_ipv4_skb from saddr to daddr.
inline struct sk_buff *ktest_ipv4_skb_between(u8 protocol, unsigned int payload, u32 saddr, u32 daddr)
{
	struct sk_buff *skb = ktest_ipv4_skb(protocol, payload);
	if (!skb)
		return nullptr;
	ip_hdr(skb)->saddr = saddr;
	ip_hdr(skb)->daddr = daddr;
	return skb;
}

// A page a zero-copy sender lent to a buffer (filled with 0x77), and what
// the buffer's completion told the sender. The sender's own reference to
// the page is the test's to put.
struct KtestLentPage {
	struct page *page;
	struct ubuf_info uarg;
	int reports;   // completions received
	bool in_place; // what the last one said: sent from the page itself
};

inline void ktest_lent_page_done(struct ubuf_info *uarg, bool zerocopy_success)
{
	auto *lent = static_cast<KtestLentPage *>(uarg->ctx);
	lent->reports++;
	lent->in_place = zerocopy_success;
}

// Attaches a new lent page to skb as its first fragment, `len` bytes at
// `offset`, the way a zero-copy sender does; false when no page could be
// had. lent must outlive skb.
inline bool ktest_lend_page(struct sk_buff *skb, KtestLentPage *lent, unsigned int offset, unsigned int len)
{
	*lent = {};
	lent->page = alloc_page(GFP_KERNEL);
	if (!lent->page)
		return false;
	memset(page_address(lent->page), 0x77, PAGE_SIZE);
	skb_add_rx_frag(skb, 0, lent->page, static_cast<int>(offset), static_cast<int>(len), PAGE_SIZE);
	lent->uarg = {ktest_lent_page_done, lent, 0};
	skb_shinfo(skb)->destructor_arg = &lent->uarg;
	skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
	get_page(lent->page); // the sender's own reference
	return true;
}
