// Software TCP segmentation support for drivers: the headers of each
// segment are the packet's own with the identification, total length and
// sequence number of that segment; the payload is walked piece by piece
// (the linear part after the headers, then each page fragment).
#include <varno/export.h>
#include <varno/ip.h>
#include <varno/mm.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tso.h>

namespace {

int tso_header_len(const struct sk_buff *skb)
{
	return skb_transport_offset(skb) + tcp_hdr(skb)->doff * 4;
}

void tso_use_frag(struct sk_buff *skb, struct tso_t *tso, int index)
{
	const skb_frag_t *frag = &skb_shinfo(skb)->frags[index];
	tso->size = skb_frag_size(frag);
	tso->data = static_cast<u8 *>(page_address(frag->page)) + frag->page_offset;
}

} // namespace

extern "C" int tso_count_descs(struct sk_buff *skb)
{
	// A header and a data descriptor per segment, one more per fragment.
	return skb_shinfo(skb)->gso_segs * 2 + skb_shinfo(skb)->nr_frags;
}
EXPORT_SYMBOL(tso_count_descs);

extern "C" void tso_start(struct sk_buff *skb, struct tso_t *tso)
{
	const int hdr_len = tso_header_len(skb);
	tso->ip_id = ntohs(ip_hdr(skb)->id);
	tso->tcp_seq = ntohl(tcp_hdr(skb)->seq);
	tso->next_frag_idx = 0;
	tso->size = skb_headlen(skb) - static_cast<unsigned int>(hdr_len);
	tso->data = skb->data + hdr_len;
	if (tso->size == 0 && skb_shinfo(skb)->nr_frags) {
		tso_use_frag(skb, tso, 0);
		tso->next_frag_idx = 1;
	}
}
EXPORT_SYMBOL(tso_start);

extern "C" void tso_build_hdr(struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last)
{
	const int hdr_len = tso_header_len(skb);
	const int mac_hdr_len = skb_network_offset(skb);
	memcpy(hdr, skb->data, static_cast<size_t>(hdr_len));
	auto *iph = reinterpret_cast<struct iphdr *>(hdr + mac_hdr_len);
	iph->id = htons(tso->ip_id);
	iph->tot_len = htons(static_cast<u16>(size + hdr_len - mac_hdr_len));
	auto *tcph = reinterpret_cast<struct tcphdr *>(hdr + skb_transport_offset(skb));
	tcph->seq = htonl(tso->tcp_seq);
	tso->ip_id++;
	// Only the last segment ends a push, a reset or the stream.
	if (!is_last)
		reinterpret_cast<u8 *>(tcph)[13] &= 0xF2;
}
EXPORT_SYMBOL(tso_build_hdr);

extern "C" void tso_build_data(struct sk_buff *skb, struct tso_t *tso, int size)
{
	tso->tcp_seq += static_cast<u32>(size);
	tso->size -= static_cast<size_t>(size);
	tso->data = static_cast<u8 *>(tso->data) + size;
	if (tso->size == 0 && tso->next_frag_idx < skb_shinfo(skb)->nr_frags) {
		tso_use_frag(skb, tso, tso->next_frag_idx);
		tso->next_frag_idx++;
	}
}
EXPORT_SYMBOL(tso_build_data);
