// SEVarno's IPsec labels: security contexts of IPsec policies and
// associations, who may set and remove them, which labelled policies and
// associations a flow may use, and the peer label a packet gets from the
// associations that took it in. Called by the transform framework under
// its own locks, in process or softirq context.
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/xfrm.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/xfrm.h"
#include "xfrm_rules.h"

static_assert(ASSOCIATION__SENDTO == 0x1 && ASSOCIATION__RECVFROM == 0x2 && ASSOCIATION__SETCONTEXT == 0x4 &&
	      ASSOCIATION__POLMATCH == 0x8);

// The context record is shared with the transform framework: an 8-byte
// header, then the string.
static_assert(sizeof(struct xfrm_sec_ctx) == 8 && __builtin_offsetof(struct xfrm_sec_ctx, ctx_alg) == 1 &&
	      __builtin_offsetof(struct xfrm_sec_ctx, ctx_len) == 2 &&
	      __builtin_offsetof(struct xfrm_sec_ctx, ctx_sid) == 4 &&
	      __builtin_offsetof(struct xfrm_sec_ctx, ctx_str) == 8);

atomic_t sevarno_xfrm_refcount = ATOMIC_INIT(0);

namespace {

bool ctx_is_sevarno(const struct xfrm_sec_ctx *ctx)
{
	return ctx && xfrm_rules::ctx_is_sevarno(ctx->ctx_doi, ctx->ctx_alg);
}

// A context from user space: checked, copied with a terminating NUL,
// mapped to a SID and allowed to the current task, then counted.
int sevarno_xfrm_alloc_user(struct xfrm_sec_ctx **ctxp, const struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
	if (!ctxp || !uctx)
		return -EINVAL;
	if (const int err = xfrm_rules::check_user_ctx(*uctx))
		return err;
	const u16 str_len = uctx->ctx_len;
	auto *ctx = static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(struct xfrm_sec_ctx) + str_len + 1, gfp));
	if (!ctx)
		return -ENOMEM;
	ctx->ctx_doi = xfrm_rules::XFRM_SC_DOI_LSM;
	ctx->ctx_alg = xfrm_rules::XFRM_SC_ALG_SEVARNO;
	ctx->ctx_len = str_len;
	memcpy(ctx->ctx_str, reinterpret_cast<const char *>(uctx + 1), str_len);
	ctx->ctx_str[str_len] = '\0';
	int err = security_context_to_sid(ctx->ctx_str, str_len, &ctx->ctx_sid, gfp);
	if (!err)
		err = avc_has_perm(current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT, nullptr);
	if (err) {
		kfree(ctx);
		return err;
	}
	*ctxp = ctx;
	atomic_inc(&sevarno_xfrm_refcount);
	return 0;
}

void sevarno_xfrm_free(struct xfrm_sec_ctx *ctx)
{
	if (!ctx)
		return;
	atomic_dec(&sevarno_xfrm_refcount);
	kfree(ctx);
}

int sevarno_xfrm_delete(const struct xfrm_sec_ctx *ctx)
{
	if (!ctx)
		return 0;
	return avc_has_perm(current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT, nullptr);
}

// The label of the associations that took the packet in, from the last to
// the first; with ckall every SEVarno label on the way must agree.
int sevarno_xfrm_skb_sid_ingress(const struct sk_buff *skb, u32 *sid, int ckall)
{
	xfrm_rules::ingress_fold fold{ckall != 0};
	if (const struct sec_path *sp = skb->sp) {
		for (int i = sp->len - 1; i >= 0; i--) {
			const struct xfrm_sec_ctx *ctx = sp->xvec[i]->security;
			if (ctx_is_sevarno(ctx) && !fold.take(ctx->ctx_sid))
				break;
		}
	}
	*sid = fold.sid;
	return fold.error;
}

// The label of the association on the packet's route, if any.
u32 sevarno_xfrm_skb_sid_egress(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	if (dst && dst->xfrm && ctx_is_sevarno(dst->xfrm->security))
		return dst->xfrm->security->ctx_sid;
	return SECSID_NULL;
}

} // namespace

extern "C" int sevarno_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp)
{
	return sevarno_xfrm_alloc_user(ctxp, sec_ctx, gfp);
}

extern "C" int sevarno_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx)
{
	return sevarno_xfrm_alloc_user(&x->security, sec_ctx, GFP_KERNEL);
}

extern "C" int sevarno_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid)
{
	// An association negotiated for an unlabelled policy stays unlabelled.
	if (!polsec)
		return 0;
	if (secid == SECSID_NULL)
		return -EINVAL;
	char *ctx_str;
	u32 str_len;
	if (const int err = security_sid_to_context(secid, &ctx_str, &str_len))
		return err;
	auto *ctx = static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(struct xfrm_sec_ctx) + str_len, GFP_ATOMIC));
	if (!ctx) {
		kfree(ctx_str);
		return -ENOMEM;
	}
	ctx->ctx_doi = xfrm_rules::XFRM_SC_DOI_LSM;
	ctx->ctx_alg = xfrm_rules::XFRM_SC_ALG_SEVARNO;
	ctx->ctx_sid = secid;
	ctx->ctx_len = static_cast<u16>(str_len);
	memcpy(ctx->ctx_str, ctx_str, str_len);
	x->security = ctx;
	atomic_inc(&sevarno_xfrm_refcount);
	kfree(ctx_str);
	return 0;
}

extern "C" int sevarno_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp)
{
	if (!old_ctx)
		return 0;
	auto *new_ctx = static_cast<struct xfrm_sec_ctx *>(
		kmemdup(old_ctx, sizeof(struct xfrm_sec_ctx) + old_ctx->ctx_len, GFP_ATOMIC));
	if (!new_ctx)
		return -ENOMEM;
	atomic_inc(&sevarno_xfrm_refcount);
	*new_ctxp = new_ctx;
	return 0;
}

extern "C" void sevarno_xfrm_policy_free(struct xfrm_sec_ctx *ctx) { sevarno_xfrm_free(ctx); }

extern "C" void sevarno_xfrm_state_free(struct xfrm_state *x) { sevarno_xfrm_free(x->security); }

extern "C" int sevarno_xfrm_policy_delete(struct xfrm_sec_ctx *ctx) { return sevarno_xfrm_delete(ctx); }

extern "C" int sevarno_xfrm_state_delete(struct xfrm_state *x) { return sevarno_xfrm_delete(x->security); }

extern "C" int sevarno_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8)
{
	// An unlabelled policy serves every flow.
	if (!ctx)
		return 0;
	if (!ctx_is_sevarno(ctx))
		return -EINVAL;
	const int err = avc_has_perm(fl_secid, ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__POLMATCH, nullptr);
	// A flow that may not use the policy passes it over.
	return err == -EACCES ? -ESRCH : err;
}

extern "C" int sevarno_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl)
{
	if (!xp->security)
		return x->security ? 0 : 1;
	if (!x->security || !ctx_is_sevarno(x->security))
		return 0;
	const u32 state_sid = x->security->ctx_sid;
	const u32 flow_sid = fl->u.__fl_common.flowic_secid;
	if (flow_sid != state_sid)
		return 0;
	return avc_has_perm(flow_sid, state_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, nullptr) ? 0 : 1;
}

extern "C" int sevarno_xfrm_decode_session(struct sk_buff *skb, u32 *secid, int ckall)
{
	if (!skb) {
		*secid = SECSID_NULL;
		return 0;
	}
	return sevarno_xfrm_skb_sid_ingress(skb, secid, ckall);
}

extern "C" int sevarno_xfrm_skb_sid(struct sk_buff *skb, u32 *sid)
{
	if (!skb) {
		*sid = SECSID_NULL;
		return 0;
	}
	const int err = sevarno_xfrm_skb_sid_ingress(skb, sid, 0);
	if (err == 0 && *sid == SECSID_NULL)
		*sid = sevarno_xfrm_skb_sid_egress(skb);
	return err;
}

extern "C" int sevarno_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad)
{
	u32 peer_sid = SECINITSID_UNLABELED;
	if (const struct sec_path *sp = skb->sp) {
		for (int i = 0; i < sp->len; i++) {
			const struct xfrm_sec_ctx *ctx = sp->xvec[i]->security;
			if (ctx_is_sevarno(ctx)) {
				peer_sid = ctx->ctx_sid;
				break;
			}
		}
	}
	// Made without any association too, so that unlabelled traffic is
	// subject to the policy.
	return avc_has_perm(sk_sid, peer_sid, SECCLASS_ASSOCIATION, ASSOCIATION__RECVFROM, ad);
}

extern "C" int sevarno_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto)
{
	// IPsec packets were checked before they were transformed.
	if (xfrm_rules::is_ipsec_protocol(proto))
		return 0;
	for (const struct dst_entry *dst = skb_dst(skb); dst; dst = dst->child) {
		if (dst->xfrm && ctx_is_sevarno(dst->xfrm->security))
			return 0;
	}
	return avc_has_perm(sk_sid, SECINITSID_UNLABELED, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, ad);
}
