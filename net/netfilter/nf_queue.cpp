// Handing packets to a queue handler. No queue handler can be registered
// yet, so every queue verdict finds none.
#include <varno/errno.h>

#include "nf_internals.h"

extern "C" int nf_queue(struct sk_buff *, struct nf_hook_ops *, u8, unsigned int, struct net_device *,
			struct net_device *, nf_okfn, unsigned int)
{
	return -ESRCH;
}
