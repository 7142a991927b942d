// IPv4's part of removing a transform on input that mode code builds on.
#include <varno/export.h>
#include <varno/xfrm.h>

extern "C" int xfrm4_extract_input(struct xfrm_state *, struct sk_buff *skb) { return xfrm4_extract_header(skb); }
EXPORT_SYMBOL(xfrm4_extract_input);
