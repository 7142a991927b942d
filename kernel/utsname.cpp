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
#include <varno/sysctl.h>
#include <varno/init.h>
#include <varno/utsname.h>
#include <uapi/varno/sched.h>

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

// ------------------------------------------------------------ sysctl files

// The names as kernel.ostype, osrelease, version, hostname and
// domainname, each read from the reader's own UTS namespace.
static void *get_uts(struct ctl_table *table, int write)
{
	char *which = static_cast<char *>(table->data);
	struct uts_namespace *uts_ns = current->nsproxy->uts_ns;
	which = (which - reinterpret_cast<char *>(&init_uts_ns)) + reinterpret_cast<char *>(uts_ns);
	if (!write)
		down_read(&uts_sem);
	else
		down_write(&uts_sem);
	return which;
}

static void put_uts(int write)
{
	if (!write)
		up_read(&uts_sem);
	else
		up_write(&uts_sem);
}

static int proc_do_uts_string(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table uts_table = *table;
	uts_table.data = get_uts(table, write);
	int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	put_uts(write);
	if (write)
		proc_sys_poll_notify(table->poll);
	return r;
}

static struct ctl_table_poll hostname_poll = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(hostname_poll.wait)};
static struct ctl_table_poll domainname_poll = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(domainname_poll.wait)};

static constexpr struct ctl_table uts_entry(const char *name, char *data, umode_t mode, struct ctl_table_poll *poll)
{
	return {name, data, sizeof(init_uts_ns.name.sysname), mode, nullptr, proc_do_uts_string, poll, nullptr, nullptr};
}

static struct ctl_table uts_kern_table[] = {
	uts_entry("ostype", init_uts_ns.name.sysname, 0444, nullptr),
	uts_entry("osrelease", init_uts_ns.name.release, 0444, nullptr),
	uts_entry("version", init_uts_ns.name.version, 0444, nullptr),
	uts_entry("hostname", init_uts_ns.name.nodename, 0644, &hostname_poll),
	uts_entry("domainname", init_uts_ns.name.domainname, 0644, &domainname_poll),
	{},
};

// Pollers of hostname and domainname learn of a change made through
// sethostname or setdomainname.
extern "C" void uts_proc_notify(enum uts_proc proc)
{
	proc_sys_poll_notify(uts_kern_table[proc].poll);
}

static struct ctl_table uts_root_table[] = {
	{"kernel", nullptr, 0, 0555, uts_kern_table, nullptr, nullptr, nullptr, nullptr},
	{},
};

static int __init utsname_sysctl_init(void)
{
	register_sysctl_table(uts_root_table);
	return 0;
}
device_initcall(utsname_sysctl_init);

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
