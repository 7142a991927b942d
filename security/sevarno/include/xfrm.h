// SEVarno's IPsec labels beyond the hook table: the count of labelled
// contexts, a packet's label from the associations it passed through, and
// the association checks of the compatible network controls.
#pragma once

#include <varno/atomic.h>
#include <varno/types.h>

struct sk_buff;
struct common_audit_data;

extern "C" {

// SEVarno contexts currently allocated; peer labels are in use while it is
// above zero.
extern atomic_t sevarno_xfrm_refcount;

// The packet's inbound label without the consistency check, or when it has
// none its outbound one; 0 when neither.
int sevarno_xfrm_skb_sid(struct sk_buff *skb, u32 *sid);

// `association` "recvfrom" from sk_sid to the first SEVarno label of the
// packet's path, or to "unlabeled" without one.
int sevarno_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad);

// `association` "sendto" from sk_sid to "unlabeled" for a packet that no
// labelled association of its route will transform; IPsec packets pass.
int sevarno_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto);

} // extern "C"
