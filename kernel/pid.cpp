// Process numbers.
//
// Present form: numbers are handed out in increasing order from 1 and are
// never freed (no task exits yet), and lookups walk the one list of used
// numbers.
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

extern "C" {
struct pid_namespace init_pid_ns = {0, 0};

// The pid of the boot task, process 0, which uses it as all three types.
struct pid init_struct_pid = {
	ATOMIC_INIT(1),
	0,
	{{&init_task.pids[PIDTYPE_PID].node},
	 {&init_task.pids[PIDTYPE_PGID].node},
	 {&init_task.pids[PIDTYPE_SID].node}},
	{{0, &init_pid_ns, {nullptr, nullptr}}}};
}

// The numbers in use; guarded by pidmap_lock for writers, read under RCU.
static HLIST_HEAD(used_pids);
static DEFINE_SPINLOCK(pidmap_lock);

extern "C" struct pid *alloc_pid(struct pid_namespace *ns)
{
	auto *pid = static_cast<struct pid *>(kzalloc(sizeof(struct pid), GFP_KERNEL));
	if (!pid)
		return nullptr;
	atomic_set(&pid->count, 1);
	pid->level = ns->level;
	pid->numbers[0].ns = ns;

	SpinLockIrqGuard guard(pidmap_lock);
	pid->numbers[0].nr = ++ns->last_pid;
	hlist_add_head(&pid->numbers[0].pid_chain, &used_pids);
	return pid;
}

extern "C" void put_pid(struct pid *pid)
{
	// Every pid still names a live task: nothing to free yet.
	if (pid)
		atomic_dec(&pid->count);
}
EXPORT_SYMBOL(put_pid);

extern "C" struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	struct upid *upid;

	hlist_for_each_entry(upid, &used_pids, pid_chain) {
		if (upid->nr == nr && upid->ns == ns)
			return container_of(upid, struct pid, numbers[0]);
	}
	return nullptr;
}
EXPORT_SYMBOL(find_pid_ns);

extern "C" struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid || !pid->tasks[type].first)
		return nullptr;
	// The link is pids[type].node inside the task.
	auto *link = container_of(pid->tasks[type].first, struct pid_link, node);
	auto *base = reinterpret_cast<char *>(link - type);
	return reinterpret_cast<struct task_struct *>(base - __builtin_offsetof(struct task_struct, pids));
}
EXPORT_SYMBOL(pid_task);

// The caller holds the RCU read lock.
extern "C" struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

extern "C" void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid_link *link = &task->pids[type];
	hlist_add_head(&link->node, &link->pid->tasks[type]);
}

extern "C" void __init pidhash_init(void)
{
	// The used numbers are one list until the hash table is built.
}

extern "C" void __init pidmap_init(void)
{
	// Numbers are counted, not taken from a bitmap, while none is freed.
}
