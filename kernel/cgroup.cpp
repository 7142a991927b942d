// Control groups: the controller table and start-up, css_sets and task
// membership, migration, the control files, the cgroup life cycle with the
// release agent, process-ID lists, and the "cgroup" file system.
//
// Lock order: cgroup_mutex, then css_set_rwsem; release_agent_path_lock,
// release_list_lock and cgroup_idr_lock are innermost and never held across
// a sleep. A control-file handler that needs cgroup_mutex first breaks the
// file's kernfs active protection (cgroup_kn_lock_live), or removing the
// directory under cgroup_mutex would wait for it forever.
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/cgroup_rules.h>
#include <varno/cred.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/hash.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/jiffies.h>
#include <uapi/varno/limits.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/vmalloc.h>

#include "cgroup_internal.h"

namespace {

inline constexpr unsigned int CSS_SET_HASH_BITS = 7;
inline constexpr u64 GOLDEN_RATIO_64 = 0x9e37fffffffc0001ULL;

// Stand-in records for the controllers whose subsystems have not built
// them yet: each has a bare root css, stays disabled and cannot be
// enabled, so no hierarchy offers a control it does not give. A subsystem
// that builds its controller replaces its entry in the table below.
struct cgroup_subsys_state *bare_css_alloc(struct cgroup_subsys_state *)
{
	auto *css = static_cast<struct cgroup_subsys_state *>(kzalloc(sizeof(struct cgroup_subsys_state), GFP_KERNEL));
	return css ? css : ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
}

void bare_css_free(struct cgroup_subsys_state *css)
{
	kfree(css);
}

constinit struct cgroup_subsys unbuilt_subsys[CGROUP_SUBSYS_COUNT] = {};

} // namespace

extern "C" {
DEFINE_MUTEX(cgroup_mutex);
EXPORT_SYMBOL_GPL(cgroup_mutex);
constinit struct css_set init_css_set = {};
// Built controllers have their record here; cgroup_init_early fills the
// other entries with stand-ins.
constinit struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT] = {
	&cpuset_cgrp_subsys, &cpu_cgrp_subsys, &cpuacct_cgrp_subsys, nullptr, &devices_cgrp_subsys, &freezer_cgrp_subsys, nullptr, nullptr, nullptr, nullptr,
};
}

namespace {

constexpr const char *cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
	"cpuset", "cpu", "cpuacct", "memory", "devices", "freezer", "net_cls", "blkio", "perf_event", "net_prio",
};
// Which entries have a controller behind them; the others are stand-ins.
constinit bool cgroup_subsys_built[CGROUP_SUBSYS_COUNT] = {};

DECLARE_RWSEM(css_set_rwsem);
DEFINE_SPINLOCK(cgroup_idr_lock);
DEFINE_SPINLOCK(release_agent_path_lock);
DEFINE_RAW_SPINLOCK(release_list_lock);

// All hierarchies, newest first; under cgroup_mutex.
constinit struct list_head cgroup_roots = {&cgroup_roots, &cgroup_roots};
constinit int cgroup_root_count;
constinit struct idr cgroup_hierarchy_idr = {};
constinit struct cgroup_root cgrp_dfl_root = {};
constinit bool cgrp_dfl_root_visible;

constinit struct hlist_head css_set_table[1U << CSS_SET_HASH_BITS] = {}; // under css_set_rwsem
constinit int css_set_count; // under css_set_rwsem
constinit int need_forkexit_callback;
constinit bool use_task_css_set_links; // set once, under css_set_rwsem
constinit u64 css_serial_nr_next = 1; // under cgroup_mutex

constinit struct kobject *cgroup_kobj;
constinit struct workqueue_struct *cgroup_destroy_wq;
constinit struct workqueue_struct *cgroup_pidlist_destroy_wq;

constinit struct list_head release_list = {&release_list, &release_list}; // under release_list_lock
void cgroup_release_agent(struct work_struct *work);
constinit struct work_struct release_agent_work = {};

struct cftype *cgroup_base_files; // set up by cgroup_init
extern struct kernfs_syscall_ops cgroup_kf_syscall_ops;
void check_for_release(struct cgroup *cgrp);

// One link per css_set and hierarchy.
struct cgrp_cset_link {
	struct cgroup *cgrp;
	struct css_set *cset;
	struct list_head cset_link; // on cgrp->cset_links
	struct list_head cgrp_link; // on cset->cgrp_links
};

template <typename T, typename M>
T *container(M *ptr, M T::*member)
{
	auto offset = reinterpret_cast<size_t>(&(static_cast<T *>(nullptr)->*member));
	return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) - offset);
}

void lockdep_assert_cgroup_mutex()
{
	WARN_ON_ONCE(!mutex_is_locked(&cgroup_mutex));
}

void lockdep_assert_held(struct rw_semaphore *sem)
{
	WARN_ON_ONCE(!rwsem_is_locked(sem));
}

void lockdep_assert_held(struct mutex *lock)
{
	WARN_ON_ONCE(!mutex_is_locked(lock));
}

// Every online child of a css; under RCU or cgroup_mutex.
#define css_for_each_child(pos, parent) for ((pos) = css_next_child(nullptr, (parent)); (pos); (pos) = css_next_child((pos), (parent)))

} // namespace

extern "C" bool css_has_online_children(struct cgroup_subsys_state *css)
{
	rcu_read_lock();
	bool ret = false;
	struct cgroup_subsys_state *child;
	css_for_each_child(child, css) {
		if (child->flags & CSS_ONLINE) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

namespace {

// A control file's name: "%s.%s" with the controller's name at most.
constexpr size_t CGROUP_FILE_NAME_MAX = MAX_CGROUP_TYPE_NAMELEN + MAX_CFTYPE_NAME + 2;

// ------------------------------------------------------------ basics

struct cgroup *css_cgroup_self(struct cgroup_subsys_state *css)
{
	return container(css, &cgroup::self);
}

struct cgroup *cgroup_parent(struct cgroup *cgrp)
{
	struct cgroup_subsys_state *parent = cgrp->self.parent;
	return parent ? css_cgroup_self(parent) : nullptr;
}

bool cgroup_on_dfl(const struct cgroup *cgrp)
{
	return cgrp->root == &cgrp_dfl_root;
}

bool cgroup_is_dead(const struct cgroup *cgrp)
{
	return !(cgrp->self.flags & CSS_ONLINE);
}

bool notify_on_release(const struct cgroup *cgrp)
{
	return test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
}

struct cgroup_subsys_state *cgroup_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	return ss ? rcu_dereference_raw(cgrp->subsys[ss->id]) : &cgrp->self;
}

void cgroup_get(struct cgroup *cgrp)
{
	WARN_ON_ONCE(cgroup_is_dead(cgrp));
	css_get(&cgrp->self);
}

void cgroup_put(struct cgroup *cgrp)
{
	css_put(&cgrp->self);
}

int cgroup_idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	idr_preload(gfp);
	int ret;
	{
		SpinLockBhGuard guard(cgroup_idr_lock);
		ret = idr_alloc(idr, ptr, start, end, gfp & ~GFP_WAIT);
	}
	idr_preload_end();
	return ret;
}

void *cgroup_idr_replace(struct idr *idr, void *ptr, int id)
{
	SpinLockBhGuard guard(cgroup_idr_lock);
	return idr_replace(idr, ptr, id);
}

void cgroup_idr_remove(struct idr *idr, int id)
{
	SpinLockBhGuard guard(cgroup_idr_lock);
	idr_remove(idr, id);
}

template <typename Fn>
void for_each_subsys(Fn fn)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		fn(cgroup_subsys[i], i);
}

} // namespace

// ------------------------------------------------------------ references

extern "C" void css_get(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_get(&css->refcnt);
}
EXPORT_SYMBOL_GPL(css_get);

extern "C" bool css_tryget(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		return percpu_ref_tryget(&css->refcnt);
	return true;
}
EXPORT_SYMBOL_GPL(css_tryget);

extern "C" bool css_tryget_online(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		return percpu_ref_tryget_live(&css->refcnt);
	return true;
}
EXPORT_SYMBOL_GPL(css_tryget_online);

extern "C" void css_put(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_put(&css->refcnt);
}
EXPORT_SYMBOL_GPL(css_put);

extern "C" bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor)
{
	while (cgrp) {
		if (cgrp == ancestor)
			return true;
		cgrp = cgroup_parent(cgrp);
	}
	return false;
}
EXPORT_SYMBOL_GPL(cgroup_is_descendant);

extern "C" struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	if (!ss)
		return &cgrp->self;
	if (!(cgrp->root->subsys_mask & (1U << ss->id)))
		return nullptr;
	while (cgroup_parent(cgrp) && !(cgroup_parent(cgrp)->child_subsys_mask & (1U << ss->id)))
		cgrp = cgroup_parent(cgrp);
	return cgroup_css(cgrp, ss);
}

// ------------------------------------------------------------ css walkers

extern "C" struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos,
						      struct cgroup_subsys_state *parent)
{
	struct cgroup_subsys_state *next;
	if (!pos) {
		next = list_entry(READ_ONCE(parent->children.next), struct cgroup_subsys_state, sibling);
	} else if (likely(!(pos->flags & CSS_RELEASED))) {
		next = list_entry(READ_ONCE(pos->sibling.next), struct cgroup_subsys_state, sibling);
	} else {
		// A released css has left the list: resume at the first newer
		// sibling, children being kept in creation order.
		list_for_each_entry_rcu(next, &parent->children, sibling) {
			if (next->serial_nr > pos->serial_nr)
				break;
		}
	}
	if (&next->sibling != &parent->children)
		return next;
	return nullptr;
}

extern "C" struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
							       struct cgroup_subsys_state *root)
{
	if (!pos)
		return root;
	struct cgroup_subsys_state *next = css_next_child(nullptr, pos);
	if (next)
		return next;
	while (pos != root) {
		next = css_next_child(pos, pos->parent);
		if (next)
			return next;
		pos = pos->parent;
	}
	return nullptr;
}

extern "C" struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last;
	do {
		last = pos;
		pos = nullptr;
		struct cgroup_subsys_state *tmp;
		for (tmp = css_next_child(nullptr, last); tmp; tmp = css_next_child(tmp, last))
			pos = tmp;
	} while (pos);
	return last;
}

namespace {
struct cgroup_subsys_state *css_leftmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last;
	do {
		last = pos;
		pos = css_next_child(nullptr, pos);
	} while (pos);
	return last;
}
} // namespace

extern "C" struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
								struct cgroup_subsys_state *root)
{
	if (!pos)
		return css_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct cgroup_subsys_state *next = css_next_child(pos, pos->parent);
	if (next)
		return css_leftmost_descendant(next);
	return pos->parent;
}

// ------------------------------------------------------------ css_sets

namespace {

unsigned long css_set_hash(struct cgroup_subsys_state *const *css)
{
	u64 key = 0;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		key += reinterpret_cast<u64>(css[i]);
	key = key ^ (key >> 16);
	return static_cast<unsigned long>((key * GOLDEN_RATIO_64) >> (64 - CSS_SET_HASH_BITS));
}

void cgroup_update_populated(struct cgroup *cgrp, bool populated)
{
	lockdep_assert_held(&css_set_rwsem);
	do {
		bool trigger;
		if (populated)
			trigger = !cgrp->populated_cnt++;
		else
			trigger = !--cgrp->populated_cnt;
		if (!trigger)
			break;
		if (cgrp->populated_kn)
			kernfs_notify(cgrp->populated_kn);
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
}

void put_css_set_locked(struct css_set *cset, bool taskexit)
{
	lockdep_assert_held(&css_set_rwsem);
	if (!atomic_dec_and_test(&cset->refcount))
		return;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		list_del(&cset->e_cset_node[i]);
	hlist_del_init(&cset->hlist);
	css_set_count--;

	struct cgrp_cset_link *link, *tmp;
	list_for_each_entry_safe(link, tmp, &cset->cgrp_links, cgrp_link) {
		struct cgroup *cgrp = link->cgrp;
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		if (list_empty(&cgrp->cset_links)) {
			cgroup_update_populated(cgrp, false);
			if (notify_on_release(cgrp)) {
				if (taskexit)
					set_bit(CGRP_RELEASABLE, &cgrp->flags);
				check_for_release(cgrp);
			}
		}
		kfree(link);
	}
	kfree_rcu(cset, callback_head);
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

void get_css_set(struct css_set *cset)
{
	atomic_inc(&cset->refcount);
}

void put_css_set(struct css_set *cset, bool taskexit)
{
	// Only the last reference needs the lock; a reference that is not
	// the last can go without it.
	if (atomic_add_unless(&cset->refcount, -1, 1))
		return;
	WriteSemGuard guard(css_set_rwsem);
	put_css_set_locked(cset, taskexit);
}

// Whether `cset` equals the wanted css_set: `old_cset` moved to `new_cgrp`
// in its hierarchy, with the csses of `template_`.
bool compare_css_sets(struct css_set *cset, struct css_set *old_cset, struct cgroup *new_cgrp,
		      struct cgroup_subsys_state *const *template_)
{
	if (memcmp(template_, cset->subsys, sizeof(cset->subsys)))
		return false;
	struct list_head *l1 = &cset->cgrp_links;
	struct list_head *l2 = &old_cset->cgrp_links;
	while (true) {
		l1 = l1->next;
		l2 = l2->next;
		if (l1 == &cset->cgrp_links) {
			BUG_ON(l2 != &old_cset->cgrp_links);
			break;
		}
		BUG_ON(l2 == &old_cset->cgrp_links);
		struct cgroup *c1 = list_entry(l1, struct cgrp_cset_link, cgrp_link)->cgrp;
		struct cgroup *c2 = list_entry(l2, struct cgrp_cset_link, cgrp_link)->cgrp;
		BUG_ON(c1->root != c2->root);
		if (c1->root == new_cgrp->root) {
			if (c1 != new_cgrp)
				return false;
		} else if (c1 != c2) {
			return false;
		}
	}
	return true;
}

struct css_set *find_existing_css_set(struct css_set *old_cset, struct cgroup *cgrp,
				      struct cgroup_subsys_state **template_)
{
	struct cgroup_root *root = cgrp->root;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (root->subsys_mask & (1U << i))
			template_[i] = cgroup_e_css(cgrp, cgroup_subsys[i]);
		else
			template_[i] = old_cset->subsys[i];
	}
	unsigned long key = css_set_hash(template_);
	for (struct hlist_node *n = css_set_table[key].first; n; n = n->next) {
		struct css_set *cset = container(n, &css_set::hlist);
		if (compare_css_sets(cset, old_cset, cgrp, template_))
			return cset;
	}
	return nullptr;
}

void free_cgrp_cset_links(struct list_head *links)
{
	struct cgrp_cset_link *link, *tmp;
	list_for_each_entry_safe(link, tmp, links, cset_link) {
		list_del(&link->cset_link);
		kfree(link);
	}
}

int allocate_cgrp_cset_links(int count, struct list_head *links)
{
	INIT_LIST_HEAD(links);
	for (int i = 0; i < count; i++) {
		auto *link = static_cast<struct cgrp_cset_link *>(kzalloc(sizeof(struct cgrp_cset_link), GFP_KERNEL));
		if (!link) {
			free_cgrp_cset_links(links);
			return -ENOMEM;
		}
		list_add(&link->cset_link, links);
	}
	return 0;
}

void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp)
{
	BUG_ON(list_empty(tmp_links));
	if (cgroup_on_dfl(cgrp))
		cset->dfl_cgrp = cgrp;
	struct cgrp_cset_link *link = list_first_entry(tmp_links, struct cgrp_cset_link, cset_link);
	link->cset = cset;
	link->cgrp = cgrp;
	if (list_empty(&cgrp->cset_links))
		cgroup_update_populated(cgrp, true);
	list_move(&link->cset_link, &cgrp->cset_links);
	list_add_tail(&link->cgrp_link, &cset->cgrp_links);
}

void init_css_set_lists(struct css_set *cset)
{
	INIT_LIST_HEAD(&cset->tasks);
	INIT_LIST_HEAD(&cset->mg_tasks);
	INIT_LIST_HEAD(&cset->cgrp_links);
	INIT_LIST_HEAD(&cset->mg_preload_node);
	INIT_LIST_HEAD(&cset->mg_node);
	INIT_HLIST_NODE(&cset->hlist);
	for (auto &node : cset->e_cset_node)
		INIT_LIST_HEAD(&node);
}

struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp)
{
	lockdep_assert_cgroup_mutex();
	struct cgroup_subsys_state *template_[CGROUP_SUBSYS_COUNT] = {};
	{
		ReadSemGuard guard(css_set_rwsem);
		struct css_set *cset = find_existing_css_set(old_cset, cgrp, template_);
		if (cset) {
			get_css_set(cset);
			return cset;
		}
	}

	auto *cset = static_cast<struct css_set *>(kzalloc(sizeof(struct css_set), GFP_KERNEL));
	if (!cset)
		return nullptr;
	struct list_head tmp_links;
	if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
		kfree(cset);
		return nullptr;
	}
	atomic_set(&cset->refcount, 1);
	init_css_set_lists(cset);
	memcpy(cset->subsys, template_, sizeof(cset->subsys));

	WriteSemGuard guard(css_set_rwsem);
	struct cgrp_cset_link *link;
	list_for_each_entry(link, &old_cset->cgrp_links, cgrp_link) {
		struct cgroup *c = link->cgrp;
		if (c->root == cgrp->root)
			c = cgrp;
		link_css_set(&tmp_links, cset, c);
	}
	BUG_ON(!list_empty(&tmp_links));
	css_set_count++;
	hlist_add_head(&cset->hlist, &css_set_table[css_set_hash(cset->subsys)]);
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys_state *css = cset->subsys[i];
		list_add_tail(&cset->e_cset_node[i], &css->cgroup->e_csets[i]);
	}
	return cset;
}

struct cgroup *cset_cgroup_from_root(struct css_set *cset, struct cgroup_root *root)
{
	if (cset == &init_css_set)
		return &root->cgrp;
	struct cgrp_cset_link *link;
	list_for_each_entry(link, &cset->cgrp_links, cgrp_link) {
		if (link->cgrp->root == root)
			return link->cgrp;
	}
	BUG();
	return nullptr;
}

struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root)
{
	return cset_cgroup_from_root(task->cgroups, root);
}

// Links every task that runs before the first mount to the css_set it
// uses; from then on fork and exit keep the links.
void cgroup_enable_task_cg_lists()
{
	WriteSemGuard guard(css_set_rwsem);
	if (use_task_css_set_links)
		return;
	use_task_css_set_links = true;
	ReadLockGuard tasklist(tasklist_lock);
	struct task_struct *g, *p;
	for_each_process(g) {
		p = g;
		do {
			WARN_ON_ONCE(!list_empty(&p->cg_list) || p->cgroups != &init_css_set);
			SpinLockIrqGuard sig(p->sighand->siglock);
			if (!(p->flags & PF_EXITING)) {
				struct css_set *cset = p->cgroups;
				list_add(&p->cg_list, &cset->tasks);
				get_css_set(cset);
			}
		} while_each_thread(g, p);
	}
}

} // namespace

// ------------------------------------------------------------ for the in-kernel tests

extern "C" int cgroup_css_set_count(void)
{
	ReadSemGuard guard(css_set_rwsem);
	return css_set_count;
}

extern "C" bool cgroup_task_links_enabled(void)
{
	ReadSemGuard guard(css_set_rwsem);
	return use_task_css_set_links;
}

extern "C" struct cgroup_subsys *cgroup_lend_unbuilt_subsys(int ssid, const struct cgroup_subsys *ops)
{
	if (ssid < 0 || ssid >= CGROUP_SUBSYS_COUNT)
		return nullptr;
	MutexGuard guard(cgroup_mutex);
	struct cgroup_subsys *ss = cgroup_subsys[ssid];
	if (cgroup_subsys_built[ssid] || !ss->disabled)
		return nullptr;
	ss->can_attach = ops->can_attach;
	ss->cancel_attach = ops->cancel_attach;
	ss->attach = ops->attach;
	ss->disabled = 0;
	return ss;
}

extern "C" bool cgroup_return_unbuilt_subsys(int ssid)
{
	if (ssid < 0 || ssid >= CGROUP_SUBSYS_COUNT)
		return false;
	MutexGuard guard(cgroup_mutex);
	struct cgroup_subsys *ss = cgroup_subsys[ssid];
	if (cgroup_subsys_built[ssid] || ss->root != &cgrp_dfl_root)
		return false;
	ss->can_attach = nullptr;
	ss->cancel_attach = nullptr;
	ss->attach = nullptr;
	ss->disabled = 1;
	// Unbinding the test's hierarchy bound it to the default one, which
	// offers no stand-in.
	cgrp_dfl_root.subsys_mask &= ~(1U << ssid);
	cgrp_dfl_root.cgrp.child_subsys_mask &= ~(1U << ssid);
	return true;
}

// ------------------------------------------------------------ fork and exit

extern "C" void cgroup_fork(struct task_struct *child)
{
	RCU_INIT_POINTER(child->cgroups, &init_css_set);
	INIT_LIST_HEAD(&child->cg_list);
}

extern "C" void cgroup_post_fork(struct task_struct *child)
{
	if (use_task_css_set_links) {
		WriteSemGuard guard(css_set_rwsem);
		if (list_empty(&child->cg_list)) {
			struct css_set *cset = current->cgroups;
			rcu_assign_pointer(child->cgroups, cset);
			list_add(&child->cg_list, &cset->tasks);
			get_css_set(cset);
		}
	}
	if (need_forkexit_callback) {
		for_each_subsys([&](struct cgroup_subsys *ss, int) {
			if (ss->fork)
				ss->fork(child);
		});
	}
}

extern "C" void cgroup_exit(struct task_struct *tsk)
{
	bool put_cset = false;
	if (!list_empty(&tsk->cg_list)) {
		WriteSemGuard guard(css_set_rwsem);
		list_del_init(&tsk->cg_list);
		put_cset = true;
	}
	struct css_set *cset = tsk->cgroups;
	RCU_INIT_POINTER(tsk->cgroups, &init_css_set);
	if (need_forkexit_callback) {
		for_each_subsys([&](struct cgroup_subsys *ss, int i) {
			if (ss->exit)
				ss->exit(init_css_set.subsys[i], cset->subsys[i], tsk);
		});
	}
	if (put_cset)
		put_css_set(cset, true);
}

// ------------------------------------------------------------ task iteration

namespace {
struct css_set *cset_from_e_node(struct list_head *l, int ssid)
{
	return reinterpret_cast<struct css_set *>(reinterpret_cast<char *>(l) - offsetof(struct css_set, e_cset_node) -
						  sizeof(struct list_head) * static_cast<size_t>(ssid));
}

void css_advance_task_iter(struct css_task_iter *it)
{
	struct list_head *l = it->cset_pos;
	do {
		l = l->next;
		if (l == it->cset_head) {
			it->cset_pos = nullptr;
			return;
		}
		struct css_set *cset;
		if (it->ss)
			cset = cset_from_e_node(l, it->ss->id);
		else
			cset = list_entry(l, struct cgrp_cset_link, cset_link)->cset;
		if (!list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks)) {
			it->cset_pos = l;
			if (!list_empty(&cset->tasks))
				it->task_pos = cset->tasks.next;
			else
				it->task_pos = cset->mg_tasks.next;
			it->tasks_head = &cset->tasks;
			it->mg_tasks_head = &cset->mg_tasks;
			return;
		}
	} while (true);
}
} // namespace

extern "C" void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it)
{
	WARN_ON_ONCE(!use_task_css_set_links);
	down_read(&css_set_rwsem);
	it->ss = css->ss;
	if (it->ss)
		it->cset_pos = &css->cgroup->e_csets[css->ss->id];
	else
		it->cset_pos = &css->cgroup->cset_links;
	it->cset_head = it->cset_pos;
	css_advance_task_iter(it);
}

extern "C" struct task_struct *css_task_iter_next(struct css_task_iter *it)
{
	if (!it->cset_pos)
		return nullptr;
	struct task_struct *res = list_entry(it->task_pos, struct task_struct, cg_list);
	struct list_head *l = it->task_pos->next;
	if (l == it->tasks_head)
		l = it->mg_tasks_head->next;
	if (l == it->mg_tasks_head)
		css_advance_task_iter(it);
	else
		it->task_pos = l;
	return res;
}

extern "C" void css_task_iter_end(struct css_task_iter *)
{
	up_read(&css_set_rwsem);
}

// ------------------------------------------------------------ migration

extern "C" struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset)
{
	struct css_set *cset = tset->cur_cset;
	struct task_struct *task = tset->cur_task;
	while (&cset->mg_node != tset->csets) {
		if (!task)
			task = list_first_entry(&cset->mg_tasks, struct task_struct, cg_list);
		else
			task = list_next_entry(task, cg_list);
		if (&task->cg_list != &cset->mg_tasks) {
			tset->cur_cset = cset;
			tset->cur_task = task;
			return task;
		}
		cset = list_next_entry(cset, mg_node);
		task = nullptr;
	}
	return nullptr;
}

extern "C" struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset)
{
	tset->cur_cset = list_first_entry(tset->csets, struct css_set, mg_node);
	tset->cur_task = nullptr;
	return cgroup_taskset_next(tset);
}

namespace {

void cgroup_migrate_finish(struct list_head *preloaded_csets)
{
	lockdep_assert_cgroup_mutex();
	WriteSemGuard guard(css_set_rwsem);
	struct css_set *cset, *tmp;
	list_for_each_entry_safe(cset, tmp, preloaded_csets, mg_preload_node) {
		cset->mg_src_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_preload_node);
		put_css_set_locked(cset, false);
	}
}

// Under css_set_rwsem.
void cgroup_migrate_add_src(struct css_set *src_cset, struct cgroup *dst_cgrp, struct list_head *preloaded_csets)
{
	lockdep_assert_cgroup_mutex();
	lockdep_assert_held(&css_set_rwsem);
	if (!list_empty(&src_cset->mg_preload_node))
		return;
	struct cgroup *src_cgrp = cset_cgroup_from_root(src_cset, dst_cgrp->root);
	WARN_ON(src_cset->mg_src_cgrp);
	WARN_ON(!list_empty(&src_cset->mg_tasks));
	WARN_ON(!list_empty(&src_cset->mg_node));
	src_cset->mg_src_cgrp = src_cgrp;
	get_css_set(src_cset);
	list_add(&src_cset->mg_preload_node, preloaded_csets);
}

int cgroup_migrate_prepare_dst(struct cgroup *dst_cgrp, struct list_head *preloaded_csets)
{
	lockdep_assert_cgroup_mutex();
	if (dst_cgrp && cgroup_on_dfl(dst_cgrp) && cgroup_parent(dst_cgrp) && dst_cgrp->child_subsys_mask)
		return -EBUSY;
	LIST_HEAD(csets);
	struct css_set *src_cset, *tmp;
	list_for_each_entry_safe(src_cset, tmp, preloaded_csets, mg_preload_node) {
		struct css_set *dst_cset = find_css_set(src_cset, dst_cgrp ? dst_cgrp : src_cset->dfl_cgrp);
		if (!dst_cset) {
			list_splice_tail(&csets, preloaded_csets);
			return -ENOMEM;
		}
		if (src_cset == dst_cset) {
			src_cset->mg_src_cgrp = nullptr;
			list_del_init(&src_cset->mg_preload_node);
			put_css_set(src_cset, false);
			put_css_set(dst_cset, false);
			continue;
		}
		src_cset->mg_dst_cset = dst_cset;
		if (list_empty(&dst_cset->mg_preload_node))
			list_add(&dst_cset->mg_preload_node, &csets);
		else
			put_css_set(dst_cset, false);
	}
	list_splice_tail(&csets, preloaded_csets);
	return 0;
}

int cgroup_migrate(struct cgroup *cgrp, struct task_struct *leader, bool threadgroup)
{
	struct cgroup_taskset tset = {};
	INIT_LIST_HEAD(&tset.src_csets);
	INIT_LIST_HEAD(&tset.dst_csets);
	tset.csets = &tset.src_csets;

	{
		WriteSemGuard guard(css_set_rwsem);
		rcu_read_lock();
		struct task_struct *task = leader;
		do {
			if (!(task->flags & PF_EXITING) && !list_empty(&task->cg_list)) {
				struct css_set *cset = task->cgroups;
				if (cset->mg_src_cgrp) {
					list_move_tail(&task->cg_list, &cset->mg_tasks);
					if (list_empty(&cset->mg_node))
						list_add_tail(&cset->mg_node, &tset.src_csets);
					if (list_empty(&cset->mg_dst_cset->mg_node))
						list_add_tail(&cset->mg_dst_cset->mg_node, &tset.dst_csets);
				}
			}
			if (!threadgroup)
				break;
		} while_each_thread(leader, task);
		rcu_read_unlock();
	}
	if (list_empty(&tset.src_csets))
		return 0;

	int ret = 0;
	int failed = -1;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = cgroup_subsys[i];
		struct cgroup_subsys_state *css = cgroup_e_css(cgrp, ss);
		if (css && ss->can_attach) {
			ret = ss->can_attach(css, &tset);
			if (ret) {
				failed = i;
				break;
			}
		}
	}
	if (failed >= 0) {
		for (int i = 0; i < failed; i++) {
			struct cgroup_subsys *ss = cgroup_subsys[i];
			struct cgroup_subsys_state *css = cgroup_e_css(cgrp, ss);
			if (css && ss->cancel_attach)
				ss->cancel_attach(css, &tset);
		}
	} else {
		{
			WriteSemGuard guard(css_set_rwsem);
			struct css_set *cset;
			list_for_each_entry(cset, &tset.src_csets, mg_node) {
				struct task_struct *task, *tmp;
				list_for_each_entry_safe(task, tmp, &cset->mg_tasks, cg_list) {
					struct css_set *old = task->cgroups;
					struct css_set *dst = old->mg_dst_cset;
					WARN_ON_ONCE(task->flags & PF_EXITING);
					get_css_set(dst);
					rcu_assign_pointer(task->cgroups, dst);
					list_move_tail(&task->cg_list, &dst->mg_tasks);
					set_bit(CGRP_RELEASABLE, &old->mg_src_cgrp->flags);
					put_css_set_locked(old, false);
				}
			}
		}
		tset.csets = &tset.dst_csets;
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			struct cgroup_subsys *ss = cgroup_subsys[i];
			struct cgroup_subsys_state *css = cgroup_e_css(cgrp, ss);
			if (css && ss->attach)
				ss->attach(css, &tset);
		}
	}

	WriteSemGuard guard(css_set_rwsem);
	list_splice_tail_init(&tset.dst_csets, &tset.src_csets);
	struct css_set *cset, *tmp;
	list_for_each_entry_safe(cset, tmp, &tset.src_csets, mg_node) {
		list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
		list_del_init(&cset->mg_node);
	}
	return ret;
}

int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup)
{
	LIST_HEAD(preloaded_csets);
	{
		ReadSemGuard guard(css_set_rwsem);
		rcu_read_lock();
		struct task_struct *task = leader;
		do {
			cgroup_migrate_add_src(task->cgroups, dst_cgrp, &preloaded_csets);
			if (!threadgroup)
				break;
		} while_each_thread(leader, task);
		rcu_read_unlock();
	}
	int ret = cgroup_migrate_prepare_dst(dst_cgrp, &preloaded_csets);
	if (!ret)
		ret = cgroup_migrate(dst_cgrp, leader, threadgroup);
	cgroup_migrate_finish(&preloaded_csets);
	return ret;
}

} // namespace

extern "C" int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk)
{
	MutexGuard guard(cgroup_mutex);
	struct cgroup_root *root;
	int ret = 0;
	list_for_each_entry(root, &cgroup_roots, root_list) {
		if (root == &cgrp_dfl_root)
			continue;
		struct cgroup *from_cgrp;
		{
			ReadSemGuard sem(css_set_rwsem);
			from_cgrp = task_cgroup_from_root(from, root);
		}
		ret = cgroup_attach_task(from_cgrp, tsk, false);
		if (ret)
			break;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(cgroup_attach_task_all);

extern "C" int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from)
{
	MutexGuard guard(cgroup_mutex);
	LIST_HEAD(preloaded_csets);
	{
		ReadSemGuard sem(css_set_rwsem);
		struct cgrp_cset_link *link;
		list_for_each_entry(link, &from->cset_links, cset_link)
			cgroup_migrate_add_src(link->cset, to, &preloaded_csets);
	}
	int ret = cgroup_migrate_prepare_dst(to, &preloaded_csets);
	struct task_struct *last = nullptr;
	while (!ret) {
		struct css_task_iter it;
		css_task_iter_start(&from->self, &it);
		struct task_struct *task = css_task_iter_next(&it);
		if (task)
			get_task_struct(task);
		css_task_iter_end(&it);
		if (!task)
			break;
		// A task that cannot move (it is exiting) would come up again
		// for ever.
		if (task == last) {
			put_task_struct(task);
			break;
		}
		ret = cgroup_migrate(to, task, false);
		last = task;
		put_task_struct(task);
	}
	cgroup_migrate_finish(&preloaded_csets);
	return ret;
}

// ------------------------------------------------------------ control files

namespace {

struct cgroup *seq_css_cgroup(struct kernfs_open_file *of)
{
	return static_cast<struct cgroup *>(of->kn->parent->priv);
}

struct kernfs_open_file *seq_of(struct seq_file *sf)
{
	return static_cast<struct kernfs_open_file *>(sf->private_);
}

struct cftype *seq_cft(struct seq_file *sf)
{
	return of_cft(seq_of(sf));
}

} // namespace

extern "C" struct cftype *of_cft(struct kernfs_open_file *of)
{
	return static_cast<struct cftype *>(of->kn->priv);
}

extern "C" bool cgroup_sane_behavior(const struct cgroup *cgrp)
{
	return cgrp->root->flags & CGRP_ROOT_SANE_BEHAVIOR;
}

extern "C" bool cgroup_has_tasks(struct cgroup *cgrp)
{
	return !list_empty(&cgrp->cset_links);
}

extern "C" struct cgroup_subsys_state *of_css(struct kernfs_open_file *of)
{
	struct cgroup *cgrp = seq_css_cgroup(of);
	struct cftype *cft = of_cft(of);
	// kernfs keeps the file's css alive while an operation is in flight.
	if (cft->ss)
		return rcu_dereference_raw(cgrp->subsys[cft->ss->id]);
	return &cgrp->self;
}
EXPORT_SYMBOL_GPL(of_css);

namespace {

struct cgroup_subsys_state *seq_css(struct seq_file *sf)
{
	return of_css(seq_of(sf));
}

char *cgroup_file_name(struct cgroup *cgrp, const struct cftype *cft, char *buf)
{
	if (cft->ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cgrp->root->flags & CGRP_ROOT_NOPREFIX))
		snprintf(buf, CGROUP_FILE_NAME_MAX, "%s.%s", cft->ss->name, cft->name);
	else
		strlcpy(buf, cft->name, CGROUP_FILE_NAME_MAX);
	return buf;
}

umode_t cgroup_file_mode(const struct cftype *cft)
{
	if (cft->mode)
		return cft->mode;
	umode_t mode = 0;
	if (cft->read_u64 || cft->read_s64 || cft->seq_show)
		mode |= 0444;
	if (cft->write_u64 || cft->write_s64 || cft->write)
		mode |= 0200;
	return mode;
}

int cgroup_kn_set_ugid(struct kernfs_node *kn)
{
	if (uid_eq(current_fsuid(), GLOBAL_ROOT_UID) && gid_eq(current_fsgid(), GLOBAL_ROOT_GID))
		return 0;
	struct iattr iattr = {};
	iattr.ia_valid = ATTR_UID | ATTR_GID;
	iattr.ia_uid = current_fsuid();
	iattr.ia_gid = current_fsgid();
	return kernfs_setattr(kn, &iattr);
}

int cgroup_populated_show(struct seq_file *seq, void *);

int cgroup_add_file(struct cgroup *cgrp, struct cftype *cft)
{
	char name[CGROUP_FILE_NAME_MAX];
	struct kernfs_node *kn = __kernfs_create_file(cgrp->kn, cgroup_file_name(cgrp, cft, name),
						      cgroup_file_mode(cft), 0, cft->kf_ops, cft, nullptr, false,
						      nullptr);
	if (IS_ERR(kn))
		return static_cast<int>(PTR_ERR(kn));
	int ret = cgroup_kn_set_ugid(kn);
	if (ret) {
		kernfs_remove(kn);
		return ret;
	}
	if (cft->seq_show == cgroup_populated_show)
		cgrp->populated_kn = kn;
	return 0;
}

void cgroup_rm_file(struct cgroup *cgrp, const struct cftype *cft)
{
	char name[CGROUP_FILE_NAME_MAX];
	lockdep_assert_cgroup_mutex();
	kernfs_remove_by_name(cgrp->kn, cgroup_file_name(cgrp, cft, name));
}

int cgroup_addrm_files(struct cgroup *cgrp, struct cftype *cfts, bool is_add)
{
	lockdep_assert_cgroup_mutex();
	for (struct cftype *cft = cfts; cft->name[0]; cft++) {
		if ((cft->flags & CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp))
			continue;
		if ((cft->flags & CFTYPE_INSANE) && cgroup_sane_behavior(cgrp))
			continue;
		if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp))
			continue;
		if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp))
			continue;
		if (is_add) {
			int ret = cgroup_add_file(cgrp, cft);
			if (ret) {
				pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
				return ret;
			}
		} else {
			cgroup_rm_file(cgrp, cft);
		}
	}
	return 0;
}

void cgroup_clear_dir(struct cgroup *cgrp, unsigned int subsys_mask)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (!(subsys_mask & (1U << i)))
			continue;
		struct cftype *cfts;
		list_for_each_entry(cfts, &cgroup_subsys[i]->cfts, node)
			cgroup_addrm_files(cgrp, cfts, false);
	}
}

int cgroup_populate_dir(struct cgroup *cgrp, unsigned int subsys_mask)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (!(subsys_mask & (1U << i)))
			continue;
		struct cftype *cfts;
		list_for_each_entry(cfts, &cgroup_subsys[i]->cfts, node) {
			int ret = cgroup_addrm_files(cgrp, cfts, true);
			if (ret < 0) {
				cgroup_clear_dir(cgrp, subsys_mask);
				return ret;
			}
		}
	}
	return 0;
}

// ---- kernfs callbacks

int cgroup_seqfile_show(struct seq_file *m, void *arg)
{
	struct cftype *cft = seq_cft(m);
	struct cgroup_subsys_state *css = seq_css(m);
	if (cft->seq_show)
		return cft->seq_show(m, arg);
	if (cft->read_u64)
		seq_printf(m, "%llu\n", static_cast<unsigned long long>(cft->read_u64(css, cft)));
	else if (cft->read_s64)
		seq_printf(m, "%lld\n", static_cast<long long>(cft->read_s64(css, cft)));
	else
		return -EINVAL;
	return 0;
}

void *cgroup_seqfile_start(struct seq_file *seq, loff_t *ppos)
{
	return seq_cft(seq)->seq_start(seq, ppos);
}

void *cgroup_seqfile_next(struct seq_file *seq, void *v, loff_t *ppos)
{
	return seq_cft(seq)->seq_next(seq, v, ppos);
}

void cgroup_seqfile_stop(struct seq_file *seq, void *v)
{
	seq_cft(seq)->seq_stop(seq, v);
}

ssize_t cgroup_file_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cftype *cft = of_cft(of);
	if (cft->write)
		return cft->write(of, buf, nbytes, off);
	struct cgroup_subsys_state *css = of_css(of);
	int ret;
	if (cft->write_u64) {
		unsigned long long v;
		ret = kstrtoull(buf, 0, &v);
		if (!ret)
			ret = cft->write_u64(css, cft, v);
	} else if (cft->write_s64) {
		long long v;
		ret = kstrtoll(buf, 0, &v);
		if (!ret)
			ret = cft->write_s64(css, cft, v);
	} else {
		ret = -EINVAL;
	}
	return ret ?: static_cast<ssize_t>(nbytes);
}

constexpr struct kernfs_ops cgroup_kf_ops = {
	.seq_show = cgroup_seqfile_show,
	.seq_start = cgroup_seqfile_start,
	.seq_next = cgroup_seqfile_next,
	.seq_stop = cgroup_seqfile_stop,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
};

constexpr struct kernfs_ops cgroup_kf_single_ops = {
	.seq_show = cgroup_seqfile_show,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
};

void cgroup_exit_cftypes(struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft->name[0]; cft++) {
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE)
			kfree(cft->kf_ops);
		cft->kf_ops = nullptr;
		cft->ss = nullptr;
	}
}

int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft->name[0]; cft++) {
		WARN_ON(cft->ss || cft->kf_ops);
		const struct kernfs_ops *kf_ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE) {
			auto *copy = static_cast<struct kernfs_ops *>(kmalloc(sizeof(*kf_ops), GFP_KERNEL));
			if (!copy) {
				cgroup_exit_cftypes(cfts);
				return -ENOMEM;
			}
			*copy = *kf_ops;
			copy->atomic_write_len = cft->max_write_len;
			kf_ops = copy;
		}
		cft->kf_ops = kf_ops;
		cft->ss = ss;
	}
	return 0;
}

int cgroup_apply_cftypes(struct cftype *cfts, bool is_add)
{
	lockdep_assert_cgroup_mutex();
	struct cgroup_subsys *ss = cfts[0].ss;
	struct cgroup *root = &ss->root->cgrp;
	struct cgroup_subsys_state *css;
	int ret = 0;
	for (css = css_next_descendant_pre(nullptr, cgroup_css(root, ss)); css;
	     css = css_next_descendant_pre(css, cgroup_css(root, ss))) {
		struct cgroup *cgrp = css->cgroup;
		if (cgroup_is_dead(cgrp))
			continue;
		ret = cgroup_addrm_files(cgrp, cfts, is_add);
		if (ret)
			break;
	}
	if (is_add && !ret)
		kernfs_activate(root->kn);
	return ret;
}

int cgroup_rm_cftypes_locked(struct cftype *cfts)
{
	lockdep_assert_cgroup_mutex();
	if (!cfts || !cfts[0].ss)
		return -ENOENT;
	list_del(&cfts->node);
	cgroup_apply_cftypes(cfts, false);
	cgroup_exit_cftypes(cfts);
	return 0;
}

} // namespace

extern "C" int cgroup_rm_cftypes(struct cftype *cfts)
{
	MutexGuard guard(cgroup_mutex);
	return cgroup_rm_cftypes_locked(cfts);
}

extern "C" int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	if (ss->disabled || !cfts || !cfts[0].name[0])
		return 0;
	int ret = cgroup_init_cftypes(ss, cfts);
	if (ret)
		return ret;
	MutexGuard guard(cgroup_mutex);
	list_add_tail(&cfts->node, &ss->cfts);
	ret = cgroup_apply_cftypes(cfts, true);
	if (ret)
		cgroup_rm_cftypes_locked(cfts);
	return ret;
}

// ------------------------------------------------------------ live locking

namespace {

// Holds cgroup_mutex over a cgroup that is alive (online) for a control
// file's or directory's operation. The node's kernfs active protection is
// broken first, so that removing the directory under cgroup_mutex does not
// wait for this operation; the cgroup reference keeps the record.
class CgroupLiveLock {
public:
	[[nodiscard]] explicit CgroupLiveLock(struct kernfs_node *kn) : kn_(kn)
	{
		if (kernfs_type(kn) == KERNFS_DIR)
			held_ = static_cast<struct cgroup *>(kn->priv);
		else
			held_ = static_cast<struct cgroup *>(kn->parent->priv);
		css_get(&held_->self);
		kernfs_break_active_protection(kn_);
		mutex_lock(&cgroup_mutex);
	}
	~CgroupLiveLock()
	{
		mutex_unlock(&cgroup_mutex);
		kernfs_unbreak_active_protection(kn_);
		css_put(&held_->self);
	}
	CgroupLiveLock(const CgroupLiveLock &) = delete;
	CgroupLiveLock &operator=(const CgroupLiveLock &) = delete;

	// The cgroup, or null when it is gone.
	struct cgroup *cgroup() const { return cgroup_is_dead(held_) ? nullptr : held_; }

private:
	struct kernfs_node *kn_;
	struct cgroup *held_;
};

} // namespace

// ------------------------------------------------------------ process-ID lists

namespace {

constexpr int CGROUP_FILE_PROCS = 0;
constexpr int CGROUP_FILE_TASKS = 1;
constexpr size_t PIDLIST_TOO_LARGE = 8192; // bytes beyond which the array comes from vmalloc

struct cgroup_pidlist {
	struct {
		int type;
		struct pid_namespace *ns;
	} key;
	pid_t *list;
	int length;
	struct list_head links; // on owner->pidlists, newest first
	struct cgroup *owner;
	struct delayed_work destroy_dwork;
};

pid_t *pidlist_allocate(int count)
{
	size_t size = static_cast<size_t>(count) * sizeof(pid_t);
	if (size > PIDLIST_TOO_LARGE)
		return static_cast<pid_t *>(vmalloc(size));
	return static_cast<pid_t *>(kmalloc(size ? size : sizeof(pid_t), GFP_KERNEL));
}

void pidlist_free(void *p)
{
	kvfree(p);
}

void cgroup_pidlist_destroy_work_fn(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	auto *l = container(dwork, &cgroup_pidlist::destroy_dwork);
	struct cgroup_pidlist *tofree = nullptr;
	{
		MutexGuard guard(l->owner->pidlist_mutex);
		// Re-armed meanwhile: a reader came back, the list stays.
		if (!delayed_work_pending(dwork)) {
			list_del(&l->links);
			pidlist_free(l->list);
			put_pid_ns(l->key.ns);
			tofree = l;
		}
	}
	kfree(tofree);
}

// Every list of a freed cgroup goes at once.
void cgroup_pidlist_destroy_all(struct cgroup *cgrp)
{
	{
		MutexGuard guard(cgrp->pidlist_mutex);
		struct cgroup_pidlist *l, *tmp;
		list_for_each_entry_safe(l, tmp, &cgrp->pidlists, links)
			mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
	}
	flush_workqueue(cgroup_pidlist_destroy_wq);
	BUG_ON(!list_empty(&cgrp->pidlists));
}

struct cgroup_pidlist *cgroup_pidlist_find(struct cgroup *cgrp, int type)
{
	lockdep_assert_held(&cgrp->pidlist_mutex);
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct cgroup_pidlist *l;
	list_for_each_entry(l, &cgrp->pidlists, links) {
		if (l->key.type == type && l->key.ns == ns)
			return l;
	}
	return nullptr;
}

struct cgroup_pidlist *cgroup_pidlist_find_create(struct cgroup *cgrp, int type)
{
	struct cgroup_pidlist *l = cgroup_pidlist_find(cgrp, type);
	if (l)
		return l;
	l = static_cast<struct cgroup_pidlist *>(kzalloc(sizeof(*l), GFP_KERNEL));
	if (!l)
		return nullptr;
	INIT_DELAYED_WORK(&l->destroy_dwork, cgroup_pidlist_destroy_work_fn);
	l->key.type = type;
	l->key.ns = get_pid_ns(task_active_pid_ns(current));
	l->owner = cgrp;
	list_add(&l->links, &cgrp->pidlists);
	return l;
}

int pidlist_array_load(struct cgroup *cgrp, int type, struct cgroup_pidlist **lp)
{
	lockdep_assert_held(&cgrp->pidlist_mutex);
	int length = 0;
	{
		ReadSemGuard guard(css_set_rwsem);
		struct cgrp_cset_link *link;
		list_for_each_entry(link, &cgrp->cset_links, cset_link)
			length += atomic_read(&link->cset->refcount);
	}
	pid_t *array = pidlist_allocate(length);
	if (!array)
		return -ENOMEM;
	struct pid_namespace *ns = task_active_pid_ns(current);
	int n = 0;
	struct css_task_iter it;
	css_task_iter_start(&cgrp->self, &it);
	struct task_struct *tsk;
	while ((tsk = css_task_iter_next(&it))) {
		if (n == length)
			break;
		pid_t pid = type == CGROUP_FILE_PROCS ? pid_nr_ns(task_tgid(tsk), ns)
						      : __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
		if (pid > 0)
			array[n++] = pid;
	}
	css_task_iter_end(&it);
	length = cgroup_pidlist_order(array, n, cgroup_sane_behavior(cgrp), type == CGROUP_FILE_PROCS);

	struct cgroup_pidlist *l = cgroup_pidlist_find_create(cgrp, type);
	if (!l) {
		pidlist_free(array);
		return -ENOMEM;
	}
	pidlist_free(l->list);
	l->list = array;
	l->length = length;
	*lp = l;
	return 0;
}

void *cgroup_pidlist_start(struct seq_file *s, loff_t *pos)
{
	struct kernfs_open_file *of = seq_of(s);
	struct cgroup *cgrp = seq_css_cgroup(of);
	int type = seq_cft(s)->private_;
	// Released by cgroup_pidlist_stop, which kernfs calls after an error
	// too.
	mutex_lock(&cgrp->pidlist_mutex);
	// The list remembered by the open file is only a hint: it may have
	// been destroyed since.
	if (of->priv)
		of->priv = cgroup_pidlist_find(cgrp, type);
	if (!of->priv) {
		struct cgroup_pidlist *l;
		int ret = pidlist_array_load(cgrp, type, &l);
		if (ret)
			return ERR_PTR(ret);
		of->priv = l;
	}
	auto *l = static_cast<struct cgroup_pidlist *>(of->priv);
	bool sane = cgroup_sane_behavior(cgrp);
	int index = 0;
	if (*pos) {
		int end = l->length;
		while (index < end) {
			int mid = (index + end) / 2;
			pid_t v = cgroup_pid_fry(l->list[mid], sane);
			if (v == *pos) {
				index = mid;
				end = mid;
				break;
			} else if (v <= *pos) {
				index = mid + 1;
			} else {
				end = mid;
			}
		}
	}
	if (index >= l->length)
		return nullptr;
	pid_t *iter = l->list + index;
	*pos = cgroup_pid_fry(*iter, sane);
	return iter;
}

void cgroup_pidlist_stop(struct seq_file *s, void *)
{
	struct kernfs_open_file *of = seq_of(s);
	auto *l = static_cast<struct cgroup_pidlist *>(of->priv);
	if (l)
		mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, HZ);
	mutex_unlock(&seq_css_cgroup(of)->pidlist_mutex);
}

void *cgroup_pidlist_next(struct seq_file *s, void *v, loff_t *pos)
{
	struct kernfs_open_file *of = seq_of(s);
	auto *l = static_cast<struct cgroup_pidlist *>(of->priv);
	pid_t *p = static_cast<pid_t *>(v);
	pid_t *end = l->list + l->length;
	p++;
	if (p >= end)
		return nullptr;
	*pos = cgroup_pid_fry(*p, cgroup_sane_behavior(seq_css_cgroup(of)));
	return p;
}

int cgroup_pidlist_show(struct seq_file *s, void *v)
{
	seq_printf(s, "%d\n", *static_cast<pid_t *>(v));
	return 0;
}

// ---- writes of "tasks" and "cgroup.procs"

ssize_t __cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, bool threadgroup)
{
	int pid;
	if (kstrtoint(strim(buf), 0, &pid) || pid < 0)
		return -EINVAL;
	CgroupLiveLock live(of->kn);
	struct cgroup *cgrp = live.cgroup();
	if (!cgrp)
		return -ENODEV;
	while (true) {
		struct task_struct *tsk;
		{
			rcu_read_lock();
			if (pid) {
				tsk = find_task_by_vpid(pid);
				if (!tsk) {
					rcu_read_unlock();
					return -ESRCH;
				}
				const struct cred *cred = current_cred();
				const struct cred *tcred = __task_cred(tsk);
				if (!uid_eq(cred->euid, GLOBAL_ROOT_UID) && !uid_eq(cred->euid, tcred->uid) &&
				    !uid_eq(cred->euid, tcred->suid)) {
					rcu_read_unlock();
					return -EACCES;
				}
			} else {
				tsk = current;
			}
			if (threadgroup)
				tsk = tsk->group_leader;
			// Work-queue workers and kthreadd keep their places.
			if (tsk == kthreadd_task || (tsk->flags & PF_NO_SETAFFINITY)) {
				rcu_read_unlock();
				return -EINVAL;
			}
			get_task_struct(tsk);
			rcu_read_unlock();
		}
		int ret;
		{
			WriteSemGuard group(tsk->signal->group_rwsem);
			// An exec of another thread may have made a new leader.
			if (threadgroup && !thread_group_leader(tsk)) {
				ret = -EAGAIN;
			} else {
				ret = cgroup_attach_task(cgrp, tsk, threadgroup);
			}
		}
		put_task_struct(tsk);
		if (ret == -EAGAIN && threadgroup)
			continue;
		return ret ?: static_cast<ssize_t>(nbytes);
	}
}

ssize_t cgroup_tasks_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return __cgroup_procs_write(of, buf, nbytes, false);
}

ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return __cgroup_procs_write(of, buf, nbytes, true);
}

// ---- the other base files

u64 cgroup_clone_children_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
}

int cgroup_clone_children_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	if (val)
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
	else
		clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
	return 0;
}

int cgroup_sane_behavior_show(struct seq_file *seq, void *)
{
	seq_printf(seq, "%d\n", cgroup_sane_behavior(seq_css(seq)->cgroup));
	return 0;
}

void cgroup_print_ss_mask(struct seq_file *seq, unsigned int ss_mask)
{
	bool printed = false;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (ss_mask & (1U << i)) {
			if (printed)
				seq_putc(seq, ' ');
			seq_printf(seq, "%s", cgroup_subsys[i]->name);
			printed = true;
		}
	}
	if (printed)
		seq_putc(seq, '\n');
}

int cgroup_root_controllers_show(struct seq_file *seq, void *)
{
	cgroup_print_ss_mask(seq, seq_css(seq)->cgroup->root->subsys_mask);
	return 0;
}

int cgroup_controllers_show(struct seq_file *seq, void *)
{
	MutexGuard guard(cgroup_mutex);
	cgroup_print_ss_mask(seq, cgroup_parent(seq_css(seq)->cgroup)->child_subsys_mask);
	return 0;
}

int cgroup_subtree_control_show(struct seq_file *seq, void *)
{
	MutexGuard guard(cgroup_mutex);
	cgroup_print_ss_mask(seq, seq_css(seq)->cgroup->child_subsys_mask);
	return 0;
}

// Controllers enabled for children on the default hierarchy. Only the
// token grammar and the refusals stand: no controller that may be enabled
// here exists yet, so a valid request asks for nothing.
ssize_t cgroup_subtree_control_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	unsigned int enable = 0, disable = 0;
	buf = strim(buf);
	char *tok;
	while ((tok = strsep(&buf, " "))) {
		if (!*tok)
			continue;
		int found = -1;
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			struct cgroup_subsys *ss = cgroup_subsys[i];
			if (!ss->disabled && !strcmp(tok + 1, ss->name))
				found = i;
		}
		if (found < 0)
			return -EINVAL;
		if (*tok == '+') {
			enable |= 1U << found;
			disable &= ~(1U << found);
		} else if (*tok == '-') {
			disable |= 1U << found;
			enable &= ~(1U << found);
		} else {
			return -EINVAL;
		}
	}
	CgroupLiveLock live(of->kn);
	struct cgroup *cgrp = live.cgroup();
	if (!cgrp)
		return -ENODEV;
	enable &= ~cgrp->child_subsys_mask;
	disable &= cgrp->child_subsys_mask;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (!(enable & (1U << i)))
			continue;
		if (!(cgrp_dfl_root.subsys_mask & (1U << i)) ||
		    (cgroup_parent(cgrp) && !(cgroup_parent(cgrp)->child_subsys_mask & (1U << i))))
			return -ENOENT;
	}
	if (!enable && !disable)
		return static_cast<ssize_t>(nbytes);
	if (enable && cgroup_parent(cgrp) && cgroup_has_tasks(cgrp))
		return -EBUSY;
	return -EINVAL;
}

int cgroup_populated_show(struct seq_file *seq, void *)
{
	seq_printf(seq, "%d\n", seq_css(seq)->cgroup->populated_cnt != 0);
	return 0;
}

u64 cgroup_read_notify_on_release(struct cgroup_subsys_state *css, struct cftype *)
{
	return notify_on_release(css->cgroup);
}

int cgroup_write_notify_on_release(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	clear_bit(CGRP_RELEASABLE, &css->cgroup->flags);
	if (val)
		set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
	else
		clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
	return 0;
}

int cgroup_release_agent_show(struct seq_file *seq, void *)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	SpinLockGuard guard(release_agent_path_lock);
	seq_puts(seq, cgrp->root->release_agent_path);
	seq_putc(seq, '\n');
	return 0;
}

// The agent runs with full privileges, so naming it takes the
// administrator's capability in the initial namespace, not only the file's
// write permission.
ssize_t cgroup_release_agent_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	BUILD_BUG_ON(sizeof(cgrp_dfl_root.release_agent_path) < PATH_MAX);
	CgroupLiveLock live(of->kn);
	struct cgroup *cgrp = live.cgroup();
	if (!cgrp)
		return -ENODEV;
	SpinLockGuard guard(release_agent_path_lock);
	strlcpy(cgrp->root->release_agent_path, strim(buf), sizeof(cgrp->root->release_agent_path));
	return static_cast<ssize_t>(nbytes);
}

constexpr struct cftype make_cft(const char *name)
{
	struct cftype cft = {};
	for (size_t i = 0; name[i]; i++)
		cft.name[i] = name[i];
	return cft;
}


} // namespace

namespace {
struct cftype *build_base_files()
{
	static constinit struct cftype files[12] = {};
	int n = 0;
	auto add = [&](const char *name) -> struct cftype & {
		struct cftype &c = files[n++];
		c = make_cft(name);
		return c;
	};
	{
		auto &c = add("cgroup.procs");
		c.seq_start = cgroup_pidlist_start;
		c.seq_next = cgroup_pidlist_next;
		c.seq_stop = cgroup_pidlist_stop;
		c.seq_show = cgroup_pidlist_show;
		c.private_ = CGROUP_FILE_PROCS;
		c.write = cgroup_procs_write;
		c.mode = 0644;
	}
	{
		auto &c = add("cgroup.clone_children");
		c.flags = CFTYPE_INSANE;
		c.read_u64 = cgroup_clone_children_read;
		c.write_u64 = cgroup_clone_children_write;
	}
	{
		auto &c = add("cgroup.sane_behavior");
		c.flags = CFTYPE_ONLY_ON_ROOT;
		c.seq_show = cgroup_sane_behavior_show;
	}
	{
		auto &c = add("cgroup.controllers");
		c.flags = CFTYPE_ONLY_ON_DFL | CFTYPE_ONLY_ON_ROOT;
		c.seq_show = cgroup_root_controllers_show;
	}
	{
		auto &c = add("cgroup.controllers");
		c.flags = CFTYPE_ONLY_ON_DFL | CFTYPE_NOT_ON_ROOT;
		c.seq_show = cgroup_controllers_show;
	}
	{
		auto &c = add("cgroup.subtree_control");
		c.flags = CFTYPE_ONLY_ON_DFL;
		c.seq_show = cgroup_subtree_control_show;
		c.write = cgroup_subtree_control_write;
	}
	{
		auto &c = add("cgroup.populated");
		c.flags = CFTYPE_ONLY_ON_DFL | CFTYPE_NOT_ON_ROOT;
		c.seq_show = cgroup_populated_show;
	}
	{
		auto &c = add("tasks");
		c.flags = CFTYPE_INSANE;
		c.seq_start = cgroup_pidlist_start;
		c.seq_next = cgroup_pidlist_next;
		c.seq_stop = cgroup_pidlist_stop;
		c.seq_show = cgroup_pidlist_show;
		c.private_ = CGROUP_FILE_TASKS;
		c.write = cgroup_tasks_write;
		c.mode = 0644;
	}
	{
		auto &c = add("notify_on_release");
		c.flags = CFTYPE_INSANE;
		c.read_u64 = cgroup_read_notify_on_release;
		c.write_u64 = cgroup_write_notify_on_release;
	}
	{
		auto &c = add("release_agent");
		c.flags = CFTYPE_INSANE | CFTYPE_ONLY_ON_ROOT;
		c.seq_show = cgroup_release_agent_show;
		c.write = cgroup_release_agent_write;
		c.max_write_len = PATH_MAX - 1;
	}
	return files;
}
} // namespace

// ------------------------------------------------------------ life cycle

namespace {

void css_free_work_fn(struct work_struct *work);
void css_release(struct percpu_ref *ref);
void cgroup_destroy_root(struct cgroup_root *root);

void css_free_rcu_fn(struct callback_head *head)
{
	auto *css = container(head, &cgroup_subsys_state::callback_head);
	INIT_WORK(&css->destroy_work, css_free_work_fn);
	queue_work(cgroup_destroy_wq, &css->destroy_work);
}

void css_free_work_fn(struct work_struct *work)
{
	auto *css = container(work, &cgroup_subsys_state::destroy_work);
	struct cgroup *cgrp = css->cgroup;
	if (css->ss) {
		struct cgroup_subsys_state *parent = css->parent;
		if (parent)
			css_put(parent);
		css->ss->css_free(css);
		cgroup_put(cgrp);
		return;
	}
	atomic_dec(&cgrp->root->nr_cgrps);
	cgroup_pidlist_destroy_all(cgrp);
	if (cgroup_parent(cgrp)) {
		cgroup_put(cgroup_parent(cgrp));
		kernfs_put(cgrp->kn);
		kfree(cgrp);
	} else {
		cgroup_destroy_root(cgrp->root);
	}
}

void css_release_work_fn(struct work_struct *work)
{
	auto *css = container(work, &cgroup_subsys_state::destroy_work);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;
	{
		MutexGuard guard(cgroup_mutex);
		css->flags |= CSS_RELEASED;
		list_del_rcu(&css->sibling);
		if (ss) {
			cgroup_idr_remove(&ss->css_idr, css->id);
		} else {
			cgroup_idr_remove(&cgrp->root->cgroup_idr, cgrp->id);
			cgrp->id = -1;
			// Readers of the node's cgroup pointer go by RCU.
			if (cgrp->kn)
				rcu_assign_pointer(cgrp->kn->priv, nullptr);
		}
	}
	call_rcu_sched(&css->callback_head, css_free_rcu_fn);
}

void css_release(struct percpu_ref *ref)
{
	auto *css = container(ref, &cgroup_subsys_state::refcnt);
	INIT_WORK(&css->destroy_work, css_release_work_fn);
	queue_work(cgroup_destroy_wq, &css->destroy_work);
}

void init_and_link_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp)
{
	lockdep_assert_cgroup_mutex();
	cgroup_get(cgrp);
	*css = {};
	css->cgroup = cgrp;
	css->ss = ss;
	INIT_LIST_HEAD(&css->sibling);
	INIT_LIST_HEAD(&css->children);
	css->serial_nr = css_serial_nr_next++;
	if (cgroup_parent(cgrp)) {
		css->parent = cgroup_css(cgroup_parent(cgrp), ss);
		css_get(css->parent);
	}
	BUG_ON(cgroup_css(cgrp, ss));
}

int online_css(struct cgroup_subsys_state *css)
{
	lockdep_assert_cgroup_mutex();
	struct cgroup_subsys *ss = css->ss;
	int ret = ss->css_online ? ss->css_online(css) : 0;
	if (!ret) {
		css->flags |= CSS_ONLINE;
		rcu_assign_pointer(css->cgroup->subsys[ss->id], css);
	}
	return ret;
}

void offline_css(struct cgroup_subsys_state *css)
{
	lockdep_assert_cgroup_mutex();
	struct cgroup_subsys *ss = css->ss;
	if (!(css->flags & CSS_ONLINE))
		return;
	if (ss->css_offline)
		ss->css_offline(css);
	css->flags &= ~CSS_ONLINE;
	RCU_INIT_POINTER(css->cgroup->subsys[ss->id], nullptr);
	wake_up_all(&css->cgroup->offline_waitq);
}

int create_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	lockdep_assert_cgroup_mutex();
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup_subsys_state *parent_css = cgroup_css(parent, ss);
	struct cgroup_subsys_state *css = ss->css_alloc(parent_css);
	if (IS_ERR(css))
		return static_cast<int>(PTR_ERR(css));
	init_and_link_css(css, ss, cgrp);
	// Readers may have seen the state through its links: it goes after a
	// grace period.
	ScopeExit free_css([&] { call_rcu_sched(&css->callback_head, css_free_rcu_fn); });
	int err = percpu_ref_init(&css->refcnt, css_release);
	if (err)
		return err;
	ScopeExit cancel_ref([&] { percpu_ref_cancel_init(&css->refcnt); });
	err = cgroup_idr_alloc(&ss->css_idr, nullptr, 2, 0, GFP_NOWAIT);
	if (err < 0)
		return err;
	css->id = err;
	ScopeExit remove_id([&] { cgroup_idr_remove(&ss->css_idr, css->id); });
	{
		struct cftype *cfts;
		err = 0;
		list_for_each_entry(cfts, &ss->cfts, node) {
			err = cgroup_addrm_files(cgrp, cfts, true);
			if (err)
				break;
		}
		if (err)
			return err;
	}
	list_add_tail_rcu(&css->sibling, &parent_css->children);
	cgroup_idr_replace(&ss->css_idr, css, css->id);
	err = online_css(css);
	if (err) {
		list_del_rcu(&css->sibling);
		struct cftype *cfts;
		list_for_each_entry(cfts, &ss->cfts, node)
			cgroup_addrm_files(cgrp, cfts, false);
		return err;
	}
	remove_id.release();
	cancel_ref.release();
	free_css.release();
	if (ss->broken_hierarchy && !ss->warned_broken_hierarchy && cgroup_parent(parent)) {
		pr_warn("cgroup: %s (%d) created nested cgroup for controller \"%s\" which has incomplete hierarchy support. Nested cgroups may change behavior in the future.\n",
			current->comm, current->pid, ss->name);
		if (!strcmp(ss->name, "memory"))
			pr_warn("cgroup: \"memory\" requires setting use_hierarchy to 1 on the root\n");
		ss->warned_broken_hierarchy = true;
	}
	return 0;
}

void css_killed_work_fn(struct work_struct *work)
{
	auto *css = container(work, &cgroup_subsys_state::destroy_work);
	{
		MutexGuard guard(cgroup_mutex);
		offline_css(css);
	}
	css_put(css);
}

void css_killed_ref_fn(struct percpu_ref *ref)
{
	auto *css = container(ref, &cgroup_subsys_state::refcnt);
	INIT_WORK(&css->destroy_work, css_killed_work_fn);
	queue_work(cgroup_destroy_wq, &css->destroy_work);
}

void kill_css(struct cgroup_subsys_state *css)
{
	lockdep_assert_cgroup_mutex();
	struct cftype *cfts;
	list_for_each_entry(cfts, &css->ss->cfts, node)
		cgroup_addrm_files(css->cgroup, cfts, false);
	// Kept until offlining is done.
	css_get(css);
	percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref_fn);
}

void init_cgroup_housekeeping(struct cgroup *cgrp)
{
	INIT_LIST_HEAD(&cgrp->self.sibling);
	INIT_LIST_HEAD(&cgrp->self.children);
	INIT_LIST_HEAD(&cgrp->cset_links);
	INIT_LIST_HEAD(&cgrp->release_list);
	INIT_LIST_HEAD(&cgrp->pidlists);
	mutex_init(&cgrp->pidlist_mutex);
	cgrp->self.cgroup = cgrp;
	cgrp->self.flags |= CSS_ONLINE;
	for (auto &l : cgrp->e_csets)
		INIT_LIST_HEAD(&l);
	init_waitqueue_head(&cgrp->offline_waitq);
}

int cgroup_destroy_locked(struct cgroup *cgrp)
{
	lockdep_assert_cgroup_mutex();
	{
		ReadSemGuard guard(css_set_rwsem);
		if (!list_empty(&cgrp->cset_links))
			return -EBUSY;
	}
	if (css_has_online_children(&cgrp->self))
		return -EBUSY;

	cgrp->self.flags &= ~CSS_ONLINE;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys_state *css = cgroup_css(cgrp, cgroup_subsys[i]);
		if (css)
			kill_css(css);
	}
	{
		RawSpinLockGuard guard(release_list_lock);
		if (!list_empty(&cgrp->release_list))
			list_del_init(&cgrp->release_list);
	}
	kernfs_remove(cgrp->kn);
	struct cgroup *parent = cgroup_parent(cgrp);
	set_bit(CGRP_RELEASABLE, &parent->flags);
	check_for_release(parent);
	percpu_ref_kill(&cgrp->self.refcnt);
	return 0;
}

int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
	if (strchr(name, '\n'))
		return -EINVAL;
	CgroupLiveLock live(parent_kn);
	struct cgroup *parent = live.cgroup();
	if (!parent)
		return -ENODEV;
	struct cgroup_root *root = parent->root;

	auto *cgrp = static_cast<struct cgroup *>(kzalloc(sizeof(struct cgroup), GFP_KERNEL));
	if (!cgrp)
		return -ENOMEM;
	if (percpu_ref_init(&cgrp->self.refcnt, css_release)) {
		kfree(cgrp);
		return -ENOMEM;
	}
	cgrp->id = cgroup_idr_alloc(&root->cgroup_idr, nullptr, 2, 0, GFP_NOWAIT);
	if (cgrp->id < 0) {
		percpu_ref_cancel_init(&cgrp->self.refcnt);
		kfree(cgrp);
		return -ENOMEM;
	}
	init_cgroup_housekeeping(cgrp);
	cgrp->self.parent = &parent->self;
	cgrp->root = root;
	if (notify_on_release(parent))
		set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);

	struct kernfs_node *kn = kernfs_create_dir(parent->kn, name, mode, cgrp);
	if (IS_ERR(kn)) {
		cgroup_idr_remove(&root->cgroup_idr, cgrp->id);
		percpu_ref_cancel_init(&cgrp->self.refcnt);
		kfree(cgrp);
		return static_cast<int>(PTR_ERR(kn));
	}
	cgrp->kn = kn;
	kernfs_get(kn); // dropped when the cgroup is freed

	cgrp->self.serial_nr = css_serial_nr_next++;
	list_add_tail_rcu(&cgrp->self.sibling, &cgroup_parent(cgrp)->self.children);
	atomic_inc(&root->nr_cgrps);
	cgroup_get(parent);
	cgroup_idr_replace(&root->cgroup_idr, cgrp, cgrp->id);

	int ret = cgroup_kn_set_ugid(kn);
	if (!ret)
		ret = cgroup_addrm_files(cgrp, cgroup_base_files, true);
	for (int i = 0; !ret && i < CGROUP_SUBSYS_COUNT; i++) {
		if (parent->child_subsys_mask & (1U << i))
			ret = create_css(cgrp, cgroup_subsys[i]);
	}
	if (ret) {
		cgroup_destroy_locked(cgrp);
		return ret;
	}
	if (!cgroup_on_dfl(cgrp))
		cgrp->child_subsys_mask = parent->child_subsys_mask;
	kernfs_activate(kn);
	return 0;
}

int cgroup_rmdir(struct kernfs_node *kn)
{
	CgroupLiveLock live(kn);
	struct cgroup *cgrp = live.cgroup();
	if (!cgrp)
		return 0;
	cgroup_get(cgrp);
	int ret = cgroup_destroy_locked(cgrp);
	cgroup_put(cgrp);
	return ret;
}

} // namespace

// ------------------------------------------------------------ release agent

namespace {

void check_for_release(struct cgroup *cgrp)
{
	if (!test_bit(CGRP_RELEASABLE, &cgrp->flags) || !notify_on_release(cgrp) || cgroup_has_tasks(cgrp))
		return;
	if (css_has_online_children(&cgrp->self))
		return;
	bool need_schedule = false;
	{
		RawSpinLockGuard guard(release_list_lock);
		if (!cgroup_is_dead(cgrp) && list_empty(&cgrp->release_list)) {
			list_add(&cgrp->release_list, &release_list);
			need_schedule = true;
		}
	}
	if (need_schedule)
		schedule_work(&release_agent_work);
}

void cgroup_release_agent(struct work_struct *)
{
	MutexGuard guard(cgroup_mutex);
	while (true) {
		struct cgroup *cgrp;
		{
			RawSpinLockGuard lock(release_list_lock);
			if (list_empty(&release_list))
				break;
			cgrp = list_first_entry(&release_list, struct cgroup, release_list);
			list_del_init(&cgrp->release_list);
		}
		char *pathbuf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
		char *agentbuf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
		char *path = pathbuf ? kernfs_path(cgrp->kn, pathbuf, PATH_MAX) : nullptr;
		if (path && agentbuf) {
			{
				SpinLockGuard lock(release_agent_path_lock);
				strlcpy(agentbuf, cgrp->root->release_agent_path, PATH_MAX);
			}
			// An argument vector, never a shell command line.
			char *argv[] = {agentbuf, path, nullptr};
			char home[] = "HOME=/";
			char pathenv[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
			char *envp[] = {home, pathenv, nullptr};
			if (agentbuf[0])
				guard.call_unlocked([&] { call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC); });
		}
		kfree(agentbuf);
		kfree(pathbuf);
	}
}

} // namespace

// ------------------------------------------------------------ hierarchies

namespace {

void init_cgroup_root(struct cgroup_root *root, const struct cgroup_sb_opts *opts)
{
	struct cgroup *cgrp = &root->cgrp;
	INIT_LIST_HEAD(&root->root_list);
	atomic_set(&root->nr_cgrps, 1);
	cgrp->root = root;
	init_cgroup_housekeeping(cgrp);
	idr_init(&root->cgroup_idr);
	root->flags = opts->flags;
	if (opts->release_agent)
		strlcpy(root->release_agent_path, opts->release_agent,
			min(opts->release_agent_len + 1, sizeof(root->release_agent_path)));
	if (opts->name)
		strlcpy(root->name, opts->name, min(opts->name_len + 1, sizeof(root->name)));
	if (opts->cpuset_clone_children)
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags);
}

int rebind_subsystems(struct cgroup_root *dst_root, unsigned int ss_mask)
{
	lockdep_assert_cgroup_mutex();
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (!(ss_mask & (1U << i)))
			continue;
		struct cgroup_subsys *ss = cgroup_subsys[i];
		if (css_next_child(nullptr, cgroup_css(&ss->root->cgrp, ss)))
			return -EBUSY;
		if (ss->root != &cgrp_dfl_root && dst_root != &cgrp_dfl_root)
			return -EBUSY;
	}
	int ret = cgroup_populate_dir(&dst_root->cgrp, ss_mask);
	if (ret) {
		if (dst_root != &cgrp_dfl_root)
			return ret;
		if (cgrp_dfl_root_visible) {
			pr_warn("cgroup: failed to create files (%d) while rebinding 0x%x to default root\n", ret,
				ss_mask);
			pr_warn("cgroup: you may retry by moving them to a different hierarchy and unbinding\n");
		}
	}
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (ss_mask & (1U << i))
			cgroup_clear_dir(&cgroup_subsys[i]->root->cgrp, 1U << i);
	}
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (!(ss_mask & (1U << i)))
			continue;
		struct cgroup_subsys *ss = cgroup_subsys[i];
		struct cgroup_root *src_root = ss->root;
		struct cgroup_subsys_state *css = cgroup_css(&src_root->cgrp, ss);
		WARN_ON(!css || cgroup_css(&dst_root->cgrp, ss));
		RCU_INIT_POINTER(src_root->cgrp.subsys[i], nullptr);
		rcu_assign_pointer(dst_root->cgrp.subsys[i], css);
		ss->root = dst_root;
		css->cgroup = &dst_root->cgrp;
		{
			WriteSemGuard guard(css_set_rwsem);
			for_each_css_set([&](struct css_set *cset) {
				list_move_tail(&cset->e_cset_node[i], &dst_root->cgrp.e_csets[i]);
			});
		}
		src_root->subsys_mask &= ~(1U << i);
		src_root->cgrp.child_subsys_mask &= ~(1U << i);
		dst_root->subsys_mask |= 1U << i;
		if (dst_root != &cgrp_dfl_root)
			dst_root->cgrp.child_subsys_mask |= 1U << i;
		if (ss->bind)
			ss->bind(css);
	}
	kernfs_activate(dst_root->cgrp.kn);
	return 0;
}

int cgroup_setup_root(struct cgroup_root *root, unsigned int ss_mask)
{
	lockdep_assert_cgroup_mutex();
	struct cgroup *root_cgrp = &root->cgrp;
	int ret = cgroup_idr_alloc(&root->cgroup_idr, root_cgrp, 1, 2, GFP_NOWAIT);
	if (ret < 0)
		return ret;
	root_cgrp->id = ret;
	// Links left over once every css_set is linked are freed, as are all of
	// them on failure; the list is empty until they are allocated.
	struct list_head tmp_links;
	INIT_LIST_HEAD(&tmp_links);
	ScopeExit free_links([&] { free_cgrp_cset_links(&tmp_links); });
	ret = percpu_ref_init(&root_cgrp->self.refcnt, css_release);
	if (ret)
		return ret;
	ScopeExit cancel_ref([&] { percpu_ref_cancel_init(&root_cgrp->self.refcnt); });
	// Only holders of cgroup_mutex add css_sets.
	ret = allocate_cgrp_cset_links(css_set_count, &tmp_links);
	if (ret)
		return ret;
	ret = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 0, 0, GFP_KERNEL);
	if (ret < 0)
		return ret;
	root->hierarchy_id = ret;
	ScopeExit remove_hierarchy_id([&] {
		idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
		root->hierarchy_id = 0;
	});
	root->kf_root = kernfs_create_root(&cgroup_kf_syscall_ops, KERNFS_ROOT_CREATE_DEACTIVATED, root_cgrp);
	if (IS_ERR(root->kf_root))
		return static_cast<int>(PTR_ERR(root->kf_root));
	ScopeExit destroy_kf_root([&] {
		kernfs_destroy_root(root->kf_root);
		root->kf_root = nullptr;
	});
	root_cgrp->kn = root->kf_root->kn;
	ret = cgroup_addrm_files(root_cgrp, cgroup_base_files, true);
	if (ret)
		return ret;
	ret = rebind_subsystems(root, ss_mask);
	if (ret)
		return ret;
	destroy_kf_root.release();
	remove_hierarchy_id.release();
	cancel_ref.release();

	list_add(&root->root_list, &cgroup_roots);
	cgroup_root_count++;
	{
		WriteSemGuard guard(css_set_rwsem);
		for_each_css_set([&](struct css_set *cset) { link_css_set(&tmp_links, cset, root_cgrp); });
	}
	BUG_ON(!list_empty(&root_cgrp->self.children));
	BUG_ON(atomic_read(&root->nr_cgrps) != 1);
	kernfs_activate(root_cgrp->kn);
	return 0;
}

void cgroup_free_root(struct cgroup_root *root)
{
	if (!root)
		return;
	WARN_ON_ONCE(root->hierarchy_id);
	idr_destroy(&root->cgroup_idr);
	kfree(root);
}

void cgroup_destroy_root(struct cgroup_root *root)
{
	struct cgroup *cgrp = &root->cgrp;
	{
		MutexGuard guard(cgroup_mutex);
		BUG_ON(atomic_read(&root->nr_cgrps));
		BUG_ON(!list_empty(&cgrp->self.children));
		rebind_subsystems(&cgrp_dfl_root, root->subsys_mask);
		{
			WriteSemGuard sem(css_set_rwsem);
			struct cgrp_cset_link *link, *tmp;
			list_for_each_entry_safe(link, tmp, &cgrp->cset_links, cset_link) {
				list_del(&link->cset_link);
				list_del(&link->cgrp_link);
				kfree(link);
			}
		}
		if (!list_empty(&root->root_list)) {
			list_del(&root->root_list);
			cgroup_root_count--;
		}
		idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
		root->hierarchy_id = 0;
	}
	kernfs_destroy_root(root->kf_root);
	cgroup_free_root(root);
}

cgroup_option_subsys *option_subsys_table(struct cgroup_option_subsys *table)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		table[i] = {cgroup_subsys[i]->name, !cgroup_subsys[i]->disabled};
	return table;
}

// Parses the options; the strings are copied out of the option text.
int parse_cgroupfs_options(const char *data, struct cgroup_sb_opts *opts)
{
	struct cgroup_option_subsys table[CGROUP_SUBSYS_COUNT];
	int ret = cgroup_parse_options(data, option_subsys_table(table), opts);
	if (opts->sane_warning)
		pr_warn("cgroup: sane_behavior: this is still under development and its behaviors will change, proceed at your own risk\n");
	if (opts->sane_conflict)
		pr_err("cgroup: sane_behavior: noprefix, xattr, clone_children, release_agent and name are not allowed\n");
	return ret;
}

bool release_agent_allowed(const struct cgroup_sb_opts *opts)
{
	return !opts->release_agent || capable(CAP_SYS_ADMIN);
}

int cgroup_remount(struct kernfs_root *kf_root, int *, char *data)
{
	struct cgroup_root *root = static_cast<struct cgroup *>(kf_root->kn->priv)->root;
	if (root->flags & CGRP_ROOT_SANE_BEHAVIOR) {
		pr_err("cgroup: sane_behavior: remount is not allowed\n");
		return -EINVAL;
	}
	MutexGuard guard(cgroup_mutex);
	struct cgroup_sb_opts opts;
	int ret = parse_cgroupfs_options(data, &opts);
	if (ret)
		return ret;
	if (!release_agent_allowed(&opts))
		return -EPERM;
	if (opts.subsys_mask != root->subsys_mask || opts.release_agent)
		pr_warn("cgroup: option changes via remount are deprecated (pid=%d comm=%s)\n",
			task_tgid_nr(current), current->comm);
	unsigned int added = opts.subsys_mask & ~root->subsys_mask;
	unsigned int removed = root->subsys_mask & ~opts.subsys_mask;
	char newname[MAX_CGROUP_ROOT_NAMELEN] = "";
	if (opts.name)
		strlcpy(newname, opts.name, min(opts.name_len + 1, sizeof(newname)));
	if ((opts.flags ^ root->flags) & CGRP_ROOT_OPTION_MASK || (opts.name && strcmp(newname, root->name))) {
		pr_err("cgroup: option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"\n",
		       opts.flags & CGRP_ROOT_OPTION_MASK, newname, root->flags & CGRP_ROOT_OPTION_MASK,
		       root->name);
		return -EINVAL;
	}
	if (!list_empty(&root->cgrp.self.children))
		return -EBUSY;
	ret = rebind_subsystems(root, added);
	if (ret)
		return ret;
	rebind_subsystems(&cgrp_dfl_root, removed);
	if (opts.release_agent) {
		SpinLockGuard lock(release_agent_path_lock);
		strlcpy(root->release_agent_path, opts.release_agent,
			min(opts.release_agent_len + 1, sizeof(root->release_agent_path)));
	}
	return 0;
}

int cgroup_show_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
	struct cgroup_root *root = static_cast<struct cgroup *>(kf_root->kn->priv)->root;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (root->subsys_mask & (1U << i))
			seq_printf(seq, ",%s", cgroup_subsys[i]->name);
	}
	if (root->flags & CGRP_ROOT_SANE_BEHAVIOR)
		seq_puts(seq, ",sane_behavior");
	if (root->flags & CGRP_ROOT_NOPREFIX)
		seq_puts(seq, ",noprefix");
	if (root->flags & CGRP_ROOT_XATTR)
		seq_puts(seq, ",xattr");
	{
		SpinLockGuard lock(release_agent_path_lock);
		if (root->release_agent_path[0])
			seq_printf(seq, ",release_agent=%s", root->release_agent_path);
	}
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags))
		seq_puts(seq, ",clone_children");
	if (root->name[0])
		seq_printf(seq, ",name=%s", root->name);
	return 0;
}

int cgroup_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name)
{
	if (kernfs_type(kn) != KERNFS_DIR)
		return -ENOTDIR;
	if (kn->parent != new_parent)
		return -EIO;
	struct cgroup *cgrp = static_cast<struct cgroup *>(kn->priv);
	if (cgroup_sane_behavior(cgrp))
		return -EPERM;
	kernfs_break_active_protection(new_parent);
	kernfs_break_active_protection(kn);
	int ret;
	{
		MutexGuard guard(cgroup_mutex);
		ret = kernfs_rename_ns(kn, new_parent, new_name, nullptr);
	}
	kernfs_unbreak_active_protection(kn);
	kernfs_unbreak_active_protection(new_parent);
	return ret;
}

// A mount that must wait for a hierarchy being destroyed sleeps a little
// and has the call repeated.
int restart_mount()
{
	msleep(10);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// What cgroup_mount_root_locked() answers when a hierarchy being destroyed
// is in the way: the mount is retried once the mutex is dropped.
constexpr int CGROUP_MOUNT_RETRY = 1;

// Finds the hierarchy the options name, or sets a new one up; cgroup_mutex
// held. 0 with *rootp referenced (and *pinned_sbp holding the superblock of
// an existing hierarchy), CGROUP_MOUNT_RETRY, or an error with nothing held.
int cgroup_mount_root_locked(struct cgroup_sb_opts *opts, struct cgroup_root **rootp,
			     struct super_block **pinned_sbp)
{
	lockdep_assert_held(&cgroup_mutex);
	if (!opts->subsys_mask && !opts->none && !opts->name) {
		cgrp_dfl_root_visible = true;
		*rootp = &cgrp_dfl_root;
		cgroup_get(&cgrp_dfl_root.cgrp);
		return 0;
	}
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = cgroup_subsys[i];
		if (!(opts->subsys_mask & (1U << i)) || ss->root == &cgrp_dfl_root)
			continue;
		if (!percpu_ref_tryget_live(&ss->root->cgrp.self.refcnt))
			return CGROUP_MOUNT_RETRY;
		cgroup_put(&ss->root->cgrp);
	}
	char wanted[MAX_CGROUP_ROOT_NAMELEN] = "";
	if (opts->name)
		strlcpy(wanted, opts->name, min(opts->name_len + 1, sizeof(wanted)));
	struct cgroup_root *root;
	list_for_each_entry(root, &cgroup_roots, root_list) {
		bool name_match = false;
		if (root == &cgrp_dfl_root)
			continue;
		if (opts->name) {
			if (strcmp(wanted, root->name))
				continue;
			name_match = true;
		}
		if ((opts->subsys_mask || opts->none) && opts->subsys_mask != root->subsys_mask) {
			if (!name_match)
				continue;
			return -EBUSY;
		}
		if ((root->flags ^ opts->flags) & CGRP_ROOT_OPTION_MASK) {
			if ((root->flags | opts->flags) & CGRP_ROOT_SANE_BEHAVIOR) {
				pr_err("cgroup: sane_behavior: new mount options should match the existing superblock\n");
				return -EINVAL;
			}
			pr_warn("cgroup: new mount options do not match the existing superblock, will be ignored\n");
		}
		struct super_block *pinned_sb = kernfs_pin_sb(root->kf_root, nullptr);
		if (IS_ERR(pinned_sb) || !percpu_ref_tryget_live(&root->cgrp.self.refcnt)) {
			if (!IS_ERR_OR_NULL(pinned_sb))
				deactivate_super(pinned_sb);
			return CGROUP_MOUNT_RETRY;
		}
		*rootp = root;
		*pinned_sbp = pinned_sb;
		return 0;
	}
	if (!opts->subsys_mask && !opts->none)
		return -EINVAL;
	root = static_cast<struct cgroup_root *>(kzalloc(sizeof(*root), GFP_KERNEL));
	if (!root)
		return -ENOMEM;
	init_cgroup_root(root, opts);
	int ret = cgroup_setup_root(root, opts->subsys_mask);
	if (ret) {
		cgroup_free_root(root);
		return ret;
	}
	*rootp = root;
	return 0;
}

struct dentry *cgroup_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	cgroup_enable_task_cg_lists();
	struct cgroup_sb_opts opts;
	struct cgroup_root *root = nullptr;
	struct super_block *pinned_sb = nullptr;
	int ret;
	{
		MutexGuard guard(cgroup_mutex);
		ret = parse_cgroupfs_options(static_cast<const char *>(data), &opts);
		if (ret)
			return ERR_PTR<struct dentry>(ret);
		if (!release_agent_allowed(&opts))
			return ERR_PTR<struct dentry>(-EPERM);
		ret = cgroup_mount_root_locked(&opts, &root, &pinned_sb);
	}
	// The retry sleeps, so it waits until the mutex is dropped.
	if (ret == CGROUP_MOUNT_RETRY)
		return ERR_PTR<struct dentry>(restart_mount());
	if (ret)
		return ERR_PTR<struct dentry>(ret);

	bool new_sb = false;
	struct dentry *dentry = kernfs_mount(fs_type, flags, root->kf_root, CGROUP_SUPER_MAGIC, &new_sb);
	if (IS_ERR(dentry) || !new_sb)
		cgroup_put(&root->cgrp);
	if (pinned_sb) {
		WARN_ON(new_sb);
		deactivate_super(pinned_sb);
	}
	return dentry;
}

void cgroup_kill_sb(struct super_block *sb)
{
	struct kernfs_root *kf_root = kernfs_root_from_sb(sb);
	struct cgroup_root *root = static_cast<struct cgroup *>(kf_root->kn->priv)->root;
	// A hierarchy with child cgroups stays, to be found by a later mount.
	if (css_has_online_children(&root->cgrp.self) || root == &cgrp_dfl_root)
		cgroup_put(&root->cgrp);
	else
		percpu_ref_kill(&root->cgrp.self.refcnt);
	kernfs_kill_sb(sb);
}

struct file_system_type cgroup_fs_type = {
	.name = "cgroup",
	.mount = cgroup_mount,
	.kill_sb = cgroup_kill_sb,
};

} // namespace

namespace {
struct kernfs_syscall_ops cgroup_kf_syscall_ops = {
	.remount_fs = cgroup_remount,
	.show_options = cgroup_show_options,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.rename = cgroup_rename,
};
} // namespace

// ------------------------------------------------------------ proc files

extern "C" int proc_cgroup_show(struct seq_file *m, void *)
{
	char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	struct task_struct *tsk = get_pid_task(static_cast<struct pid *>(m->private_), PIDTYPE_PID);
	int retval = 0;
	if (!tsk) {
		retval = -ESRCH;
	} else {
		MutexGuard guard(cgroup_mutex);
		ReadSemGuard sem(css_set_rwsem);
		struct cgroup_root *root;
		list_for_each_entry(root, &cgroup_roots, root_list) {
			if (root == &cgrp_dfl_root && !cgrp_dfl_root_visible)
				continue;
			seq_printf(m, "%d:", root->hierarchy_id);
			int count = 0;
			for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
				if (root->subsys_mask & (1U << i))
					seq_printf(m, "%s%s", count++ ? "," : "", cgroup_subsys[i]->name);
			}
			if (root->name[0])
				seq_printf(m, "%sname=%s", count ? "," : "", root->name);
			seq_putc(m, ':');
			struct cgroup *cgrp = task_cgroup_from_root(tsk, root);
			char *path = kernfs_path(cgrp->kn, buf, PATH_MAX);
			if (!path) {
				retval = -ENAMETOOLONG;
				break;
			}
			seq_puts(m, path);
			seq_putc(m, '\n');
		}
	}
	if (tsk)
		put_task_struct(tsk);
	kfree(buf);
	return retval;
}

extern "C" char *task_cgroup_path(struct task_struct *task, char *buf, size_t buflen)
{
	MutexGuard guard(cgroup_mutex);
	ReadSemGuard sem(css_set_rwsem);
	int hierarchy_id = 1;
	struct cgroup_root *root = static_cast<struct cgroup_root *>(idr_get_next(&cgroup_hierarchy_idr, &hierarchy_id));
	if (root)
		return kernfs_path(task_cgroup_from_root(task, root)->kn, buf, buflen);
	if (strlcpy(buf, "/", buflen) < buflen)
		return buf;
	return nullptr;
}
EXPORT_SYMBOL_GPL(task_cgroup_path);

namespace {

int proc_cgroupstats_show(struct seq_file *m, void *)
{
	seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
	MutexGuard guard(cgroup_mutex);
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = cgroup_subsys[i];
		seq_printf(m, "%s\t%d\t%d\t%d\n", ss->name, ss->root->hierarchy_id,
			   atomic_read(&ss->root->nr_cgrps), !ss->disabled);
	}
	return 0;
}

int cgroupstats_open(struct inode *, struct file *file)
{
	return single_open(file, proc_cgroupstats_show, nullptr);
}

const struct file_operations proc_cgroupstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cgroupstats_open,
	.release = single_release,
};

// ------------------------------------------------------------ start-up

void __init cgroup_init_subsys(struct cgroup_subsys *ss, bool early)
{
	pr_info("Initializing cgroup subsys %s\n", ss->name);
	MutexGuard guard(cgroup_mutex);
	idr_init(&ss->css_idr);
	INIT_LIST_HEAD(&ss->cfts);
	ss->root = &cgrp_dfl_root;
	struct cgroup_subsys_state *css = ss->css_alloc(cgroup_css(&cgrp_dfl_root.cgrp, ss));
	BUG_ON(IS_ERR(css));
	init_and_link_css(css, ss, &cgrp_dfl_root.cgrp);
	css->flags |= CSS_NO_REF;
	if (early) {
		css->id = 1;
	} else {
		css->id = cgroup_idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
		BUG_ON(css->id < 0);
	}
	init_css_set.subsys[ss->id] = css;
	need_forkexit_callback |= ss->fork || ss->exit;
	BUG_ON(!list_empty(&init_task.tasks));
	BUG_ON(online_css(css));
}

int __init cgroup_set_enabled(char *str, int disabled)
{
	char *token;
	while ((token = strsep(&str, ",")) != nullptr) {
		if (!*token)
			continue;
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			struct cgroup_subsys *ss = cgroup_subsys[i];
			if (strcmp(token, ss->name))
				continue;
			// A controller that is not built stays off.
			if (!disabled && !cgroup_subsys_built[i])
				continue;
			ss->disabled = disabled;
			pr_info("%sabling %s control group subsystem\n", disabled ? "Dis" : "En", ss->name);
		}
	}
	return 1;
}

int __init cgroup_disable(char *str)
{
	return cgroup_set_enabled(str, 1);
}
__setup("cgroup_disable=", cgroup_disable);

int __init cgroup_enable(char *str)
{
	return cgroup_set_enabled(str, 0);
}
__setup("cgroup_enable=", cgroup_enable);

} // namespace

extern "C" void __init cgroup_init_early(void)
{
	static struct cgroup_sb_opts opts = {};
	opts.flags = CGRP_ROOT_SANE_BEHAVIOR;
	init_cgroup_root(&cgrp_dfl_root, &opts);
	cgrp_dfl_root.cgrp.self.flags |= CSS_NO_REF;
	atomic_set(&init_css_set.refcount, 1);
	init_css_set_lists(&init_css_set);
	RCU_INIT_POINTER(init_task.cgroups, &init_css_set);
	INIT_LIST_HEAD(&init_task.cg_list);
	INIT_WORK(&release_agent_work, cgroup_release_agent);

	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (!cgroup_subsys[i]) {
			struct cgroup_subsys &ss = unbuilt_subsys[i];
			ss.css_alloc = bare_css_alloc;
			ss.css_free = bare_css_free;
			ss.disabled = 1;
			cgroup_subsys[i] = &ss;
		} else {
			cgroup_subsys_built[i] = true;
		}
		struct cgroup_subsys *ss = cgroup_subsys[i];
		WARN(!ss->css_alloc || !ss->css_free || ss->name || ss->id,
		     "invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p name:id=%d:%s\n", i, cgroup_subsys_name[i],
		     ss->css_alloc, ss->css_free, ss->id, ss->name);
		WARN(strlen(cgroup_subsys_name[i]) > MAX_CGROUP_TYPE_NAMELEN, "cgroup_subsys_name %s too long\n",
		     cgroup_subsys_name[i]);
		ss->id = i;
		ss->name = cgroup_subsys_name[i];
		if (ss->early_init)
			cgroup_init_subsys(ss, true);
	}
}

extern "C" int __init cgroup_init(void)
{
	cgroup_base_files = build_base_files();
	BUG_ON(cgroup_init_cftypes(nullptr, cgroup_base_files));
	{
		MutexGuard guard(cgroup_mutex);
		{
			WriteSemGuard sem(css_set_rwsem);
			hlist_add_head(&init_css_set.hlist, &css_set_table[css_set_hash(init_css_set.subsys)]);
			css_set_count = 1;
		}
		BUG_ON(cgroup_setup_root(&cgrp_dfl_root, 0));
	}
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = cgroup_subsys[i];
		if (ss->early_init) {
			struct cgroup_subsys_state *css = init_css_set.subsys[ss->id];
			css->id = cgroup_idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
			BUG_ON(css->id < 0);
		} else {
			cgroup_init_subsys(ss, false);
		}
		{
			WriteSemGuard sem(css_set_rwsem);
			list_add_tail(&init_css_set.e_cset_node[i], &cgrp_dfl_root.cgrp.e_csets[i]);
		}
		if (ss->disabled)
			continue;
		cgrp_dfl_root.subsys_mask |= 1U << i;
		WARN_ON(cgroup_add_cftypes(ss, ss->base_cftypes));
	}
	cgroup_kobj = kobject_create_and_add("cgroup", fs_kobj);
	if (!cgroup_kobj)
		return -ENOMEM;
	int err = register_filesystem(&cgroup_fs_type);
	if (err < 0) {
		kobject_put(cgroup_kobj);
		return err;
	}
	proc_create("cgroups", 0, nullptr, &proc_cgroupstats_operations);
	return 0;
}

namespace {
int __init cgroup_wq_init(void)
{
	cgroup_destroy_wq = alloc_workqueue("cgroup_destroy", 0, 1);
	BUG_ON(!cgroup_destroy_wq);
	cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
	BUG_ON(!cgroup_pidlist_destroy_wq);
	return 0;
}
core_initcall(cgroup_wq_init);
} // namespace
