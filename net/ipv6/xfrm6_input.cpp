// The IPsec framework's input address check for a Mobile IPv6 home address
// option or type-2 routing header. No transform state exists, so none is
// ever found for one.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ipv6_proto.h>
#include <varno/xfrm.h>

extern "C" int xfrm6_input_addr(struct sk_buff *, const struct in6_addr *, const struct in6_addr *, u8)
{
	return -ENOENT;
}

// IPv6's part of removing a transform on input that mode code builds on.
extern "C" int xfrm6_extract_input(struct xfrm_state *, struct sk_buff *skb) { return xfrm6_extract_header(skb); }
EXPORT_SYMBOL(xfrm6_extract_input);
