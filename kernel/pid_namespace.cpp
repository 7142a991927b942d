// PID namespaces: creation with the nesting limit, the pid caches of each
// depth, the shutdown a namespace's init runs when it exits, entering with
// setns and the "ns_last_pid" sysctl.
//
// A namespace is kept by references from its pids, its child namespaces,
// the namespace sets whose children it receives, its proc mount and open
// namespace files. It accepts new pids from creation until its init starts
// to exit; the proc mount goes once its last pid is unhashed, the record
// once its last reference is dropped.
#include <asm/bitops.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/nsproxy.h>
#include <varno/pid.h>
#include <varno/proc_fs.h>
#include <varno/proc_ns.h>
#include <varno/reboot.h>
#include <varno/rcupdate.h>
#include <varno/acct.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>

#include <uapi/varno/sched.h>
#include <uapi/varno/wait.h>

#include "exit.h"

namespace {

// The cache of pid records with room for nr_ids numbers.
struct pid_cache {
	int nr_ids;
	char name[16];
	struct kmem_cache *cachep;
	// On pid_caches; pid_caches_mutex.
	struct list_head list;
};

LIST_HEAD(pid_caches);
DEFINE_MUTEX(pid_caches_mutex);
constinit struct kmem_cache *pid_ns_cachep;

constexpr size_t pid_record_size(int nr_ids)
{
	return sizeof(struct pid) + static_cast<size_t>(nr_ids - 1) * sizeof(struct upid);
}
static_assert(pid_record_size(1) == sizeof(struct pid));

// The cache for records of nr_ids numbers, made on first use; null when
// memory ran out.
struct kmem_cache *create_pid_cachep(int nr_ids)
{
	MutexGuard guard(pid_caches_mutex);
	struct pid_cache *pcache;
	list_for_each_entry(pcache, &pid_caches, list) {
		if (pcache->nr_ids == nr_ids)
			return pcache->cachep;
	}
	pcache = static_cast<struct pid_cache *>(kmalloc(sizeof(*pcache), GFP_KERNEL));
	if (!pcache)
		return nullptr;
	snprintf(pcache->name, sizeof(pcache->name), "pid_%d", nr_ids);
	pcache->cachep = kmem_cache_create(pcache->name, pid_record_size(nr_ids), alignof(struct pid),
					   SLAB_HWCACHE_ALIGN, nullptr);
	if (!pcache->cachep) {
		kfree(pcache);
		return nullptr;
	}
	pcache->nr_ids = nr_ids;
	list_add(&pcache->list, &pid_caches);
	return pcache->cachep;
}

void proc_cleanup_work(struct work_struct *work)
{
	pid_ns_release_proc(container_of(work, struct pid_namespace, proc_work));
}

void free_bit_blocks(struct pid_namespace *ns)
{
	for (auto &map : ns->pidmap) {
		if (map.page)
			free_page(reinterpret_cast<unsigned long>(map.page));
	}
}

struct pid_namespace *create_pid_namespace(struct user_namespace *user_ns, struct pid_namespace *parent)
{
	unsigned int level = parent->level + 1;
	if (level > MAX_PID_NS_LEVEL)
		return ERR_PTR<struct pid_namespace>(-EINVAL);

	auto *ns = static_cast<struct pid_namespace *>(kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL));
	if (!ns)
		return ERR_PTR<struct pid_namespace>(-ENOMEM);
	ns->pidmap[0].page = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
	if (!ns->pidmap[0].page) {
		kmem_cache_free(pid_ns_cachep, ns);
		return ERR_PTR<struct pid_namespace>(-ENOMEM);
	}
	ns->pid_cachep = create_pid_cachep(static_cast<int>(level) + 1);
	if (!ns->pid_cachep) {
		free_bit_blocks(ns);
		kmem_cache_free(pid_ns_cachep, ns);
		return ERR_PTR<struct pid_namespace>(-ENOMEM);
	}
	if (int err = proc_alloc_inum(&ns->proc_inum)) {
		free_bit_blocks(ns);
		kmem_cache_free(pid_ns_cachep, ns);
		return ERR_PTR<struct pid_namespace>(err);
	}

	kref_init(&ns->kref);
	ns->level = level;
	ns->parent = get_pid_ns(parent);
	ns->user_ns = get_user_ns(user_ns);
	ns->nr_hashed = PIDNS_HASH_ADDING;
	INIT_WORK(&ns->proc_work, proc_cleanup_work);
	// Number 0 is never handed out.
	set_bit(0, static_cast<unsigned long *>(ns->pidmap[0].page));
	atomic_set(&ns->pidmap[0].nr_free, BITS_PER_PAGE - 1);
	for (int i = 1; i < PIDMAP_ENTRIES; i++)
		atomic_set(&ns->pidmap[i].nr_free, BITS_PER_PAGE);
	return ns;
}

// PID lookups read a number's namespace under RCU.
void delayed_free_pidns(struct callback_head *head)
{
	kmem_cache_free(pid_ns_cachep, container_of(head, struct pid_namespace, rcu));
}

void destroy_pid_namespace(struct pid_namespace *ns)
{
	proc_free_inum(ns->proc_inum);
	free_bit_blocks(ns);
	put_user_ns(ns->user_ns);
	call_rcu_sched(&ns->rcu, delayed_free_pidns);
}

void free_pid_ns(struct kref *kref)
{
	destroy_pid_namespace(container_of(kref, struct pid_namespace, kref));
}

void *pidns_get(struct task_struct *task)
{
	RcuReadGuard guard;
	struct pid_namespace *ns = task_active_pid_ns(task);
	return ns ? get_pid_ns(ns) : nullptr;
}

void pidns_put(void *ns)
{
	put_pid_ns(static_cast<struct pid_namespace *>(ns));
}

// Only children made afterwards go to the namespace entered; the caller's
// own number stays. A process may go down its own branch of the tree,
// never up or sideways, so it can never see processes it could not see.
int pidns_install(struct nsproxy *nsproxy, void *target)
{
	auto *new_ns = static_cast<struct pid_namespace *>(target);
	struct pid_namespace *active = task_active_pid_ns(current);
	if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if (new_ns->level < active->level)
		return -EINVAL;
	struct pid_namespace *ancestor = new_ns;
	while (ancestor->level > active->level)
		ancestor = ancestor->parent;
	if (ancestor != active)
		return -EINVAL;
	put_pid_ns(nsproxy->pid_ns_for_children);
	nsproxy->pid_ns_for_children = get_pid_ns(new_ns);
	return 0;
}

unsigned int pidns_inum(void *ns)
{
	return static_cast<struct pid_namespace *>(ns)->proc_inum;
}

// "ns_last_pid": the number the caller's namespace handed out last; the
// next fork there takes the one after it if it is free.
int pid_ns_ctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	if (write && !ns_capable(pid_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct ctl_table tmp = *table;
	tmp.data = &pid_ns->last_pid;
	return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

int zero = 0;

struct ctl_table pid_ns_ctl_table[] = {
	{"ns_last_pid", nullptr, sizeof(int), 0666, nullptr, pid_ns_ctl_handler, nullptr, &zero, &pid_max},
	{},
};

} // namespace

extern "C" const struct proc_ns_operations pidns_operations = {
	.name = "pid",
	.type = static_cast<int>(CLONE_NEWPID),
	.get = pidns_get,
	.put = pidns_put,
	.install = pidns_install,
	.inum = pidns_inum,
};

extern "C" struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
					     struct pid_namespace *old_ns)
{
	if (!(flags & CLONE_NEWPID))
		return get_pid_ns(old_ns);
	// After an unshare the caller's children already go elsewhere: a
	// second level would be made below a namespace it is not in.
	if (task_active_pid_ns(current) != old_ns)
		return ERR_PTR<struct pid_namespace>(-EINVAL);
	return create_pid_namespace(user_ns, old_ns);
}

extern "C" void put_pid_ns(struct pid_namespace *ns)
{
	while (ns != &init_pid_ns) {
		struct pid_namespace *parent = ns->parent;
		if (!kref_put(&ns->kref, free_pid_ns))
			break;
		ns = parent;
	}
}
EXPORT_SYMBOL_GPL(put_pid_ns);

extern "C" void zap_pid_ns_processes(struct pid_namespace *pid_ns)
{
	// The exiting thread, and its group leader if that is another.
	unsigned int init_pids = thread_group_leader(current) ? 1 : 2;

	disable_pid_allocation(pid_ns);

	// Children that die from now on are reaped without a wait.
	{
		SpinLockIrqGuard guard(current->sighand->siglock);
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
	}

	{
		ReadLockGuard tasklist(tasklist_lock);
		// Number 1 is the caller.
		for (int nr = next_pidmap(pid_ns, 1); nr > 0; nr = next_pidmap(pid_ns, static_cast<unsigned int>(nr))) {
			RcuReadGuard rcu;
			struct task_struct *task = pid_task(find_pid_ns(nr, pid_ns), PIDTYPE_PID);
			if (task && !__fatal_signal_pending(task))
				send_sig_info(SIGKILL, SEND_SIG_FORCED, task);
		}
	}

	// The caller carries a SIGKILL of its own, which would end each wait
	// at once.
	long rc;
	do {
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
		rc = kernel_wait4(-1, nullptr, __WALL, nullptr);
	} while (rc != -ECHILD);

	// Processes that were not the caller's children are reaped by their
	// own parents or, reparented to it, automatically; free_pid wakes the
	// caller as the count comes down.
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(pid_ns->nr_hashed) == init_pids)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	if (pid_ns->reboot)
		current->signal->group_exit_code = pid_ns->reboot;

	acct_exit_ns(pid_ns);
}

// A reboot asked inside a child namespace ends only that namespace: its
// init dies, and zap_pid_ns_processes reports it as killed by the signal
// that names the request. The initial namespace leaves the real reboot to
// the caller.
extern "C" int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
	if (pid_ns == &init_pid_ns)
		return 0;
	switch (static_cast<u32>(cmd)) {
	case REBOOT_CMD_RESTART2:
	case REBOOT_CMD_RESTART:
		pid_ns->reboot = SIGHUP;
		break;
	case REBOOT_CMD_POWER_OFF:
	case REBOOT_CMD_HALT:
		pid_ns->reboot = SIGINT;
		break;
	default:
		return -EINVAL;
	}
	// By force: the init of a namespace ignores a plain SIGKILL, and its
	// group must die of this one for the recorded signal to be reported.
	{
		ReadLockGuard tasklist(tasklist_lock);
		force_sig(SIGKILL, pid_ns->child_reaper);
	}
	do_exit(0);
}

static int __init pid_namespaces_init(void)
{
	pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace),
					  alignof(struct pid_namespace), SLAB_PANIC, nullptr);
	// The initial namespace's file number comes from the same allocator
	// as every other namespace file's.
	BUG_ON(proc_alloc_inum(&init_pid_ns.proc_inum));
	register_sysctl("kernel", pid_ns_ctl_table);
	return 0;
}
device_initcall(pid_namespaces_init);
