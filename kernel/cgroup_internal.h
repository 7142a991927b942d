// What the control-group files share: the core's locks, lists and
// hierarchies (cgroup.cpp), the "cgroup" file system (cgroup_fs.cpp) and the
// control files (cgroup_files.cpp); and what the in-kernel tests look at
// and borrow: the css_set count, whether task links are on yet, and the
// stand-in entries of the controller table, lent out as controllers of the
// test's own.
//
// Lock order: cgroup_mutex, then css_set_rwsem; release_agent_path_lock,
// release_list_lock and cgroup_idr_lock are innermost and never held across
// a sleep. A control-file handler that needs cgroup_mutex first breaks the
// file's kernfs active protection (CgroupLiveLock), or removing the
// directory under cgroup_mutex would wait for it forever.
#pragma once

#include <varno/cgroup.h>
#include <varno/kernfs.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/spinlock.h>

struct cgroup_sb_opts;

inline constexpr unsigned int CSS_SET_HASH_BITS = 7;

// A control file's name: "%s.%s" with the controller's name at most.
inline constexpr size_t CGROUP_FILE_NAME_MAX = MAX_CGROUP_TYPE_NAMELEN + MAX_CFTYPE_NAME + 2;

// One link per css_set and hierarchy.
struct cgrp_cset_link {
	struct cgroup *cgrp;
	struct css_set *cset;
	struct list_head cset_link; // on cgrp->cset_links
	struct list_head cgrp_link; // on cset->cgrp_links
};

extern "C" {
extern struct rw_semaphore css_set_rwsem;
extern spinlock_t release_agent_path_lock;
extern raw_spinlock_t release_list_lock;

// All hierarchies, newest first; under cgroup_mutex.
extern struct list_head cgroup_roots;
extern int cgroup_root_count;
extern struct idr cgroup_hierarchy_idr;
extern struct cgroup_root cgrp_dfl_root;
extern bool cgrp_dfl_root_visible;

extern struct hlist_head css_set_table[1U << CSS_SET_HASH_BITS]; // under css_set_rwsem
extern int css_set_count; // under css_set_rwsem
extern struct workqueue_struct *cgroup_pidlist_destroy_wq;

// The core's own files, in every cgroup (cgroup_files.cpp).
extern struct cftype cgroup_base_files[];
extern struct kernfs_syscall_ops cgroup_kf_syscall_ops;
extern struct file_system_type cgroup_fs_type;

// ---- the core (cgroup.cpp)
void cgroup_get(struct cgroup *cgrp);
void cgroup_put(struct cgroup *cgrp);
int cgroup_idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void cgroup_idr_remove(struct idr *idr, int id);
void free_cgrp_cset_links(struct list_head *links);
int allocate_cgrp_cset_links(int count, struct list_head *links);
void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp);
struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root);
void cgroup_enable_task_cg_lists(void);
int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup);
// Moves every task below a cgroup of the default hierarchy (not its own)
// to the css_set of the effective csses of its cgroup.
int cgroup_update_dfl_csses(struct cgroup *cgrp);
void css_release(struct percpu_ref *ref);
void init_cgroup_housekeeping(struct cgroup *cgrp);
int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode);
int cgroup_rmdir(struct kernfs_node *kn);
// The cgroup of a directory node (or of a file node's directory) with a
// reference, the node's active protection broken and cgroup_mutex held,
// if it is still online; else NULL with nothing held. Breaking the
// protection first lets removing the directory under cgroup_mutex go on
// without waiting for this operation. cgroup_kn_unlock undoes it all.
struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn);
void cgroup_kn_unlock(struct kernfs_node *kn);
// A controller's css for a cgroup, with its files; and its end: files
// removed and the css taken offline once every processor sees it killed.
int create_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
void kill_css(struct cgroup_subsys_state *css);

// ---- the "cgroup" file system (cgroup_fs.cpp)
void init_cgroup_root(struct cgroup_root *root, const struct cgroup_sb_opts *opts);
int cgroup_setup_root(struct cgroup_root *root, unsigned int ss_mask);
void cgroup_destroy_root(struct cgroup_root *root);

// ---- the control files (cgroup_files.cpp)
int cgroup_kn_set_ugid(struct kernfs_node *kn);
int cgroup_addrm_files(struct cgroup *cgrp, struct cftype *cfts, bool is_add);
void cgroup_clear_dir(struct cgroup *cgrp, unsigned int subsys_mask);
int cgroup_populate_dir(struct cgroup *cgrp, unsigned int subsys_mask);
int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
// Every process-ID list of a freed cgroup goes at once.
void cgroup_pidlist_destroy_all(struct cgroup *cgrp);

// ---- for the in-kernel tests
// The number of css_sets in the table; taken under css_set_rwsem.
int cgroup_css_set_count(void);
// Whether tasks are linked to their css_sets (from the first mount on).
bool cgroup_task_links_enabled(void);
// Lends the stand-in entry `ssid` of a controller that is not built: it
// gets the attach callbacks of `ops` and becomes enabled, so a mount may
// name it. nullptr when the entry has a built controller or is lent
// already.
struct cgroup_subsys *cgroup_lend_unbuilt_subsys(int ssid, const struct cgroup_subsys *ops);
// Takes a lent entry back: disabled again, without callbacks. False while
// a hierarchy other than the default one still holds it.
bool cgroup_return_unbuilt_subsys(int ssid);
}

template <typename T, typename M>
T *container(M *ptr, M T::*member)
{
	auto offset = reinterpret_cast<size_t>(&(static_cast<T *>(nullptr)->*member));
	return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) - offset);
}

static inline void lockdep_assert_cgroup_mutex()
{
	WARN_ON_ONCE(!mutex_is_locked(&cgroup_mutex));
}

static inline void lockdep_assert_held(struct rw_semaphore *sem)
{
	WARN_ON_ONCE(!rwsem_is_locked(sem));
}

static inline void lockdep_assert_held(struct mutex *lock)
{
	WARN_ON_ONCE(!mutex_is_locked(lock));
}

static inline struct cgroup *css_cgroup_self(struct cgroup_subsys_state *css)
{
	return container(css, &cgroup::self);
}

static inline struct cgroup *cgroup_parent(struct cgroup *cgrp)
{
	struct cgroup_subsys_state *parent = cgrp->self.parent;
	return parent ? css_cgroup_self(parent) : nullptr;
}

static inline bool cgroup_on_dfl(const struct cgroup *cgrp)
{
	return cgrp->root == &cgrp_dfl_root;
}

static inline bool cgroup_is_dead(const struct cgroup *cgrp)
{
	return !(cgrp->self.flags & CSS_ONLINE);
}

static inline bool notify_on_release(const struct cgroup *cgrp)
{
	return test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
}

static inline struct cgroup_subsys_state *cgroup_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	return ss ? rcu_dereference_raw(cgrp->subsys[ss->id]) : &cgrp->self;
}

// Every css_set in the table; under css_set_rwsem.
template <typename Fn>
void for_each_css_set(Fn fn)
{
	for (auto &bucket : css_set_table) {
		for (struct hlist_node *n = bucket.first; n; n = n->next)
			fn(container(n, &css_set::hlist));
	}
}

// Holds cgroup_mutex over a cgroup that is alive (online) for a control
// file's or directory's operation, through cgroup_kn_lock_live and
// cgroup_kn_unlock. cgroup() is null when the cgroup is gone; nothing is
// held then.
class CgroupLiveLock {
public:
	[[nodiscard]] explicit CgroupLiveLock(struct kernfs_node *kn) : kn_(kn), cgrp_(cgroup_kn_lock_live(kn)) {}
	~CgroupLiveLock()
	{
		if (cgrp_)
			cgroup_kn_unlock(kn_);
	}
	CgroupLiveLock(const CgroupLiveLock &) = delete;
	CgroupLiveLock &operator=(const CgroupLiveLock &) = delete;

	// The cgroup, or null when it is gone.
	struct cgroup *cgroup() const { return cgrp_; }

private:
	struct kernfs_node *kn_;
	struct cgroup *cgrp_;
};
