// The output loop: a packet routed through a bundle carries a stack of
// routes, one per association. Each level makes room, lets the outer mode
// wrap the packet, checks the association and numbers the packet under
// its lock, and lets the type encrypt or authenticate it. Transport-mode
// levels stack inside the loop; after a tunnel-mode level, and after the
// last, the new outer packet passes the family's local-output and
// post-routing hooks.
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/xfrm.h>

namespace {

// Head room for the level's headers and the device's link header, and
// the device's tail room; the buffer grows only where it is short.
int xfrm_skb_check_space(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	int nhead = dst->header_len + static_cast<int>(ll_reserved_space(dst->dev)) - skb_headroom(skb);
	int ntail = dst->dev->needed_tailroom - skb_tailroom(skb);
	if (nhead <= 0) {
		if (ntail <= 0)
			return 0;
		nhead = 0;
	} else if (ntail < 0) {
		ntail = 0;
	}
	return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC);
}

// The association's checks, numbering and accounting, under its lock.
int xfrm_output_account(struct xfrm_state *x, struct sk_buff *skb)
{
	SpinLockBhGuard guard(x->lock);
	if (x->km.state != XFRM_STATE_VALID)
		return -EINVAL;
	if (const int err = xfrm_state_check_expire(x))
		return err;
	if (const int err = x->repl->overflow(x, skb))
		return err;
	x->curlft.bytes += skb->len;
	x->curlft.packets++;
	return 0;
}

// Applies the levels of the stack from the packet's route on, up to the
// next tunnel-mode level or the end: 0 with the packet on its next route,
// 0 with the packet taken by an asynchronous type, or an error with the
// packet freed. err other than 1 is an asynchronous type's result for the
// level it finished.
int xfrm_output_one(struct sk_buff *skb, int err)
{
	struct xfrm_state *x = skb_dst(skb)->xfrm;
	bool resumed = err != 1;
	for (;;) {
		if (!resumed) {
			if ((err = xfrm_skb_check_space(skb)) || (err = x->outer_mode->output(x, skb)) ||
			    (err = xfrm_output_account(x, skb))) {
				kfree_skb(skb);
				return err;
			}
			skb_dst_force(skb);
			err = x->type->output(x, skb);
			if (err == -EINPROGRESS)
				return -EINPROGRESS;
		}
		resumed = false;
		if (err) {
			kfree_skb(skb);
			return err;
		}
		struct dst_entry *child = skb_dst(skb)->child;
		if (!child) {
			kfree_skb(skb);
			return -EHOSTUNREACH;
		}
		dst_hold(child);
		skb_dst_drop(skb);
		skb_dst_set(skb, child);
		x = child->xfrm;
		if (!x || (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL))
			return 0;
	}
}

int xfrm_output2(struct sk_buff *skb) { return xfrm_output_resume(skb, 1); }

int xfrm_output_gso(struct sk_buff *skb)
{
	struct sk_buff *segs = skb_gso_segment(skb, 0);
	kfree_skb(skb);
	if (IS_ERR(segs))
		return static_cast<int>(PTR_ERR(segs));
	if (!segs)
		return -EINVAL;
	while (segs) {
		struct sk_buff *nskb = segs->next;
		segs->next = nullptr;
		if (const int err = xfrm_output2(segs)) {
			while (nskb) {
				struct sk_buff *next = nskb->next;
				kfree_skb(nskb);
				nskb = next;
			}
			return err;
		}
		segs = nskb;
	}
	return 0;
}

} // namespace

extern "C" {

int xfrm_output_resume(struct sk_buff *skb, int err)
{
	while ((err = xfrm_output_one(skb, err)) == 0) {
		nf_reset(skb);
		struct dst_entry *dst = skb_dst(skb);
		err = dst->ops->local_out(skb);
		if (err != 1)
			return err;
		dst = skb_dst(skb);
		if (!dst->xfrm)
			return dst_output(skb);
		err = nf_hook(static_cast<u8>(dst->ops->family), NF_INET_POST_ROUTING, skb, nullptr, dst->dev,
			      xfrm_output2);
		if (err != 1)
			return err;
	}
	return err == -EINPROGRESS ? 0 : err;
}
EXPORT_SYMBOL(xfrm_output_resume);

int xfrm_output(struct sk_buff *skb)
{
	if (skb_is_gso(skb))
		return xfrm_output_gso(skb);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		if (const int err = skb_checksum_help(skb)) {
			kfree_skb(skb);
			return err;
		}
	}
	return xfrm_output2(skb);
}
EXPORT_SYMBOL(xfrm_output);

int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_mode *inner_mode = x->inner_mode;
	if (x->sel.family == AF_UNSPEC) {
		// The inner packet's family is the route's.
		inner_mode = xfrm_ip2inner_mode(x, xfrm_af2proto(skb_dst(skb)->ops->family));
	}
	if (!inner_mode)
		return -EAFNOSUPPORT;
	return inner_mode->afinfo->extract_output(x, skb);
}
EXPORT_SYMBOL(xfrm_inner_extract_output);

void xfrm_local_error(struct sk_buff *skb, int mtu)
{
	unsigned int family;
	if (skb->protocol == htons(ETH_P_IP))
		family = AF_INET;
	else if (skb->protocol == htons(ETH_P_IPV6))
		family = AF_INET6;
	else
		return;
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	if (!afinfo)
		return;
	afinfo->local_error(skb, static_cast<u32>(mtu));
	xfrm_state_put_afinfo(afinfo);
}
EXPORT_SYMBOL(xfrm_local_error);

} // extern "C"
