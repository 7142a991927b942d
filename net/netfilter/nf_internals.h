// Entry points the packet-filter files share among themselves.
#pragma once

#include <varno/netfilter.h>

extern "C" {
// Walks the hooks after *elemp (the list head: from the start) of priority
// at least hook_thresh, leaving *elemp at the hook whose verdict is
// returned; NF_ACCEPT when all accepted. Must not sleep between calls: it
// may go on from a hook being removed.
unsigned int nf_iterate(struct list_head *head, struct sk_buff *skb, unsigned int hook,
			const struct net_device *indev, const struct net_device *outdev, struct nf_hook_ops **elemp,
			nf_okfn okfn, int hook_thresh);

// Hands the packet to the queue handler: 0 when it took the packet, else
// a negative error and the packet is still the caller's.
int nf_queue(struct sk_buff *skb, struct nf_hook_ops *elem, u8 pf, unsigned int hook, struct net_device *indev,
	     struct net_device *outdev, nf_okfn okfn, unsigned int queuenum);

int netfilter_log_init(void);
}
