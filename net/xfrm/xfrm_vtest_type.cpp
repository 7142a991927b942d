// Test piece, not part of the design (see include/varno/xfrm_vtest.h):
// transform types for protocols 50 and 51 with ESP's wire layout, a null
// cipher and a keyed SHA-1 integrity value (the HMAC construction over
// the crypto API's "sha1"), truncated to 12 bytes.
//
// On output the mode has left the data at the payload, the transport
// header where the type's header goes (header_len bytes before the
// data), and the mac header at the byte naming the next protocol; the
// type fills in its header and trailer, names itself in that byte, and
// leaves the data at the network header. On input the data starts at
// the type's header; the type checks and removes header and trailer and
// returns the next header, with the transport header where the mode
// expects it (the start of the payload for a tunnel, the start of the
// IP header's room before it for transport).
#include <crypto/hash.h>
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/xfrm.h>
#include <varno/bottom_half.h>
#include <varno/byteorder.h>
#include <varno/crypto.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ip.h>
#include <varno/ipv6_proto.h>
#include <varno/module.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/udp.h>
#include <varno/workqueue.h>
#include <varno/xfrm.h>
#include <varno/xfrm_vtest.h>

namespace {

constexpr unsigned int esp_header_len = 8; // SPI, sequence number
constexpr unsigned int trailer_fixed = 2;  // pad length, next header
constexpr unsigned int block = 64;         // SHA-1's block
constexpr unsigned int sha1_len = 20;
constexpr unsigned int align = 4;
constexpr u16 non_ike_marker_len = 8;
constexpr u16 encap_espinudp_non_ike = 1;

constinit xfrm_vtest_knob knob = xfrm_vtest_knob::sync; // read without a lock: tests set it between packets

// What an association of a test type keeps: its SHA-1 and the key
// blocks of the keyed construction.
struct vtest_state {
	struct crypto_shash *tfm;
	u8 ipad[block];
	u8 opad[block];
};

// The truncated keyed SHA-1 of the pieces, in order.
struct piece {
	const u8 *data;
	unsigned int len;
};

template <size_t N>
int keyed_sha1(struct vtest_state *vs, const piece (&pieces)[N], u8 *icv)
{
	const size_t desc_size = sizeof(struct shash_desc) + crypto_shash_descsize(vs->tfm);
	auto *desc = static_cast<struct shash_desc *>(kzalloc(desc_size, GFP_ATOMIC));
	if (!desc)
		return -ENOMEM;
	desc->tfm = vs->tfm;
	u8 inner[sha1_len];
	u8 outer[sha1_len];
	int err = crypto_shash_init(desc) ?: crypto_shash_update(desc, vs->ipad, block);
	for (const piece &p : pieces)
		if (!err && p.len)
			err = crypto_shash_update(desc, p.data, p.len);
	err = err ?: crypto_shash_final(desc, inner);
	err = err ?: crypto_shash_init(desc) ?: crypto_shash_update(desc, vs->opad, block) ?:
		      crypto_shash_finup(desc, inner, sizeof(inner), outer);
	kfree(desc);
	if (!err)
		memcpy(icv, outer, XFRM_VTEST_ICV_LEN);
	return err;
}

int vtest_init_state(struct xfrm_state *x)
{
	if (!x->aalg || x->aead || x->calg)
		return -EINVAL;
	if (x->aalg->alg_trunc_len && x->aalg->alg_trunc_len != XFRM_VTEST_ICV_LEN * 8)
		return -EINVAL;
	const unsigned int key_len = (x->aalg->alg_key_len + 7) / 8;
	if (key_len > XFRM_VTEST_KEY_MAX)
		return -EINVAL;
	// ESP in UDP only, and over IPv4 only.
	if (x->encap && (x->id.proto != 50 || x->props.family != AF_INET))
		return -EINVAL;
	auto *vs = static_cast<struct vtest_state *>(kzalloc(sizeof(struct vtest_state), GFP_KERNEL));
	if (!vs)
		return -ENOMEM;
	vs->tfm = crypto_alloc_shash("sha1", 0, 0);
	if (IS_ERR(vs->tfm)) {
		const int err = static_cast<int>(PTR_ERR(vs->tfm));
		kfree(vs);
		return err;
	}
	for (unsigned int i = 0; i < block; i++) {
		const u8 k = i < key_len ? static_cast<u8>(x->aalg->alg_key[i]) : 0;
		vs->ipad[i] = k ^ 0x36;
		vs->opad[i] = k ^ 0x5c;
	}
	x->data = vs;
	x->props.header_len = esp_header_len;
	if (x->props.mode == XFRM_MODE_TUNNEL)
		x->props.header_len += x->props.family == AF_INET6 ? sizeof(struct ipv6hdr) : sizeof(struct iphdr);
	if (x->encap) {
		x->props.header_len += sizeof(struct udphdr);
		if (x->encap->encap_type == encap_espinudp_non_ike)
			x->props.header_len += non_ike_marker_len;
	}
	x->props.trailer_len = align - 1 + trailer_fixed + XFRM_VTEST_ICV_LEN;
	return 0;
}

void vtest_destructor(struct xfrm_state *x)
{
	auto *vs = static_cast<struct vtest_state *>(x->data);
	if (!vs)
		return;
	crypto_free_shash(vs->tfm);
	kfree(vs);
	x->data = nullptr;
}

bool esn(const struct xfrm_state *x) { return x->props.flags & XFRM_STATE_ESN; }

// The pieces the value covers: what the packet carries, then the high
// word of an extended number (network order), which is not sent.
int packet_icv(struct xfrm_state *x, const u8 *data, unsigned int len, u32 net_seq_hi, u8 *icv)
{
	const piece pieces[] = {{data, len},
				{reinterpret_cast<const u8 *>(&net_seq_hi), esn(x) ? 4U : 0U}};
	return keyed_sha1(static_cast<struct vtest_state *>(x->data), pieces, icv);
}

// A deferred completion: the packet, and the next header it found (or
// the error) on input.
struct completion_work {
	struct work_struct work;
	struct sk_buff *skb;
	int result;
	bool input;
};

void complete_later(struct work_struct *work)
{
	auto *cw = container_of(work, struct completion_work, work);
	// Completions come from a softirq-like context: what they resume
	// expects bottom halves off.
	BottomHalvesOff bh;
	if (cw->input)
		xfrm_input_resume(cw->skb, cw->result);
	else
		xfrm_output_resume(cw->skb, cw->result);
	kfree(cw);
}

// Hands the result to a work item when the knob asks: -EINPROGRESS; the
// result itself otherwise (or when no work item can be had).
int finish(struct sk_buff *skb, int result, bool input)
{
	if (knob != xfrm_vtest_knob::async)
		return result;
	auto *cw = static_cast<struct completion_work *>(kmalloc(sizeof(struct completion_work), GFP_ATOMIC));
	if (!cw)
		return result;
	cw->skb = skb;
	cw->result = result;
	cw->input = input;
	INIT_WORK(&cw->work, complete_later);
	schedule_work(&cw->work);
	return -EINPROGRESS;
}

// The UDP header (and non-IKE marker) of an encapsulated association,
// at the transport header.
void write_encap(struct xfrm_state *x, struct sk_buff *skb, unsigned int esp_len)
{
	auto *uh = reinterpret_cast<struct udphdr *>(skb_transport_header(skb));
	unsigned int len = sizeof(*uh);
	if (x->encap->encap_type == encap_espinudp_non_ike) {
		memset(uh + 1, 0, non_ike_marker_len);
		len += non_ike_marker_len;
	}
	uh->source = x->encap->encap_sport;
	uh->dest = x->encap->encap_dport;
	uh->len = htons(static_cast<u16>(len + esp_len));
	uh->check = 0;
}

int vtest_output(struct xfrm_state *x, struct sk_buff *skb)
{
	if (knob == xfrm_vtest_knob::drop_output)
		return -EPERM;
	if (skb_linearize(skb))
		return -ENOMEM;
	const unsigned int plen = skb->len;
	const unsigned int padlen = (align - (plen + trailer_fixed) % align) % align;
	const unsigned int tail = padlen + trailer_fixed + XFRM_VTEST_ICV_LEN;
	if ((skb_cloned(skb) || skb_tailroom(skb) < static_cast<int>(tail)) &&
	    pskb_expand_head(skb, 0, static_cast<int>(tail), GFP_ATOMIC))
		return -ENOMEM;
	u8 *trailer = skb_put(skb, padlen + trailer_fixed);
	for (unsigned int i = 0; i < padlen; i++)
		trailer[i] = static_cast<u8>(i + 1);
	trailer[padlen] = static_cast<u8>(padlen);
	trailer[padlen + 1] = *skb_mac_header(skb);

	// The type's header ends where the payload starts.
	u8 *esph = skb->data - esp_header_len;
	if (x->encap) {
		write_encap(x, skb, esp_header_len + skb->len + XFRM_VTEST_ICV_LEN);
		*skb_mac_header(skb) = IPPROTO_UDP;
	} else {
		*skb_mac_header(skb) = x->id.proto;
	}
	memcpy(esph, &x->id.spi, 4);
	const u32 net_seq = htonl(XFRM_SKB_CB(skb)->seq.output.low);
	memcpy(esph + 4, &net_seq, 4);
	skb_push(skb, esp_header_len);
	u8 *icv = skb_put(skb, XFRM_VTEST_ICV_LEN);
	const int err = packet_icv(x, skb->data, skb->len - XFRM_VTEST_ICV_LEN,
				   htonl(XFRM_SKB_CB(skb)->seq.output.hi), icv);
	skb_push(skb, static_cast<unsigned int>(-skb_network_offset(skb)));
	if (err)
		return err;
	return finish(skb, 0, false);
}

// Checks and removes the header and trailer; the next header, or an
// error (-EBADMSG for a bad integrity value).
int strip(struct xfrm_state *x, struct sk_buff *skb)
{
	if (skb->len < esp_header_len + trailer_fixed + XFRM_VTEST_ICV_LEN)
		return -EINVAL;
	if (skb_linearize(skb) || skb_unclone(skb, GFP_ATOMIC))
		return -ENOMEM;
	const unsigned int covered = skb->len - XFRM_VTEST_ICV_LEN;
	u8 icv[XFRM_VTEST_ICV_LEN];
	if (const int err = packet_icv(x, skb->data, covered, XFRM_SKB_CB(skb)->seq.input.hi, icv))
		return err;
	if (memcmp(icv, skb->data + covered, sizeof(icv)))
		return -EBADMSG;
	const u8 padlen = skb->data[covered - 2];
	const int nexthdr = skb->data[covered - 1];
	if (esp_header_len + padlen + trailer_fixed > covered)
		return -EINVAL;
	// The room of the headers before ours, which transport mode closes.
	const int hdr_len = static_cast<int>(skb->transport_header) - static_cast<int>(skb->network_header);
	if (pskb_trim(skb, covered - padlen - trailer_fixed))
		return -EINVAL;
	skb_pull(skb, esp_header_len);
	if (x->props.mode == XFRM_MODE_TUNNEL)
		skb_reset_transport_header(skb);
	else
		skb_set_transport_header(skb, -hdr_len);
	return nexthdr;
}

int vtest_input(struct xfrm_state *x, struct sk_buff *skb) { return finish(skb, strip(x, skb), true); }

u32 vtest_get_mtu(struct xfrm_state *x, int mtu)
{
	const int room = mtu - x->props.header_len - static_cast<int>(XFRM_VTEST_ICV_LEN);
	return static_cast<u32>((room & ~static_cast<int>(align - 1)) - static_cast<int>(trailer_fixed));
}

int vtest_hdr_offset(struct xfrm_state *, struct sk_buff *skb, u8 **prevhdr)
{
	if (skb->protocol == htons(0x86dd))
		return ip6_find_1stfragopt(skb, prevhdr);
	*prevhdr = &ip_hdr(skb)->protocol;
	return ip_hdr(skb)->ihl * 4;
}

// The two protocols share one transform; only the number on the wire
// and the name differ.
constexpr struct xfrm_type vtest_type(const char *description, u8 proto)
{
	return {.description = description, .owner = nullptr, .proto = proto, .flags = XFRM_TYPE_REPLAY_PROT,
		.init_state = vtest_init_state, .destructor = vtest_destructor, .input = vtest_input,
		.output = vtest_output, .reject = nullptr, .hdr_offset = vtest_hdr_offset, .get_mtu = vtest_get_mtu};
}

struct xfrm_type vtest_types[] = {vtest_type("vtest-esp", 50), vtest_type("vtest-ah", 51)};

constexpr unsigned short families[] = {AF_INET, AF_INET6};

} // namespace

extern "C" {

void xfrm_vtest_types_unregister(void)
{
	for (const unsigned short family : families)
		for (const struct xfrm_type &type : vtest_types)
			xfrm_unregister_type(&type, family);
}
EXPORT_SYMBOL(xfrm_vtest_types_unregister);

int xfrm_vtest_types_register(struct module *owner)
{
	for (struct xfrm_type &type : vtest_types)
		type.owner = owner;
	for (const unsigned short family : families)
		for (const struct xfrm_type &type : vtest_types)
			if (const int err = xfrm_register_type(&type, family)) {
				// Only what this call registered goes again.
				for (const unsigned short f : families)
					for (const struct xfrm_type &t : vtest_types) {
						if (f == family && &t == &type)
							return err;
						xfrm_unregister_type(&t, f);
					}
				return err;
			}
	return 0;
}
EXPORT_SYMBOL(xfrm_vtest_types_register);

void xfrm_vtest_set_knob(xfrm_vtest_knob k) { knob = k; }
EXPORT_SYMBOL(xfrm_vtest_set_knob);

} // extern "C"
