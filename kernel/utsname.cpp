// UTS namespaces: their copies, the calling task's names and the
// namespace-file operations.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/nsproxy.h>
#include <varno/proc_ns.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/utsname.h>

namespace {
constexpr unsigned long CLONE_NEWUTS = 0x04000000UL;
} // namespace

extern "C" {
DECLARE_RWSEM(uts_sem);
}

// The calling task's namespace. A task past its namespace release (at
// exit) still has the initial names to report.
extern "C" struct uts_namespace *current_uts_ns(void)
{
	struct nsproxy *nsproxy = current->nsproxy;
	return nsproxy ? nsproxy->uts_ns : &init_uts_ns;
}

extern "C" struct new_utsname *utsname(void)
{
	return &current_uts_ns()->name;
}

extern "C" struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
					      struct uts_namespace *old_ns)
{
	get_uts_ns(old_ns);
	if (!(flags & CLONE_NEWUTS))
		return old_ns;

	auto *ns = static_cast<struct uts_namespace *>(kmalloc(sizeof(struct uts_namespace), GFP_KERNEL));
	struct uts_namespace *result;
	if (!ns) {
		result = ERR_PTR<struct uts_namespace>(-ENOMEM);
	} else if (int err = proc_alloc_inum(&ns->proc_inum)) {
		kfree(ns);
		result = ERR_PTR<struct uts_namespace>(err);
	} else {
		kref_init(&ns->kref);
		down_read(&uts_sem);
		memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
		up_read(&uts_sem);
		ns->user_ns = get_user_ns(user_ns);
		result = ns;
	}
	put_uts_ns(old_ns);
	return result;
}

extern "C" void free_uts_ns(struct kref *kref)
{
	struct uts_namespace *ns = container_of(kref, struct uts_namespace, kref);
	BUG_ON(ns == &init_uts_ns);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->proc_inum);
	kfree(ns);
}

// The sysctl files of the names come with the sysctl tree; until then no
// one can poll them.
extern "C" void uts_proc_notify(enum uts_proc)
{
}

static void *utsns_get(struct task_struct *task)
{
	RcuReadGuard guard;
	struct nsproxy *nsproxy = rcu_dereference(task->nsproxy);
	if (!nsproxy)
		return nullptr;
	struct uts_namespace *ns = nsproxy->uts_ns;
	get_uts_ns(ns);
	return ns;
}

static void utsns_put(void *ns)
{
	put_uts_ns(static_cast<struct uts_namespace *>(ns));
}

static int utsns_install(struct nsproxy *nsproxy, void *new_ns)
{
	auto *ns = static_cast<struct uts_namespace *>(new_ns);
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	get_uts_ns(ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = ns;
	return 0;
}

static unsigned int utsns_inum(void *ns)
{
	return static_cast<struct uts_namespace *>(ns)->proc_inum;
}

extern "C" const struct proc_ns_operations utsns_operations = {
	.name = "uts",
	.type = static_cast<int>(CLONE_NEWUTS),
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
	.inum = utsns_inum,
};
