// Process numbers: a struct pid names a process, its group or its session
// and stays valid while referenced, even after the task is gone. It carries
// one number for every PID namespace it is visible in, from the namespace
// that allocated it up to the initial one.
#pragma once

#include <varno/atomic.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/workqueue.h>

enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_namespace;
struct kmem_cache;
struct user_namespace;
struct task_struct;

// The number of a pid in one namespace.
struct upid {
	int nr;
	struct pid_namespace *ns;
	// Link in the pid hash bucket of (nr, ns); pidmap_lock.
	struct hlist_node pid_chain;
};

struct pid {
	atomic_t count;
	// Nesting level of the namespace that allocated it (0: initial).
	unsigned int level;
	// The tasks that use this pid, per type; changed under tasklist_lock
	// for writing, walked under RCU.
	struct hlist_head tasks[PIDTYPE_MAX];
	struct callback_head rcu;
	// level + 1 entries: entry i is the number in the namespace of level i.
	// The record comes from a cache sized for exactly that many.
	struct upid numbers[1];
};

// A task's link to the pid of each type.
struct pid_link {
	struct hlist_node node;
	struct pid *pid;
};

// Numbers are below pid_max, which may be raised up to PID_MAX_LIMIT; one
// 4 KiB bit block serves 32768 numbers.
constexpr int BITS_PER_PAGE = 4096 * 8;
constexpr int BITS_PER_PAGE_MASK = BITS_PER_PAGE - 1;
constexpr int PID_MAX_DEFAULT = 0x8000;
constexpr int PID_MAX_LIMIT = 4 * 1024 * 1024;
constexpr int PIDMAP_ENTRIES = (PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE;
static_assert(PIDMAP_ENTRIES == 128);
// Numbers 1 to RESERVED_PIDS - 1 are handed out only before the first wrap.
constexpr int RESERVED_PIDS = 300;
// In nr_hashed: the namespace still accepts new pids.
constexpr unsigned int PIDNS_HASH_ADDING = 1U << 31;
// Deepest nesting of PID namespaces.
constexpr unsigned int MAX_PID_NS_LEVEL = 32;

// One bit block: the bits of allocated numbers and how many are clear.
struct pidmap {
	atomic_t nr_free;
	// Allocated zeroed on first use; installed under pidmap_lock.
	void *page;
};

struct bsd_acct_struct;

struct pid_namespace {
	struct kref kref;
	struct pidmap pidmap[PIDMAP_ENTRIES];
	// The number allocated last; only a hint, updated by compare-and-swap.
	int last_pid;
	// Hashed pids of this namespace, with PIDNS_HASH_ADDING; pidmap_lock.
	unsigned int nr_hashed;
	struct callback_head rcu;
	// The namespace's init, which adopts its orphans.
	struct task_struct *child_reaper;
	// Shared by every namespace of this level; never destroyed.
	struct kmem_cache *pid_cachep;
	unsigned int level;
	// Counted references.
	struct pid_namespace *parent;
	struct user_namespace *user_ns;
	// Releases the proc mount once no pid of the namespace is hashed.
	struct work_struct proc_work;
	// Process accounting, once acct(2) was used in the namespace;
	// acct_lock.
	struct bsd_acct_struct *bacct;
	// 0, or the signal the init reports as its death after a reboot request.
	int reboot;
	unsigned int proc_inum;
	// The namespace's own proc mount and its "self" dentry.
	struct vfsmount *proc_mnt;
	struct dentry *proc_self;
	// proc mount options: who may see other processes' directories
	// (hidepid 0 to 2) and the group exempt from that.
	kgid_t pid_gid;
	int hide_pid;
};

extern "C" {
extern struct pid_namespace init_pid_ns;
extern struct pid init_struct_pid;
// Highest number plus one; sysctl "pid_max".
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

// A new pid with one number in ns and each of its ancestors, or null when
// memory or numbers ran out or ns accepts no more pids.
struct pid *alloc_pid(struct pid_namespace *ns);
// Unhashes the pid and returns its numbers; the record goes after a grace
// period. May be called with tasklist_lock held for writing.
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last);
void disable_pid_allocation(struct pid_namespace *ns);

// The task links; callers hold tasklist_lock for writing.
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type);

// Lookups: callers hold the RCU read lock or tasklist_lock.
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(int nr);

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);

// Drops a reference; a namespace whose last one goes is freed, and its
// reference to its parent dropped in turn. The initial one stays.
void put_pid_ns(struct pid_namespace *ns);
// Fork and unshare: the namespace for new children, a new one with
// CLONE_NEWPID, or an error pointer.
struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
				  struct pid_namespace *old_ns);
// Run by a namespace's init as its last thread exits: kills and reaps
// every other process of the namespace and waits for their pids to go.
void zap_pid_ns_processes(struct pid_namespace *pid_ns);
// A reboot call in pid_ns: 0 for the initial namespace, whose caller goes
// on to the real reboot; -EINVAL for a command that is no restart, halt or
// power-off; otherwise the namespace's init is killed and the caller
// exits without returning.
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd);

void pidhash_init(void);
void pidmap_init(void);
}

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		atomic_inc(&pid->count);
	return pid;
}

// The number in the initial namespace.
static inline pid_t pid_nr(const struct pid *pid)
{
	return pid ? pid->numbers[0].nr : 0;
}

// The namespace that allocated the pid.
static inline struct pid_namespace *ns_of_pid(struct pid *pid)
{
	return pid ? pid->numbers[pid->level].ns : nullptr;
}

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		kref_get(&ns->kref);
	return ns;
}

// Whether the pid is its namespace's init.
static inline bool is_child_reaper(struct pid *pid)
{
	return pid->numbers[pid->level].nr == 1;
}

// Every task using pid as its `type` link, under tasklist_lock or RCU:
// do_each_pid_task(pid, type, task) { ... } while_each_pid_task(pid, type, task);
#define do_each_pid_task(pid, type, task)                                          \
	do {                                                                       \
		if ((pid) != nullptr)                                              \
			for (struct hlist_node *pid_task_node__ =                  \
				     __atomic_load_n(&(pid)->tasks[type].first, __ATOMIC_ACQUIRE); \
			     pid_task_node__ &&                                    \
			     ((task) = reinterpret_cast<struct task_struct *>(      \
				      reinterpret_cast<char *>(pid_task_node__) -    \
				      __builtin_offsetof(struct task_struct, pids) - \
				      (type) * sizeof(struct pid_link)),             \
			      true);                                               \
			     pid_task_node__ = __atomic_load_n(&pid_task_node__->next, __ATOMIC_ACQUIRE)) {

#define while_each_pid_task(pid, type, task)                                       \
				if ((type) == PIDTYPE_PID)                         \
					break;                                     \
			}                                                          \
	} while (0)

// Every thread of every task using pid as its `type` link.
#define do_each_pid_thread(pid, type, task)                                        \
	do_each_pid_task(pid, type, task) {                                        \
		struct task_struct *tg___ = task;                                  \
		do {

#define while_each_pid_thread(pid, type, task)                                     \
		} while_each_thread(tg___, task);                                  \
		task = tg___;                                                      \
	} while_each_pid_task(pid, type, task)
