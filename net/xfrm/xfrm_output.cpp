// What output mode code builds on that does not depend on a family: the
// inner family's extraction of a packet about to be wrapped, and the
// report of a packet too big to its local sender.
#include <varno/byteorder.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/skbuff.h>
#include <varno/xfrm.h>

extern "C" {

int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_mode *inner = xfrm_ip2inner_mode(x, xfrm_af2proto(skb_dst(skb)->ops->family));
	if (!inner)
		return -EAFNOSUPPORT;
	return inner->afinfo->extract_output(x, skb);
}
EXPORT_SYMBOL(xfrm_inner_extract_output);

void xfrm_local_error(struct sk_buff *skb, int mtu)
{
	unsigned int family;
	if (skb->protocol == htons(0x0800))
		family = AF_INET;
	else if (skb->protocol == htons(0x86dd))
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
