// Test piece, not part of the design (see include/varno/xfrm_vtest.h):
// the receive handlers of the test transform types, as an ESP or AH
// implementation registers them: received packets of protocols 50 and 51
// go to the input loop of their family, and ICMP errors about them are
// taken without further action.
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <varno/export.h>
#include <varno/skbuff.h>
#include <varno/xfrm.h>
#include <varno/xfrm_vtest.h>

namespace {

int vtest_rcv_cb(struct sk_buff *, int) { return 0; }
int vtest4_err(struct sk_buff *, u32) { return 0; }
int vtest6_err(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, u32) { return 0; }

constexpr int vtest_priority = 0;

struct xfrm4_protocol vtest4_esp = {xfrm4_rcv, xfrm_input, vtest_rcv_cb, vtest4_err, nullptr, vtest_priority};
struct xfrm4_protocol vtest4_ah = {xfrm4_rcv, xfrm_input, vtest_rcv_cb, vtest4_err, nullptr, vtest_priority};
struct xfrm6_protocol vtest6_esp = {xfrm6_rcv, vtest_rcv_cb, vtest6_err, nullptr, vtest_priority};
struct xfrm6_protocol vtest6_ah = {xfrm6_rcv, vtest_rcv_cb, vtest6_err, nullptr, vtest_priority};

} // namespace

extern "C" {

void xfrm_vtest_protocols_unregister(void)
{
	xfrm4_protocol_deregister(&vtest4_esp, IPPROTO_ESP);
	xfrm4_protocol_deregister(&vtest4_ah, IPPROTO_AH);
	xfrm6_protocol_deregister(&vtest6_esp, IPPROTO_ESP);
	xfrm6_protocol_deregister(&vtest6_ah, IPPROTO_AH);
}
EXPORT_SYMBOL(xfrm_vtest_protocols_unregister);

int xfrm_vtest_protocols_register(void)
{
	int err = xfrm4_protocol_register(&vtest4_esp, IPPROTO_ESP);
	if (!err)
		err = xfrm4_protocol_register(&vtest4_ah, IPPROTO_AH);
	if (!err)
		err = xfrm6_protocol_register(&vtest6_esp, IPPROTO_ESP);
	if (!err)
		err = xfrm6_protocol_register(&vtest6_ah, IPPROTO_AH);
	if (err)
		xfrm_vtest_protocols_unregister();
	return err;
}
EXPORT_SYMBOL(xfrm_vtest_protocols_register);

} // extern "C"
