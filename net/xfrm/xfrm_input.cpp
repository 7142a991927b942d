// The secure path of received packets: the associations that took a
// packet in, recorded for the inbound policy check. Paths come from their
// own object cache, made at start-up.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/byteorder.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/socket.h>
#include <varno/xfrm.h>

namespace {

struct kmem_cache *secpath_cachep;

} // namespace

extern "C" {

void __secpath_destroy(struct sec_path *sp)
{
	for (int i = 0; i < sp->len; i++)
		xfrm_state_release(sp->xvec[i]);
	kmem_cache_free(secpath_cachep, sp);
}
EXPORT_SYMBOL(__secpath_destroy);

struct sec_path *secpath_dup(struct sec_path *src)
{
	auto *sp = static_cast<struct sec_path *>(kmem_cache_alloc(secpath_cachep, GFP_ATOMIC));
	if (!sp)
		return nullptr;
	sp->len = 0;
	if (src) {
		*sp = *src;
		for (int i = 0; i < sp->len; i++)
			xfrm_state_hold(sp->xvec[i]);
	}
	atomic_set(&sp->refcnt, 1);
	return sp;
}
EXPORT_SYMBOL(secpath_dup);

// Without the cache no packet could be checked against the policies: the
// system does not start.
void __init xfrm_input_init(void)
{
	secpath_cachep = kmem_cache_create("secpath_cache", sizeof(struct sec_path), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					   nullptr);
}

} // extern "C"

extern "C" int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb)
{
	if (const int err = x->outer_mode->afinfo->extract_input(x, skb))
		return err;
	struct xfrm_mode *inner = xfrm_ip2inner_mode(x, XFRM_MODE_SKB_CB(skb)->protocol);
	if (!inner)
		return -EAFNOSUPPORT;
	skb->protocol = inner->afinfo->eth_proto;
	return inner->input2(x, skb);
}
EXPORT_SYMBOL(xfrm_prepare_input);

extern "C" int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, u32 *spi, u32 *seq)
{
	int needed, spi_offset, seq_offset;
	switch (nexthdr) {
	case 50: // ESP
		needed = 8, spi_offset = 0, seq_offset = 4;
		break;
	case 51: // AH
		needed = 12, spi_offset = 4, seq_offset = 8;
		break;
	case 108: // IP compression: a 16-bit index at offset 2, no number
		needed = 4, spi_offset = 2, seq_offset = -1;
		break;
	default:
		return 1;
	}
	const int offset = static_cast<int>(skb_transport_header(skb) - skb->data);
	if (offset < 0 || !pskb_may_pull(skb, static_cast<unsigned int>(offset + needed)))
		return -EINVAL;
	const u8 *h = skb_transport_header(skb);
	if (seq_offset < 0) {
		u16 cpi;
		memcpy(&cpi, h + spi_offset, sizeof(cpi));
		*spi = htonl(ntohs(cpi));
		*seq = 0;
	} else {
		memcpy(spi, h + spi_offset, sizeof(*spi));
		memcpy(seq, h + seq_offset, sizeof(*seq));
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_parse_spi);
