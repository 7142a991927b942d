// The input loop: a received IPsec packet is taken through one
// association after another (replay and lifetime checks, the type's
// decryption, the mode's decapsulation) until what is left is no IPsec
// header or a tunnel mode removed the outer packet. Every association
// used is recorded in the packet's secure path, which the inbound policy
// check reads. Paths come from their own object cache, made at start-up.
//
// An association's lock is held around its checks and again around the
// replay advance and accounting, never across the type's input, which may
// complete later and resume the loop through xfrm_input_resume.
#include <varno/bug.h>
#include <varno/byteorder.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/xfrm.h>

namespace {

struct kmem_cache *secpath_cachep;

// The families' outcome callbacks, read under RCU.
constexpr unsigned int xfrm_input_afinfo_max = 41;
DEFINE_SPINLOCK(xfrm_input_afinfo_lock);
struct xfrm_input_afinfo *input_afinfo[xfrm_input_afinfo_max];

// Tells the family's protocol handlers how a packet fared: the callback's
// result, or -EAFNOSUPPORT when the family has no table.
int xfrm_rcv_cb(struct sk_buff *skb, unsigned int family, u8 protocol, int err)
{
	if (family >= xfrm_input_afinfo_max)
		return -EAFNOSUPPORT;
	RcuReadGuard guard;
	struct xfrm_input_afinfo *afinfo = rcu_dereference(input_afinfo[family]);
	if (!afinfo)
		return -EAFNOSUPPORT;
	return afinfo->callback(skb, protocol, err);
}

// A packet that came through a virtual tunnel interface must have been
// taken in by a tunnel-mode association.
bool xfrm_tunnel_check(struct sk_buff *skb, const struct xfrm_state *x, unsigned int family)
{
	const struct xfrm_tunnel_skb_cb *cb = XFRM_TUNNEL_SKB_CB(skb);
	bool tunnel = false;
	if (family == AF_INET)
		tunnel = cb->tunnel.ip4 != nullptr;
	else if (family == AF_INET6)
		tunnel = cb->tunnel.ip6 != nullptr;
	return !tunnel || (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL);
}

// Where the loop stands between its steps.
struct input_walk {
	struct sk_buff *skb;
	struct xfrm_state *x; // the association of this round, or NULL
	struct xfrm_mode *inner_mode;
	const union xfrm_address_t *daddr;
	unsigned int family;
	int nexthdr;
	u32 spi, seq; // network order
	int encap_type;
	bool async;
};

enum class round_verdict { go_on, pending, drop };

// One association up to its type's input: lookup, recording, and the
// checks made under its lock.
round_verdict receive_one(input_walk &w)
{
	struct sk_buff *skb = w.skb;
	if (skb->sp->len == XFRM_MAX_DEPTH)
		return round_verdict::drop;
	struct net *net = dev_net(skb->dev);
	w.x = xfrm_state_lookup(net, skb->mark, w.daddr, w.spi, static_cast<u8>(w.nexthdr),
				static_cast<unsigned short>(w.family));
	if (!w.x) {
		xfrm_audit_state_notfound(skb, static_cast<u16>(w.family), w.spi, w.seq);
		return round_verdict::drop;
	}
	struct xfrm_state *x = w.x;
	skb->sp->xvec[skb->sp->len++] = x; // the path owns the lookup's reference
	if (!xfrm_tunnel_check(skb, x, w.family))
		return round_verdict::drop;
	{
		SpinLockGuard guard(x->lock);
		if (x->km.state != XFRM_STATE_VALID)
			return round_verdict::drop;
		const int encap = x->encap ? x->encap->encap_type : 0;
		if (encap != w.encap_type)
			return round_verdict::drop;
		if (x->repl->check(x, skb, w.seq))
			return round_verdict::drop;
		if (xfrm_state_check_expire(x))
			return round_verdict::drop;
	}
	XFRM_SKB_CB(skb)->seq.input.low = w.seq;
	XFRM_SKB_CB(skb)->seq.input.hi = htonl(xfrm_replay_seqhi(x, w.seq));
	// The route may outlive this receive pass if the type completes later.
	skb_dst_force(skb);
	w.nexthdr = x->type->input(x, skb);
	if (w.nexthdr == -EINPROGRESS)
		return round_verdict::pending;
	return round_verdict::go_on;
}

// After the type's input: replay advance and accounting, then the mode's
// decapsulation; and whether another IPsec header follows.
enum class after_verdict { next_round, leave_decapsulated, leave_transport, drop };

after_verdict finish_one(input_walk &w)
{
	struct sk_buff *skb = w.skb;
	struct xfrm_state *x = w.x;
	{
		SpinLockGuard guard(x->lock);
		if (w.nexthdr <= 0) {
			if (w.nexthdr == -EBADMSG) {
				xfrm_audit_state_icvfail(x, skb, x->type->proto);
				x->stats.integrity_failed++;
			}
			return after_verdict::drop;
		}
		if (w.async && x->repl->recheck(x, skb, w.seq))
			return after_verdict::drop;
		x->repl->advance(x, w.seq);
		x->curlft.bytes += skb->len;
		x->curlft.packets++;
	}
	// Only the first association sees the caller's encapsulation.
	w.encap_type = 0;
	XFRM_MODE_SKB_CB(skb)->protocol = static_cast<u8>(w.nexthdr);
	w.inner_mode = xfrm_ip2inner_mode(x, w.nexthdr);
	if (!w.inner_mode)
		return after_verdict::drop;
	if (w.inner_mode->input(x, skb))
		return after_verdict::drop;
	if (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL)
		return after_verdict::leave_decapsulated;
	w.daddr = &x->id.daddr;
	w.family = x->outer_mode->afinfo->family;
	const int err = xfrm_parse_spi(skb, static_cast<u8>(w.nexthdr), &w.spi, &w.seq);
	if (err < 0)
		return after_verdict::drop;
	return err == 0 ? after_verdict::next_round : after_verdict::leave_transport;
}

// Every failure ends here: the handlers hear of it, the packet goes.
int input_drop(input_walk &w)
{
	const u8 protocol = w.x && w.x->type ? w.x->type->proto : static_cast<u8>(w.nexthdr);
	xfrm_rcv_cb(w.skb, w.family, protocol, -1);
	kfree_skb(w.skb);
	return 0;
}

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

int xfrm_input_register_afinfo(struct xfrm_input_afinfo *afinfo)
{
	return xfrm_afinfo_slot_register(&xfrm_input_afinfo_lock, input_afinfo, afinfo);
}
EXPORT_SYMBOL(xfrm_input_register_afinfo);

int xfrm_input_unregister_afinfo(struct xfrm_input_afinfo *afinfo)
{
	return xfrm_afinfo_slot_unregister(&xfrm_input_afinfo_lock, input_afinfo, afinfo);
}
EXPORT_SYMBOL(xfrm_input_unregister_afinfo);

int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, u32 *spi, u32 *seq)
{
	int needed, spi_offset, seq_offset;
	switch (nexthdr) {
	case IPPROTO_ESP:
		needed = 8, spi_offset = 0, seq_offset = 4;
		break;
	case IPPROTO_AH:
		needed = 12, spi_offset = 4, seq_offset = 8;
		break;
	case IPPROTO_COMP: // a 16-bit index at offset 2, no number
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
		__builtin_memcpy(&cpi, h + spi_offset, sizeof(cpi));
		*spi = htonl(ntohs(cpi));
		*seq = 0;
	} else {
		__builtin_memcpy(spi, h + spi_offset, sizeof(*spi));
		__builtin_memcpy(seq, h + seq_offset, sizeof(*seq));
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_parse_spi);

int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb)
{
	if (const int err = x->outer_mode->afinfo->extract_input(x, skb))
		return err;
	struct xfrm_mode *inner_mode = x->inner_mode;
	if (x->sel.family == AF_UNSPEC) {
		inner_mode = xfrm_ip2inner_mode(x, XFRM_MODE_SKB_CB(skb)->protocol);
		if (!inner_mode)
			return -EAFNOSUPPORT;
	}
	skb->protocol = inner_mode->afinfo->eth_proto;
	return inner_mode->input2(x, skb);
}
EXPORT_SYMBOL(xfrm_prepare_input);

int xfrm_input(struct sk_buff *skb, int nexthdr, u32 spi, int encap_type)
{
	input_walk w{};
	w.skb = skb;
	w.nexthdr = nexthdr;
	w.spi = spi;
	w.family = XFRM_SPI_SKB_CB(skb)->family;
	bool resumed = false;
	if (encap_type < 0) {
		// Resumption: the association is the last one recorded.
		w.async = true;
		resumed = true;
		w.x = skb->sp->xvec[skb->sp->len - 1];
		w.seq = XFRM_SKB_CB(skb)->seq.input.low;
		w.family = w.x->outer_mode->afinfo->family;
	} else {
		w.encap_type = encap_type;
		w.daddr = reinterpret_cast<const union xfrm_address_t *>(skb_network_header(skb) +
									  XFRM_SPI_SKB_CB(skb)->daddroff);
		if (!secpath_make_private(skb))
			return input_drop(w);
		if (!spi && xfrm_parse_spi(skb, static_cast<u8>(nexthdr), &w.spi, &w.seq) != 0)
			return input_drop(w);
	}
	after_verdict leave;
	for (;;) {
		if (!resumed) {
			const round_verdict v = receive_one(w);
			if (v == round_verdict::drop)
				return input_drop(w);
			if (v == round_verdict::pending)
				return 0;
		}
		resumed = false;
		leave = finish_one(w);
		if (leave == after_verdict::drop)
			return input_drop(w);
		if (leave != after_verdict::next_round)
			break;
	}
	if (xfrm_rcv_cb(skb, w.family, w.x->type->proto, 0))
		return input_drop(w);
	nf_reset(skb);
	if (leave == after_verdict::leave_decapsulated) {
		skb_dst_drop(skb);
		netif_rx(skb);
		return 0;
	}
	return w.inner_mode->afinfo->transport_finish(skb, w.async);
}
EXPORT_SYMBOL(xfrm_input);

int xfrm_input_resume(struct sk_buff *skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }
EXPORT_SYMBOL(xfrm_input_resume);

// Without the cache no packet could be checked against the policies: the
// system does not start.
void __init xfrm_input_init(void)
{
	secpath_cachep = kmem_cache_create("secpath_cache", sizeof(struct sec_path), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					   nullptr);
}

} // extern "C"
