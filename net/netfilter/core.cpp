// The packet-filter hook core: per family and hook point a list of hooks
// sorted by priority, run by the stacks through nf_hook_slow, and the
// registry of the families' helper routines.
//
// Lists change under nf_hook_mutex with RCU-safe links; packet paths walk
// them as RCU readers and take no lock. A hook is unlinked before
// synchronize_net, so no CPU still runs it when nf_unregister_hook
// returns. The point's key goes on once per hook, outside the mutex.
#include <varno/export.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>

#include "nf_internals.h"

extern "C" {
constinit struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
EXPORT_SYMBOL(nf_hooks);
constinit struct static_key nf_hooks_needed[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
EXPORT_SYMBOL(nf_hooks_needed);
constinit const struct nf_afinfo *nf_afinfo[NFPROTO_NUMPROTO];
EXPORT_SYMBOL(nf_afinfo);

using ct_attach_fn = void (*)(struct sk_buff *, const struct sk_buff *);
using ct_destroy_fn = void (*)(struct nf_conntrack *);
using decode_session_fn = void (*)(struct sk_buff *, struct flowi *);
constinit ct_attach_fn ip_ct_attach = nullptr;
EXPORT_SYMBOL(ip_ct_attach);
constinit ct_destroy_fn nf_ct_destroy = nullptr;
EXPORT_SYMBOL(nf_ct_destroy);
constinit const struct nfq_ct_hook *nfq_ct_hook = nullptr;
EXPORT_SYMBOL(nfq_ct_hook);
constinit const struct nfq_ct_hook *nfq_ct_nat_hook = nullptr;
EXPORT_SYMBOL(nfq_ct_nat_hook);
constinit decode_session_fn nf_nat_decode_session_hook = nullptr;
EXPORT_SYMBOL(nf_nat_decode_session_hook);
constinit const struct nf_ipv6_ops *nf_ipv6_ops = nullptr;
EXPORT_SYMBOL(nf_ipv6_ops);
}

// The verdict words as hooks build them and the hook core reads them.
static_assert(NF_DROP_GETERR(NF_DROP) == -EPERM);
static_assert(NF_DROP_GETERR(nf_drop_verdict(-22)) == -22);
static_assert((nf_queue_verdict(7) & NF_VERDICT_MASK) == NF_QUEUE);
static_assert(nf_queue_verdict(7) >> NF_VERDICT_QBITS == 7);

namespace {

DEFINE_MUTEX(nf_hook_mutex); // the hook lists' writers
DEFINE_MUTEX(afinfo_mutex);  // nf_afinfo's writers

} // namespace

extern "C" {

int nf_register_afinfo(const struct nf_afinfo *afinfo)
{
	InterruptibleMutexGuard guard(afinfo_mutex);
	if (const int err = guard.error())
		return err;
	rcu_assign_pointer(nf_afinfo[afinfo->family], afinfo);
	return 0;
}
EXPORT_SYMBOL(nf_register_afinfo);

void nf_unregister_afinfo(const struct nf_afinfo *afinfo)
{
	{
		MutexGuard guard(afinfo_mutex);
		rcu_assign_pointer(nf_afinfo[afinfo->family], static_cast<const struct nf_afinfo *>(nullptr));
	}
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_unregister_afinfo);

int nf_register_hook(struct nf_hook_ops *reg)
{
	{
		InterruptibleMutexGuard guard(nf_hook_mutex);
		if (const int err = guard.error())
			return err;
		// Before the first of higher priority: equal ones keep their
		// registration order.
		struct list_head *head = &nf_hooks[reg->pf][reg->hooknum];
		struct list_head *pos = head->next;
		while (pos != head && container_of(pos, struct nf_hook_ops, list)->priority <= reg->priority)
			pos = pos->next;
		list_add_rcu(&reg->list, pos->prev);
	}
	static_key_slow_inc(&nf_hooks_needed[reg->pf][reg->hooknum]);
	return 0;
}
EXPORT_SYMBOL(nf_register_hook);

void nf_unregister_hook(struct nf_hook_ops *reg)
{
	{
		MutexGuard guard(nf_hook_mutex);
		list_del_rcu(&reg->list);
	}
	static_key_slow_dec(&nf_hooks_needed[reg->pf][reg->hooknum]);
	synchronize_net();
}
EXPORT_SYMBOL(nf_unregister_hook);

int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		if (const int err = nf_register_hook(&reg[i])) {
			while (i-- > 0)
				nf_unregister_hook(&reg[i]);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(nf_register_hooks);

void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	while (n-- > 0)
		nf_unregister_hook(&reg[n]);
}
EXPORT_SYMBOL(nf_unregister_hooks);

unsigned int nf_iterate(struct list_head *head, struct sk_buff *skb, unsigned int, const struct net_device *indev,
			const struct net_device *outdev, struct nf_hook_ops **elemp, nf_okfn okfn, int hook_thresh)
{
	// *elemp may be the list head itself, seen as a hook record: only its
	// link is read.
	struct list_head *pos = rcu_dereference((*elemp)->list.next);
	for (; pos != head; pos = rcu_dereference(pos->next)) {
		struct nf_hook_ops *elem = container_of(pos, struct nf_hook_ops, list);
		*elemp = elem;
		if (hook_thresh > elem->priority)
			continue;
		for (;;) {
			const unsigned int verdict = elem->hook(elem, skb, indev, outdev, okfn);
			if (verdict == NF_REPEAT)
				continue;
			if (verdict != NF_ACCEPT)
				return verdict;
			break;
		}
	}
	return NF_ACCEPT;
}

int nf_hook_slow(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
		 struct net_device *outdev, nf_okfn okfn, int hook_thresh)
{
	RcuReadGuard rcu;
	struct list_head *head = &nf_hooks[pf][hook];
	struct nf_hook_ops *elem = container_of(head, struct nf_hook_ops, list);
	for (;;) {
		const unsigned int verdict = nf_iterate(head, skb, hook, indev, outdev, &elem, okfn, hook_thresh);
		if (verdict == NF_ACCEPT || verdict == NF_STOP)
			return 1;
		const auto word = netfilter_rules::decode_verdict(verdict);
		switch (word.code) {
		case NF_DROP:
			kfree_skb(skb);
			return word.drop_error;
		case NF_QUEUE: {
			const int err = nf_queue(skb, elem, pf, hook, indev, outdev, okfn, word.queue);
			if (err >= 0)
				return 0;
			// The hook's module is going away, or nobody serves the
			// queue and the hook asked to go on: on with the next hook.
			if (netfilter_rules::queue_failure_goes_on(err, word))
				continue;
			kfree_skb(skb);
			return 0;
		}
		default:
			// Stolen, or a word nobody defined: the packet is not ours.
			return 0;
		}
	}
}
EXPORT_SYMBOL(nf_hook_slow);

int skb_make_writable(struct sk_buff *skb, unsigned int writable_len)
{
	if (writable_len > skb->len)
		return 0;
	if (!skb_cloned(skb)) {
		if (writable_len <= skb_headlen(skb))
			return 1;
	} else if (!skb_header_cloned(skb) && skb_headroom(skb) + writable_len <= skb->hdr_len) {
		// Only the payload is shared, and the bytes asked for lie in
		// the private header.
		return 1;
	}
	// A pull of 0 bytes still gives a cloned buffer a private head.
	const int pull = writable_len <= skb_headlen(skb) ? 0 : static_cast<int>(writable_len - skb_headlen(skb));
	return __pskb_pull_tail(skb, pull) != nullptr;
}
EXPORT_SYMBOL(skb_make_writable);

void nf_conntrack_destroy(struct nf_conntrack *nfct)
{
	// A tracking reference exists only once a tracker installed the hook.
	void (*destroy)(struct nf_conntrack *) = rcu_dereference(nf_ct_destroy);
	BUG_ON(!destroy);
	destroy(nfct);
}
EXPORT_SYMBOL(nf_conntrack_destroy);

} // extern "C"

namespace {

int netfilter_net_init(struct net *net)
{
	net->nf.proc_netfilter = proc_mkdir_data("netfilter", 0, net->proc_net, net);
	if (!net->nf.proc_netfilter) {
		if (net != &init_net)
			pr_err("cannot create netfilter proc entry\n");
		return -ENOMEM;
	}
	return 0;
}

void netfilter_net_exit(struct net *net) { remove_proc_entry("netfilter", net->proc_net); }

constinit struct pernet_operations netfilter_net_ops = pernet_ops(netfilter_net_init, netfilter_net_exit);

} // namespace

extern "C" int netfilter_init(void)
{
	for (auto &family : nf_hooks)
		for (auto &head : family)
			INIT_LIST_HEAD(&head);
	if (const int err = register_pernet_subsys(&netfilter_net_ops))
		return err;
	if (const int err = netfilter_log_init()) {
		unregister_pernet_subsys(&netfilter_net_ops);
		return err;
	}
	return 0;
}
