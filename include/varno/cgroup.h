// Control groups: hierarchies of task groups, the controllers bound to
// them, the css_sets that tie every task to one group per hierarchy, and
// the control files through which user space drives them.
#pragma once

#include <varno/atomic.h>
#include <varno/cgroup_rules.h>
#include <varno/idr.h>
#include <varno/kernfs.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/percpu-refcount.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct cgroup;
struct cgroup_root;
struct cgroup_subsys;
struct cgroup_taskset;
struct css_set;
struct dentry;
struct seq_file;
struct task_struct;

// The fixed controller table: a controller's index is its ID and its bit
// in every controller mask. The count, the cpuset controller's ID and the
// hierarchy flags live in <varno/cgroup_rules.h>, which the option parser
// shares with its host tests.
inline constexpr int cpu_cgrp_id = 1;
inline constexpr int cpuacct_cgrp_id = 2;
inline constexpr int memory_cgrp_id = 3;
inline constexpr int devices_cgrp_id = 4;
inline constexpr int freezer_cgrp_id = 5;
inline constexpr int net_cls_cgrp_id = 6;
inline constexpr int blkio_cgrp_id = 7;
inline constexpr int perf_event_cgrp_id = 8;
inline constexpr int net_prio_cgrp_id = 9;

inline constexpr size_t MAX_CGROUP_TYPE_NAMELEN = 32;
inline constexpr size_t MAX_CGROUP_ROOT_NAMELEN = 64;
inline constexpr size_t MAX_CFTYPE_NAME = 64;
inline constexpr size_t CGROUP_PATH_MAX = 4096;

// css flags.
inline constexpr unsigned int CSS_NO_REF = 1;
inline constexpr unsigned int CSS_ONLINE = 2;
inline constexpr unsigned int CSS_RELEASED = 4;

// cgroup flag bits.
inline constexpr int CGRP_RELEASABLE = 0;
inline constexpr int CGRP_NOTIFY_ON_RELEASE = 1;
inline constexpr int CGRP_CPUSET_CLONE_CHILDREN = 2;


inline constexpr unsigned long CGROUP_SUPER_MAGIC = 0x27e0eb;

// One controller's state in one cgroup; also each cgroup's own `self`.
struct cgroup_subsys_state {
	struct cgroup *cgroup;
	struct cgroup_subsys *ss; // null for a cgroup's own css
	struct percpu_ref refcnt;
	struct cgroup_subsys_state *parent;
	// Tree links; children in creation order. Under cgroup_mutex, read
	// under RCU.
	struct list_head sibling;
	struct list_head children;
	int id;
	unsigned int flags;
	u64 serial_nr;
	struct callback_head callback_head;
	struct work_struct destroy_work;
};

struct cgroup {
	struct cgroup_subsys_state self;
	unsigned long flags; // CGRP_* bits
	int id; // -1 once released
	int populated_cnt; // under css_set_rwsem
	struct kernfs_node *kn;
	struct kernfs_node *populated_kn;
	unsigned int child_subsys_mask; // written under cgroup_mutex with WRITE_ONCE; read lock-free with READ_ONCE
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT]; // RCU-published
	struct cgroup_root *root;
	struct list_head cset_links; // cgrp_cset_link.cset_link; under css_set_rwsem
	struct list_head e_csets[CGROUP_SUBSYS_COUNT]; // css_set.e_cset_node; under css_set_rwsem
	struct list_head release_list; // under release_list_lock
	struct list_head pidlists; // under pidlist_mutex
	struct mutex pidlist_mutex;
	wait_queue_head_t offline_waitq;
};

struct cgroup_root {
	struct kernfs_root *kf_root;
	unsigned int subsys_mask;
	int hierarchy_id;
	struct cgroup cgrp;
	atomic_t nr_cgrps;
	struct list_head root_list;
	unsigned int flags;
	struct idr cgroup_idr;
	char release_agent_path[CGROUP_PATH_MAX]; // under release_agent_path_lock
	char name[MAX_CGROUP_ROOT_NAMELEN];
};

// A shared record of one css per controller and one cgroup per hierarchy.
struct css_set {
	atomic_t refcount;
	struct hlist_node hlist; // in css_set_table
	// Tasks using it (task_struct.cg_list); under css_set_rwsem.
	struct list_head tasks;
	struct list_head mg_tasks;
	struct list_head cgrp_links; // cgrp_cset_link.cgrp_link, hierarchy creation order
	struct cgroup *dfl_cgrp;
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	// Migration bookkeeping, in use only under cgroup_mutex.
	struct list_head mg_preload_node;
	struct list_head mg_node;
	struct cgroup *mg_src_cgrp;
	struct css_set *mg_dst_cset;
	struct list_head e_cset_node[CGROUP_SUBSYS_COUNT];
	struct callback_head callback_head;
};

// cftype flags.
inline constexpr unsigned int CFTYPE_ONLY_ON_ROOT = 1;
inline constexpr unsigned int CFTYPE_NOT_ON_ROOT = 2;
inline constexpr unsigned int CFTYPE_INSANE = 4;
inline constexpr unsigned int CFTYPE_NO_PREFIX = 8;
inline constexpr unsigned int CFTYPE_ONLY_ON_DFL = 16;

// One control file; arrays end with an entry whose name is empty. Every
// field starts empty, so a table names only what its entries set, in
// field order:
//	constinit struct cftype files[] = {
//		{.name = "state", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = ..., .write = ...},
//		{},
//	};
// A name longer than the field does not compile.
struct cftype {
	char name[MAX_CFTYPE_NAME] = {};
	int private_ = 0;
	umode_t mode = 0;
	size_t max_write_len = 0;
	unsigned int flags = 0;
	struct cgroup_subsys *ss = nullptr;
	struct list_head node = {};
	const struct kernfs_ops *kf_ops = nullptr;
	u64 (*read_u64)(struct cgroup_subsys_state *css, struct cftype *cft) = nullptr;
	s64 (*read_s64)(struct cgroup_subsys_state *css, struct cftype *cft) = nullptr;
	int (*seq_show)(struct seq_file *sf, void *v) = nullptr;
	void *(*seq_start)(struct seq_file *sf, loff_t *pos) = nullptr;
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *pos) = nullptr;
	void (*seq_stop)(struct seq_file *sf, void *v) = nullptr;
	int (*write_u64)(struct cgroup_subsys_state *css, struct cftype *cft, u64 val) = nullptr;
	int (*write_s64)(struct cgroup_subsys_state *css, struct cftype *cft, s64 val) = nullptr;
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off) = nullptr;
};

struct cgroup_subsys {
	struct cgroup_subsys_state *(*css_alloc)(struct cgroup_subsys_state *parent_css);
	int (*css_online)(struct cgroup_subsys_state *css);
	void (*css_offline)(struct cgroup_subsys_state *css);
	void (*css_free)(struct cgroup_subsys_state *css);
	int (*can_attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
	void (*cancel_attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
	void (*attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
	void (*fork)(struct task_struct *task);
	void (*exit)(struct cgroup_subsys_state *css, struct cgroup_subsys_state *old_css, struct task_struct *task);
	void (*bind)(struct cgroup_subsys_state *root_css);

	int disabled;
	int early_init;
	bool broken_hierarchy;
	bool warned_broken_hierarchy;
	int id;
	const char *name;
	struct cgroup_root *root;
	struct idr css_idr;
	struct list_head cfts;
	struct cftype *base_cftypes;
};

// What controllers see of a migration.
struct cgroup_taskset {
	struct list_head src_csets;
	struct list_head dst_csets;
	struct list_head *csets;
	struct css_set *cur_cset;
	struct task_struct *cur_task;
};

struct css_task_iter {
	struct cgroup_subsys *ss;
	struct list_head *cset_pos;
	struct list_head *cset_head;
	struct list_head *task_pos;
	struct list_head *tasks_head;
	struct list_head *mg_tasks_head;
};

extern "C" {
extern struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT];
extern struct cgroup_subsys cpuset_cgrp_subsys;
extern struct cgroup_subsys cpu_cgrp_subsys;
extern struct cgroup_subsys cpuacct_cgrp_subsys;
extern struct cgroup_subsys memory_cgrp_subsys;
extern struct cgroup_subsys devices_cgrp_subsys;
extern struct cgroup_subsys freezer_cgrp_subsys;
extern struct cgroup_subsys blkio_cgrp_subsys;
extern struct cgroup_subsys net_cls_cgrp_subsys;
extern struct cgroup_subsys perf_event_cgrp_subsys;
extern struct cgroup_subsys net_prio_cgrp_subsys;
extern struct mutex cgroup_mutex;
extern struct css_set init_css_set;

void cgroup_init_early(void);
int cgroup_init(void);
void cgroup_fork(struct task_struct *child);
void cgroup_post_fork(struct task_struct *child);
void cgroup_exit(struct task_struct *tsk);

bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor);
// Whether any child of the css is online; takes RCU itself.
bool css_has_online_children(struct cgroup_subsys_state *css);
struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
char *task_cgroup_path(struct task_struct *task, char *buf, size_t buflen);
int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk);
int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from);
struct cgroup_subsys_state *of_css(struct kernfs_open_file *of);
// The control file an open file is of.
struct cftype *of_cft(struct kernfs_open_file *of);
// Whether the group's hierarchy was mounted with the sane behaviour.
bool cgroup_sane_behavior(const struct cgroup *cgrp);
// Whether any css_set links to the group, that is, any task is in it.
bool cgroup_has_tasks(struct cgroup *cgrp);

void css_get(struct cgroup_subsys_state *css);
bool css_tryget(struct cgroup_subsys_state *css);
bool css_tryget_online(struct cgroup_subsys_state *css);
// The online state of a controller (the group's own with none) for a
// directory of the cgroup file system, referenced; -EBADF for any other
// dentry, -ENOENT when the group or its state is gone or offline.
struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry, struct cgroup_subsys *ss);
void css_put(struct cgroup_subsys_state *css);
// The css of a controller with a css ID, or null; under RCU. No reference
// is taken: a caller that keeps it takes one with css_tryget.
struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss);

struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *parent);
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
						    struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos);

void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it);
struct task_struct *css_task_iter_next(struct css_task_iter *it);
void css_task_iter_end(struct css_task_iter *it);

struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset);
struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset);

int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_rm_cftypes(struct cftype *cfts);

int proc_cgroup_show(struct seq_file *m, void *v);
// For the /proc/PID files of control groups, whose seq file's data is the
// PID: runs `show` with the file's task, referenced, and a buffer of
// PATH_MAX bytes for paths, and releases both after it. -ENOMEM without a
// buffer, -ESRCH when the task is gone, else what `show` returns.
int cgroup_proc_task_show(struct seq_file *m, int (*show)(struct seq_file *m, struct task_struct *task, char *buf));
// Prints a path and a newline; -ENAMETOOLONG for the null path of a path
// that did not fit.
int cgroup_proc_put_path(struct seq_file *m, const char *path);
}

// The css of a controller a task uses; under RCU, cgroup_mutex or
// css_set_rwsem.
static inline struct cgroup_subsys_state *task_css(struct task_struct *task, int subsys_id)
{
	return rcu_dereference_raw(task->cgroups)->subsys[subsys_id];
}

// A controller's record around its state (the record's member `css`); a
// null state gives a null record. A controller names its own lookups as
// instances of these three.
template <typename Record>
inline Record *css_container(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, Record, css) : nullptr;
}

// The record of controller SubsysId that a task uses; as task_css, under
// RCU, cgroup_mutex or css_set_rwsem.
template <typename Record, int SubsysId>
inline Record *task_css_container(struct task_struct *task)
{
	return css_container<Record>(task_css(task, SubsysId));
}

// The record of a group's parent; null for the root.
template <typename Record>
inline Record *css_parent_container(Record *record)
{
	return css_container<Record>(record->css.parent);
}
