// IPC namespaces: creation with the default limits and a mqueue mount of
// their own, sharing, entering with setns, and the teardown of every
// object when the last reference goes.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ipc.h>
#include <varno/ipc_namespace.h>
#include <varno/nsproxy.h>
#include <varno/proc_ns.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>

#include "util.h"

namespace {

struct ipc_namespace *create_ipc_ns(struct user_namespace *user_ns)
{
	auto *ns = static_cast<struct ipc_namespace *>(kzalloc(sizeof(struct ipc_namespace), GFP_KERNEL));
	if (!ns)
		return ERR_PTR<struct ipc_namespace>(-ENOMEM);
	if (int err = proc_alloc_inum(&ns->proc_inum)) {
		kfree(ns);
		return ERR_PTR<struct ipc_namespace>(err);
	}
	atomic_set(&ns->count, 1);
	if (int err = mq_init_ns(ns)) {
		proc_free_inum(ns->proc_inum);
		kfree(ns);
		return ERR_PTR<struct ipc_namespace>(err);
	}
	atomic_inc(&nr_ipc_ns);
	for (auto &ids : ns->ids)
		ipc_init_ids(&ids);
	sem_init_ns(ns);
	// The message-queue count is shared out among the namespaces: this
	// one's share is computed now that it is counted.
	msg_init_ns(ns);
	shm_init_ns(ns);
	// The others' shares shrink; then this one joins the chain.
	ipcns_notify(IPCNS_CREATED);
	register_ipcns_notifier(ns);
	ns->user_ns = get_user_ns(user_ns);
	return ns;
}

void free_ipc_ns(struct ipc_namespace *ns)
{
	// Off the chain first, so that no callback runs on it from here on.
	unregister_ipcns_notifier(ns);
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);
	atomic_dec(&nr_ipc_ns);
	// The others' shares grow back.
	ipcns_notify(IPCNS_REMOVED);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->proc_inum);
	kfree(ns);
}

void *ipcns_get(struct task_struct *task)
{
	RcuReadGuard guard;
	struct nsproxy *nsproxy = rcu_dereference(task->nsproxy);
	return nsproxy ? get_ipc_ns(nsproxy->ipc_ns) : nullptr;
}

void ipcns_put(void *ns) { put_ipc_ns(static_cast<struct ipc_namespace *>(ns)); }

int ipcns_install(struct nsproxy *nsproxy, void *new_ns)
{
	auto *ns = static_cast<struct ipc_namespace *>(new_ns);
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	// Undo records belong to the namespace being left.
	exit_sem(current);
	put_ipc_ns(nsproxy->ipc_ns);
	nsproxy->ipc_ns = get_ipc_ns(ns);
	return 0;
}

unsigned int ipcns_inum(void *ns) { return static_cast<struct ipc_namespace *>(ns)->proc_inum; }

} // namespace

extern "C" struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns,
					   struct ipc_namespace *ns)
{
	if (!(flags & CLONE_NEWIPC))
		return get_ipc_ns(ns);
	return create_ipc_ns(user_ns);
}

extern "C" void put_ipc_ns(struct ipc_namespace *ns)
{
	if (!mq_put_ns_ref_last(ns))
		return;
	// The initial namespace holds a reference of its own for ever.
	BUG_ON(ns == &init_ipc_ns);
	mq_put_mnt(ns);
	free_ipc_ns(ns);
}

extern "C" const struct proc_ns_operations ipcns_operations = {
	.name = "ipc",
	.type = static_cast<int>(CLONE_NEWIPC),
	.get = ipcns_get,
	.put = ipcns_put,
	.install = ipcns_install,
	.inum = ipcns_inum,
};
