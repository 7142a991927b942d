// IPsec policies and the outbound lookup through them. No policy can be
// configured in this system yet and no family has registered its policy
// routines, so every flow leaves untransformed on the route it was given.
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/xfrm.h>

extern "C" {

struct dst_entry *xfrm_lookup(struct net *, struct dst_entry *dst_orig, const struct flowi *, struct sock *,
			      int flags)
{
	// A flow without policy: its route, except that an ICMP error must
	// have a policy that lets it through.
	if (flags & XFRM_LOOKUP_ICMP) {
		if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
			dst_release(dst_orig);
		return ERR_PTR<struct dst_entry>(-ENOENT);
	}
	return dst_orig;
}
EXPORT_SYMBOL(xfrm_lookup);

int __xfrm_decode_session(struct sk_buff *, struct flowi *, unsigned int, int)
{
	// The families' flow decoders come with their policy routines.
	return -EAFNOSUPPORT;
}
EXPORT_SYMBOL(__xfrm_decode_session);

} // extern "C"
