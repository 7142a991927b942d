// Replay protection: the next outbound number, and on input the window
// of numbers seen, in three forms an association chooses from: the
// legacy 32-packet window, a bitmap ring of any size, and the ring with
// extended (64-bit) numbers whose high word the receiver infers. Changes
// are reported to key managers at most every replay_maxdiff packets or
// replay_maxage jiffies. Every operation runs under the association's
// lock; the arithmetic itself is in xfrm_rules.
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/netlink.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/xfrm.h>
#include <varno/xfrm_rules.h>

namespace {

using xfrm_rules::replay_verdict;

// The verdict as the packet path takes it: drops counted and audited.
int judge(struct xfrm_state *x, struct sk_buff *skb, u32 net_seq, replay_verdict verdict)
{
	switch (verdict) {
	case replay_verdict::accept:
		return 0;
	case replay_verdict::too_old:
		x->stats.replay_window++;
		break;
	case replay_verdict::replayed:
		x->stats.replay++;
		break;
	case replay_verdict::reject_zero:
		break;
	}
	xfrm_audit_state_replay(x, skb, net_seq);
	return -EINVAL;
}

// Sends a report of the current state when due (the same rule for the
// three forms; cur and reported are the state and its copy, len bytes).
void notify_common(struct xfrm_state *x, int event, const void *cur, void *reported, size_t len, u32 seq_moved,
		   u32 oseq_moved)
{
	switch (event) {
	case XFRM_AE_CR:
		if (x->replay_maxdiff && (seq_moved >= x->replay_maxdiff || oseq_moved >= x->replay_maxdiff))
			break;
		if (x->xflags & XFRM_TIME_DEFER) {
			event = XFRM_AE_CE;
			break;
		}
		return;
	case XFRM_AE_CE:
		if (!memcmp(cur, reported, len)) {
			x->xflags |= XFRM_TIME_DEFER;
			return;
		}
		break;
	default:
		break;
	}
	memcpy(reported, cur, len);
	struct km_event c = {};
	c.event = XFRM_MSG_NEWAE;
	c.data.aevent = static_cast<u32>(event);
	km_state_notify(x, &c);
	if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
		x->xflags &= ~XFRM_TIME_DEFER;
}

void xfrm_replay_notify(struct xfrm_state *x, int event)
{
	notify_common(x, event, &x->replay, &x->preplay, sizeof(x->replay), x->replay.seq - x->preplay.seq,
		      x->replay.oseq - x->preplay.oseq);
}

size_t esn_size(const struct xfrm_replay_state_esn *r)
{
	return sizeof(*r) + r->bmp_len * sizeof(u32);
}

void xfrm_replay_notify_esn(struct xfrm_state *x, int event)
{
	notify_common(x, event, x->replay_esn, x->preplay_esn, esn_size(x->replay_esn),
		      x->replay_esn->seq - x->preplay_esn->seq, x->replay_esn->oseq - x->preplay_esn->oseq);
}

void report_update(struct xfrm_state *x)
{
	if (xfrm_aevent_is_on(x->xs_net))
		x->repl->notify(x, XFRM_AE_CR);
}

int xfrm_replay_check(struct xfrm_state *x, struct sk_buff *skb, u32 net_seq)
{
	return judge(x, skb, net_seq, xfrm_rules::legacy_check(x->replay, x->props.replay_window, ntohl(net_seq)));
}

void xfrm_replay_advance(struct xfrm_state *x, u32 net_seq)
{
	if (!x->props.replay_window)
		return;
	xfrm_rules::legacy_advance(x->replay, x->props.replay_window, ntohl(net_seq));
	report_update(x);
}

// Outbound numbering for types that carry numbers; exhaustion stops the
// association's output for good.
template <typename Next>
int overflow_common(struct xfrm_state *x, struct sk_buff *skb, Next next)
{
	if (!x->type || !(x->type->flags & XFRM_TYPE_REPLAY_PROT))
		return 0;
	const xfrm_rules::next_number n = next();
	XFRM_SKB_CB(skb)->seq.output.low = n.low;
	XFRM_SKB_CB(skb)->seq.output.hi = n.hi;
	if (!n.ok) {
		xfrm_audit_state_replay_overflow(x, skb);
		return -EOVERFLOW;
	}
	report_update(x);
	return 0;
}

int xfrm_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
	return overflow_common(x, skb, [x] { return xfrm_rules::next_oseq(x->replay.oseq); });
}

int xfrm_replay_check_bmp(struct xfrm_state *x, struct sk_buff *skb, u32 net_seq)
{
	return judge(x, skb, net_seq, xfrm_rules::bmp_check(*x->replay_esn, ntohl(net_seq)));
}

void xfrm_replay_advance_bmp(struct xfrm_state *x, u32 net_seq)
{
	if (!x->replay_esn->replay_window)
		return;
	xfrm_rules::bmp_advance(*x->replay_esn, ntohl(net_seq));
	report_update(x);
}

int xfrm_replay_overflow_bmp(struct xfrm_state *x, struct sk_buff *skb)
{
	return overflow_common(x, skb, [x] { return xfrm_rules::next_oseq(x->replay_esn->oseq); });
}

int xfrm_replay_check_esn(struct xfrm_state *x, struct sk_buff *skb, u32 net_seq)
{
	return judge(x, skb, net_seq, xfrm_rules::esn_check(*x->replay_esn, ntohl(net_seq)));
}

} // namespace

extern "C" u32 xfrm_replay_seqhi(struct xfrm_state *x, u32 net_seq)
{
	if (!(x->props.flags & XFRM_STATE_ESN))
		return 0;
	return xfrm_rules::esn_seqhi(*x->replay_esn, ntohl(net_seq));
}
EXPORT_SYMBOL(xfrm_replay_seqhi);

namespace {

// After the transform authenticated the packet with the high word
// inferred then: a window that moved since makes that word stale.
int xfrm_replay_recheck_esn(struct xfrm_state *x, struct sk_buff *skb, u32 net_seq)
{
	if (ntohl(XFRM_SKB_CB(skb)->seq.input.hi) != xfrm_replay_seqhi(x, net_seq)) {
		x->stats.replay_window++;
		return -EINVAL;
	}
	return xfrm_replay_check_esn(x, skb, net_seq);
}

void xfrm_replay_advance_esn(struct xfrm_state *x, u32 net_seq)
{
	if (!x->replay_esn->replay_window)
		return;
	xfrm_rules::esn_advance(*x->replay_esn, ntohl(net_seq));
	report_update(x);
}

int xfrm_replay_overflow_esn(struct xfrm_state *x, struct sk_buff *skb)
{
	return overflow_common(
		x, skb, [x] { return xfrm_rules::next_oseq_esn(x->replay_esn->oseq, x->replay_esn->oseq_hi); });
}

constinit const struct xfrm_replay xfrm_replay_legacy = {
	.advance = xfrm_replay_advance,
	.check = xfrm_replay_check,
	.recheck = xfrm_replay_check,
	.notify = xfrm_replay_notify,
	.overflow = xfrm_replay_overflow,
};

constinit const struct xfrm_replay xfrm_replay_bmp = {
	.advance = xfrm_replay_advance_bmp,
	.check = xfrm_replay_check_bmp,
	.recheck = xfrm_replay_check_bmp,
	.notify = xfrm_replay_notify_esn,
	.overflow = xfrm_replay_overflow_bmp,
};

constinit const struct xfrm_replay xfrm_replay_esn = {
	.advance = xfrm_replay_advance_esn,
	.check = xfrm_replay_check_esn,
	.recheck = xfrm_replay_recheck_esn,
	.notify = xfrm_replay_notify_esn,
	.overflow = xfrm_replay_overflow_esn,
};

} // namespace

extern "C" {

bool xfrm_aevent_is_on(struct net *net)
{
	struct sock *nlsk = net_xfrm(net)->nlsk;
	return nlsk && netlink_has_listeners(nlsk, XFRMNLGRP_AEVENTS);
}
EXPORT_SYMBOL(xfrm_aevent_is_on);

int xfrm_init_replay(struct xfrm_state *x)
{
	const struct xfrm_replay_state_esn *replay_esn = x->replay_esn;
	if (!replay_esn) {
		x->repl = &xfrm_replay_legacy;
		return 0;
	}
	if (replay_esn->replay_window > replay_esn->bmp_len * 32)
		return -EINVAL;
	if (x->props.flags & XFRM_STATE_ESN) {
		if (replay_esn->replay_window == 0)
			return -EINVAL;
		x->repl = &xfrm_replay_esn;
	} else {
		x->repl = &xfrm_replay_bmp;
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_init_replay);

void xfrm_replay_timer_handler(unsigned long data)
{
	auto *x = reinterpret_cast<struct xfrm_state *>(data);
	SpinLockGuard guard(x->lock);
	if (x->km.state != XFRM_STATE_VALID)
		return;
	if (xfrm_aevent_is_on(x->xs_net))
		x->repl->notify(x, XFRM_AE_CE);
	else
		x->xflags |= XFRM_TIME_DEFER;
}

} // extern "C"
