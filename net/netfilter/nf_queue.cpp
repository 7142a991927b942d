// Handing packets to the one queue handler, and resuming them where their
// hook walk stopped when the handler gives them back.
//
// The handler slot is read under RCU on the packet path; unregistering
// waits for a grace period. A queued packet holds its hook's module and
// its devices until it is reinjected.
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/netdevice.h>
#include <varno/nf_queue.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>

#include "nf_internals.h"

namespace {

constinit const struct nf_queue_handler *queue_handler = nullptr;

} // namespace

extern "C" {

void nf_register_queue_handler(const struct nf_queue_handler *qh)
{
	WARN(rcu_dereference(queue_handler) != nullptr, "a second queue handler replaces the first\n");
	rcu_assign_pointer(queue_handler, qh);
}
EXPORT_SYMBOL(nf_register_queue_handler);

void nf_unregister_queue_handler(void)
{
	rcu_assign_pointer(queue_handler, static_cast<const struct nf_queue_handler *>(nullptr));
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_unregister_queue_handler);

// Packets of this system carry no bridge information, so the devices of
// the hook call are all there is to hold.
bool nf_queue_entry_get_refs(struct nf_queue_entry *entry)
{
	if (!try_module_get(entry->elem->owner))
		return false;
	if (entry->indev)
		dev_hold(entry->indev);
	if (entry->outdev)
		dev_hold(entry->outdev);
	return true;
}
EXPORT_SYMBOL(nf_queue_entry_get_refs);

void nf_queue_entry_release_refs(struct nf_queue_entry *entry)
{
	if (entry->indev)
		dev_put(entry->indev);
	if (entry->outdev)
		dev_put(entry->outdev);
	module_put(entry->elem->owner);
}
EXPORT_SYMBOL(nf_queue_entry_release_refs);

int nf_queue(struct sk_buff *skb, struct nf_hook_ops *elem, u8 pf, unsigned int hook, struct net_device *indev,
	     struct net_device *outdev, nf_okfn okfn, unsigned int queuenum)
{
	RcuReadGuard rcu;
	const struct nf_queue_handler *qh = rcu_dereference(queue_handler);
	if (!qh)
		return -ESRCH;
	const struct nf_afinfo *afinfo = rcu_dereference(nf_afinfo[pf]);
	if (!afinfo)
		return -ENOENT;
	const size_t size = sizeof(struct nf_queue_entry) + static_cast<size_t>(afinfo->route_key_size);
	auto *entry = static_cast<struct nf_queue_entry *>(kzalloc(size, GFP_ATOMIC));
	if (!entry)
		return -ENOMEM;
	entry->skb = skb;
	entry->elem = elem;
	entry->pf = pf;
	entry->hook = hook;
	entry->indev = indev;
	entry->outdev = outdev;
	entry->okfn = okfn;
	entry->size = static_cast<u16>(size);
	if (!nf_queue_entry_get_refs(entry)) {
		kfree(entry);
		return -ECANCELED;
	}
	// The packet outlives this reader section: its route needs a real
	// reference.
	skb_dst_force(skb);
	if (afinfo->saveroute)
		afinfo->saveroute(skb, entry);
	if (const int status = qh->outfn(entry, queuenum); status < 0) {
		nf_queue_entry_release_refs(entry);
		kfree(entry);
		return status;
	}
	return 0;
}

void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict)
{
	RcuReadGuard rcu;
	struct sk_buff *skb = entry->skb;
	struct nf_hook_ops *elem = entry->elem;
	struct list_head *head = &nf_hooks[entry->pf][entry->hook];
	nf_queue_entry_release_refs(entry);

	// Repeat: the walk goes on from the hook before, so the same hook
	// runs again.
	if (verdict == NF_REPEAT) {
		elem = container_of(elem->list.prev, struct nf_hook_ops, list);
		verdict = NF_ACCEPT;
	}
	if (verdict == NF_ACCEPT) {
		const struct nf_afinfo *afinfo = rcu_dereference(nf_afinfo[entry->pf]);
		if (!afinfo || (afinfo->reroute && afinfo->reroute(skb, entry) < 0))
			verdict = NF_DROP;
		else
			verdict = nf_iterate(head, skb, entry->hook, entry->indev, entry->outdev, &elem, entry->okfn,
					     NF_IP_PRI_FIRST);
	}
	for (;;) {
		const auto word = netfilter_rules::decode_verdict(verdict);
		switch (word.code) {
		case NF_ACCEPT:
		case NF_STOP: {
			BottomHalvesOff bh;
			entry->okfn(skb);
			break;
		}
		case NF_STOLEN:
			break;
		case NF_QUEUE: {
			const int err = nf_queue(skb, elem, entry->pf, entry->hook, entry->indev, entry->outdev,
						 entry->okfn, word.queue);
			if (netfilter_rules::queue_failure_goes_on(err, word)) {
				verdict = nf_iterate(head, skb, entry->hook, entry->indev, entry->outdev, &elem,
						     entry->okfn, NF_IP_PRI_FIRST);
				continue;
			}
			if (err < 0)
				kfree_skb(skb);
			break;
		}
		default:
			kfree_skb(skb);
			break;
		}
		break;
	}
	kfree(entry);
}
EXPORT_SYMBOL(nf_reinject);

} // extern "C"
