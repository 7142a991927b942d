// The IPC limits under /proc/sys/kernel. Each handler works on a copy of
// its entry whose data is moved from the field of the initial namespace to
// the same field of the caller's namespace.
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/sysctl.h>

#include "util.h"

namespace {
int zero = 0;
int one = 1;
int int_max = 0x7fffffff;

int proc_ipc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table copy = ipc_table_for_current(table);
	return proc_dointvec(&copy, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table copy = ipc_table_for_current(table);
	return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}

int proc_ipc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			       loff_t *ppos)
{
	struct ctl_table copy = ipc_table_for_current(table);
	return proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
}

// While shm_rmid_forced is set, every access destroys the segments whose
// creator has gone and that nobody has attached.
int proc_ipc_dointvec_minmax_orphans(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				     loff_t *ppos)
{
	struct ipc_namespace *ns = current_ipc_ns();
	int err = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (ns->shm_rmid_forced)
		shm_destroy_orphaned(ns);
	return err;
}

// A write of msgmni that took the whole input turns automatic sizing off.
int proc_ipc_callback_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				      loff_t *ppos)
{
	size_t lenp_bef = *lenp;
	int rc = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (write && !rc && lenp_bef == *lenp)
		unregister_ipcns_notifier(current_ipc_ns());
	return rc;
}

int proc_ipcauto_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				 loff_t *ppos)
{
	struct ipc_namespace *ns = current_ipc_ns();
	int oldval = ns->auto_msgmni;
	int rc = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (write && !rc && oldval != ns->auto_msgmni) {
		if (ns->auto_msgmni) {
			recompute_msgmni(ns);
			cond_register_ipcns_notifier(ns);
		} else {
			unregister_ipcns_notifier(ns);
		}
	}
	return rc;
}

constexpr struct ctl_table entry(const char *name, void *data, int maxlen, proc_handler_fn *handler,
				 int *min = nullptr, int *max = nullptr)
{
	return {name, data, maxlen, 0644, nullptr, handler, nullptr, min, max};
}

struct ctl_table ipc_kern_table[] = {
	entry("shmmax", &init_ipc_ns.shm_ctlmax, sizeof(init_ipc_ns.shm_ctlmax), proc_ipc_doulongvec_minmax),
	entry("shmall", &init_ipc_ns.shm_ctlall, sizeof(init_ipc_ns.shm_ctlall), proc_ipc_doulongvec_minmax),
	entry("shmmni", &init_ipc_ns.shm_ctlmni, sizeof(init_ipc_ns.shm_ctlmni), proc_ipc_dointvec),
	entry("shm_rmid_forced", &init_ipc_ns.shm_rmid_forced, sizeof(init_ipc_ns.shm_rmid_forced),
	      proc_ipc_dointvec_minmax_orphans, &zero, &one),
	entry("msgmax", &init_ipc_ns.msg_ctlmax, sizeof(init_ipc_ns.msg_ctlmax), proc_ipc_dointvec_minmax, &zero,
	      &int_max),
	entry("msgmni", &init_ipc_ns.msg_ctlmni, sizeof(init_ipc_ns.msg_ctlmni), proc_ipc_callback_dointvec_minmax,
	      &zero, &int_max),
	entry("msgmnb", &init_ipc_ns.msg_ctlmnb, sizeof(init_ipc_ns.msg_ctlmnb), proc_ipc_dointvec_minmax, &zero,
	      &int_max),
	entry("sem", &init_ipc_ns.sem_ctls, sizeof(init_ipc_ns.sem_ctls), proc_ipc_dointvec),
	entry("auto_msgmni", &init_ipc_ns.auto_msgmni, sizeof(init_ipc_ns.auto_msgmni), proc_ipcauto_dointvec_minmax,
	      &zero, &one),
	entry("sem_next_id", &init_ipc_ns.ids[IPC_SEM_IDS].next_id, sizeof(int), proc_ipc_dointvec_minmax, &zero,
	      &int_max),
	entry("msg_next_id", &init_ipc_ns.ids[IPC_MSG_IDS].next_id, sizeof(int), proc_ipc_dointvec_minmax, &zero,
	      &int_max),
	entry("shm_next_id", &init_ipc_ns.ids[IPC_SHM_IDS].next_id, sizeof(int), proc_ipc_dointvec_minmax, &zero,
	      &int_max),
	{},
};

} // namespace

// Registered at device level right behind ipc_init (see util.cpp), so the
// limits it shows are set before the files appear.
int __init ipc_sysctl_init(void)
{
	register_sysctl("kernel", ipc_kern_table);
	return 0;
}
