// The IPC namespaces' notifier chain: every namespace whose message-queue
// count is sized automatically is on it and recomputes its share when
// memory comes or goes or a namespace is made or freed.
#include <varno/ipc_namespace.h>
#include <varno/kernel.h>
#include <varno/notifier.h>

#include "util.h"

namespace {

// Registration takes the chain's semaphore for writing, a call for
// reading: a namespace leaves the chain before it is freed, so a running
// callback never sees a freed one.
BLOCKING_NOTIFIER_HEAD(ipcns_chain);

int ipcns_callback(struct notifier_block *self, unsigned long action, void *)
{
	struct ipc_namespace *ns = container_of(self, struct ipc_namespace, ipcns_nb);
	switch (action) {
	case IPCNS_MEMCHANGED:
	case IPCNS_CREATED:
	case IPCNS_REMOVED:
		recompute_msgmni(ns);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

// The entry's callback and priority; its link belongs to the chain.
void ipcns_prepare_entry(struct ipc_namespace *ns)
{
	ns->ipcns_nb.notifier_call = ipcns_callback;
	ns->ipcns_nb.priority = 0;
}

} // namespace

int register_ipcns_notifier(struct ipc_namespace *ns)
{
	ns->ipcns_nb = {};
	ipcns_prepare_entry(ns);
	int rc = blocking_notifier_chain_register(&ipcns_chain, &ns->ipcns_nb);
	if (!rc)
		ns->auto_msgmni = 1;
	return rc;
}

int cond_register_ipcns_notifier(struct ipc_namespace *ns)
{
	// The entry may be on the chain already: clearing it would cut the
	// chain after it, so only its callback and priority are set.
	ipcns_prepare_entry(ns);
	int rc = blocking_notifier_chain_cond_register(&ipcns_chain, &ns->ipcns_nb);
	if (!rc)
		ns->auto_msgmni = 1;
	return rc;
}

void unregister_ipcns_notifier(struct ipc_namespace *ns)
{
	blocking_notifier_chain_unregister(&ipcns_chain, &ns->ipcns_nb);
	ns->auto_msgmni = 0;
}

int ipcns_notify(unsigned long event)
{
	return blocking_notifier_call_chain(&ipcns_chain, event, nullptr);
}
