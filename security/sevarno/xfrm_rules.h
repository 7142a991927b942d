// SEVarno's IPsec label arithmetic on plain values: which contexts are
// SEVarno's, what a context from user space must look like, and how the
// labels of the associations a packet passed through combine.
#pragma once

#include <uapi/varno/ip.h>
#include <uapi/varno/xfrm.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace xfrm_rules {

// The domain of interpretation and algorithm of a SEVarno context.
inline constexpr u8 XFRM_SC_DOI_LSM = 1;
inline constexpr u8 XFRM_SC_ALG_SEVARNO = 1;

// Context strings from user space are shorter than a page.
inline constexpr u32 CONTEXT_STRING_LIMIT = 4096;

// A context is SEVarno's ("authorizable") when both its domain and its
// algorithm say so.
constexpr bool ctx_is_sevarno(u8 ctx_doi, u8 ctx_alg)
{
	return ctx_doi == XFRM_SC_DOI_LSM && ctx_alg == XFRM_SC_ALG_SEVARNO;
}

// The header check of a context given by user space: -EINVAL for a
// foreign one, -ENOMEM for a string of a page or more, -EINVAL when the
// attribute's total length does not cover the string it announces, else 0.
constexpr int check_user_ctx(const struct xfrm_user_sec_ctx &uctx)
{
	if (!ctx_is_sevarno(uctx.ctx_doi, uctx.ctx_alg))
		return -EINVAL;
	if (uctx.ctx_len >= CONTEXT_STRING_LIMIT)
		return -ENOMEM;
	if (uctx.len < sizeof(struct xfrm_user_sec_ctx) + uctx.ctx_len)
		return -EINVAL;
	return 0;
}

// The inbound label folded over the SEVarno contexts of a packet's path,
// visited from the last association to the first. Without the consistency
// check the first label found wins; with it every further label must be
// the same, else the result is 0 with -EINVAL.
struct ingress_fold {
	bool ckall;
	u32 sid = 0;
	int error = 0;
	bool done = false;

	// Takes the next label; false when the walk may stop.
	constexpr bool take(u32 ctx_sid)
	{
		if (done)
			return false;
		if (sid == 0) {
			sid = ctx_sid;
			if (!ckall)
				done = true;
			return !done;
		}
		if (ctx_sid != sid) {
			sid = 0;
			error = -EINVAL;
			done = true;
			return false;
		}
		return true;
	}
};

// IPsec protocols whose packets were checked before they were transformed
// and pass the compatible send check: ESP, AH and IP compression.
constexpr bool is_ipsec_protocol(u8 proto)
{
	return proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP;
}

} // namespace xfrm_rules
