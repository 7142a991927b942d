// Control groups: the controller table and start-up, css_sets and task
// membership, migration, the cgroup life cycle with the release agent, and
// the proc files. The "cgroup" file system is in cgroup_fs.cpp, the control
// files in cgroup_files.cpp; the lock order is in cgroup_internal.h.
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/cgroup_rules.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/hash.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/kobject.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <uapi/varno/limits.h>
#include <varno/string.h>

#include "cgroup_internal.h"

namespace {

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
	&cpuset_cgrp_subsys, &cpu_cgrp_subsys, &cpuacct_cgrp_subsys, &memory_cgrp_subsys, &devices_cgrp_subsys, &freezer_cgrp_subsys, &net_cls_cgrp_subsys, &blkio_cgrp_subsys, &perf_event_cgrp_subsys, &net_prio_cgrp_subsys,
};
}

namespace {

constexpr const char *cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
	"cpuset", "cpu", "cpuacct", "memory", "devices", "freezer", "net_cls", "blkio", "perf_event", "net_prio",
};
// Which entries have a controller behind them; the others are stand-ins.
constinit bool cgroup_subsys_built[CGROUP_SUBSYS_COUNT] = {};

DEFINE_SPINLOCK(cgroup_idr_lock);

constinit int need_forkexit_callback;
constinit bool use_task_css_set_links; // set once, under css_set_rwsem
constinit u64 css_serial_nr_next = 1; // under cgroup_mutex

constinit struct kobject *cgroup_kobj;
constinit struct workqueue_struct *cgroup_destroy_wq;

constinit struct list_head release_list = {&release_list, &release_list}; // under release_list_lock
void cgroup_release_agent(struct work_struct *work);
constinit struct work_struct release_agent_work = {};

void check_for_release(struct cgroup *cgrp);

} // namespace

extern "C" {
DECLARE_RWSEM(css_set_rwsem);
DEFINE_SPINLOCK(release_agent_path_lock);
DEFINE_RAW_SPINLOCK(release_list_lock);

constinit struct list_head cgroup_roots = {&cgroup_roots, &cgroup_roots};
constinit int cgroup_root_count;
constinit struct idr cgroup_hierarchy_idr = {};
constinit struct cgroup_root cgrp_dfl_root = {};
constinit bool cgrp_dfl_root_visible;

constinit struct hlist_head css_set_table[1U << CSS_SET_HASH_BITS] = {};
constinit int css_set_count;
constinit struct workqueue_struct *cgroup_pidlist_destroy_wq;
}

namespace {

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

// ------------------------------------------------------------ basics

extern "C" void cgroup_get(struct cgroup *cgrp)
{
	WARN_ON_ONCE(cgroup_is_dead(cgrp));
	css_get(&cgrp->self);
}

extern "C" void cgroup_put(struct cgroup *cgrp)
{
	css_put(&cgrp->self);
}

extern "C" int cgroup_idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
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

extern "C" void cgroup_idr_remove(struct idr *idr, int id)
{
	SpinLockBhGuard guard(cgroup_idr_lock);
	idr_remove(idr, id);
}

namespace {

void *cgroup_idr_replace(struct idr *idr, void *ptr, int id)
{
	SpinLockBhGuard guard(cgroup_idr_lock);
	return idr_replace(idr, ptr, id);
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

extern "C" struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss)
{
	// idr_find may run under RCU alone; a css leaves the table only in
	// its release, a grace period before it is freed.
	return static_cast<struct cgroup_subsys_state *>(idr_find(&ss->css_idr, id));
}
EXPORT_SYMBOL_GPL(css_from_id);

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
	return static_cast<unsigned long>(hash_64(key, CSS_SET_HASH_BITS));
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
	for (struct cgroup_subsys_state *css : cset->subsys)
		css_put(css);
	kfree_rcu(cset, callback_head);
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

} // namespace

extern "C" void free_cgrp_cset_links(struct list_head *links)
{
	struct cgrp_cset_link *link, *tmp;
	list_for_each_entry_safe(link, tmp, links, cset_link) {
		list_del(&link->cset_link);
		kfree(link);
	}
}

extern "C" int allocate_cgrp_cset_links(int count, struct list_head *links)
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

extern "C" void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp)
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

namespace {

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
	// A css_set keeps the csses it names: a css killed while a task
	// still uses the set (an exiting task the re-placement of the
	// default hierarchy passes over) stays until the set goes.
	for (struct cgroup_subsys_state *css : cset->subsys)
		css_get(css);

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

} // namespace

extern "C" struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root)
{
	return cset_cgroup_from_root(task->cgroups, root);
}

// Links every task that runs before the first mount to the css_set it
// uses; from then on fork and exit keep the links.
extern "C" void cgroup_enable_task_cg_lists(void)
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
	WRITE_ONCE(cgrp_dfl_root.cgrp.child_subsys_mask, cgrp_dfl_root.cgrp.child_subsys_mask & ~(1U << ssid));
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

} // namespace

extern "C" int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup)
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

namespace {

// The first task of a source css_set that a move can take, as its group
// leader with a reference; null when none is left. An exiting task is
// passed over: it keeps its css_set, which keeps its csses, until its exit
// is done.
struct task_struct *first_movable_leader(struct css_set *src_cset)
{
	ReadSemGuard guard(css_set_rwsem);
	struct task_struct *task;
	list_for_each_entry(task, &src_cset->tasks, cg_list) {
		if (task->flags & PF_EXITING)
			continue;
		struct task_struct *leader = task->group_leader;
		get_task_struct(leader);
		return leader;
	}
	return nullptr;
}

} // namespace

// After the controllers a cgroup of the default hierarchy enables for its
// children changed: every task below it moves to the css_set that names
// the effective csses of its own cgroup now. Under cgroup_mutex; the tasks
// of the cgroup itself keep theirs.
extern "C" int cgroup_update_dfl_csses(struct cgroup *cgrp)
{
	lockdep_assert_cgroup_mutex();
	LIST_HEAD(preloaded_csets);
	{
		ReadSemGuard guard(css_set_rwsem);
		for (struct cgroup_subsys_state *css = css_next_descendant_pre(nullptr, &cgrp->self); css;
		     css = css_next_descendant_pre(css, &cgrp->self)) {
			if (css->cgroup == cgrp)
				continue;
			struct cgrp_cset_link *link;
			list_for_each_entry(link, &css->cgroup->cset_links, cset_link)
				cgroup_migrate_add_src(link->cset, cgrp, &preloaded_csets);
		}
	}
	ScopeExit finish([&] { cgroup_migrate_finish(&preloaded_csets); });
	int ret = cgroup_migrate_prepare_dst(nullptr, &preloaded_csets);
	if (ret)
		return ret;
	struct css_set *src_cset;
	list_for_each_entry(src_cset, &preloaded_csets, mg_preload_node) {
		// A destination that is no source has nothing to move.
		if (!src_cset->mg_src_cgrp)
			continue;
		// The last leader is held, so that its address cannot come back
		// as another task's.
		struct task_struct *last = nullptr;
		ScopeExit put_last([&] {
			if (last)
				put_task_struct(last);
		});
		while (struct task_struct *task = first_movable_leader(src_cset)) {
			if (task == last) {
				put_task_struct(task);
				pr_warn("cgroup: update_dfl_csses failed to make progress, aborting in inconsistent state\n");
				return 0;
			}
			{
				WriteSemGuard group(task->signal->group_rwsem);
				if (thread_group_leader(task))
					ret = cgroup_migrate(src_cset->dfl_cgrp, task, true);
			}
			if (last)
				put_task_struct(last);
			last = task;
			if (ret) {
				pr_warn("cgroup: failed to update controllers for the default hierarchy (%d), further operations may crash or hang\n",
					ret);
				return ret;
			}
		}
	}
	return 0;
}


// ------------------------------------------------------------ life cycle

namespace {

void css_free_work_fn(struct work_struct *work);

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

} // namespace

extern "C" void css_release(struct percpu_ref *ref)
{
	auto *css = container(ref, &cgroup_subsys_state::refcnt);
	INIT_WORK(&css->destroy_work, css_release_work_fn);
	queue_work(cgroup_destroy_wq, &css->destroy_work);
}

namespace {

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

} // namespace

extern "C" int create_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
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
	// On failure the arrays added whole go again (an array whose adding
	// failed has taken its own files back): a file left behind would route
	// to a css the cgroup does not have.
	struct cftype *failed_cfts = nullptr;
	ScopeExit remove_files([&] {
		struct cftype *cfts;
		list_for_each_entry(cfts, &ss->cfts, node) {
			if (cfts == failed_cfts)
				break;
			cgroup_addrm_files(cgrp, cfts, false);
		}
	});
	{
		struct cftype *cfts;
		list_for_each_entry(cfts, &ss->cfts, node) {
			err = cgroup_addrm_files(cgrp, cfts, true);
			if (err) {
				failed_cfts = cfts;
				return err;
			}
		}
	}
	list_add_tail_rcu(&css->sibling, &parent_css->children);
	cgroup_idr_replace(&ss->css_idr, css, css->id);
	err = online_css(css);
	if (err) {
		list_del_rcu(&css->sibling);
		return err;
	}
	remove_files.release();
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

namespace {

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

} // namespace

extern "C" void kill_css(struct cgroup_subsys_state *css)
{
	lockdep_assert_cgroup_mutex();
	// A css that a disable on the default hierarchy killed stays in its
	// cgroup until it is offline; removing the cgroup meanwhile finds it
	// killed already. Kills happen only under cgroup_mutex.
	if (__pcpu_ref_status(css->refcnt.pcpu_count) & PCPU_REF_DEAD)
		return;
	struct cftype *cfts;
	list_for_each_entry(cfts, &css->ss->cfts, node)
		cgroup_addrm_files(css->cgroup, cfts, false);
	// Kept until offlining is done.
	css_get(css);
	percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref_fn);
}

namespace {

// The cgroup a node belongs to: a directory's own, a file's directory's.
// The pointer is cleared when the cgroup is released, so it is read under
// RCU and may be null.
struct cgroup *kn_cgroup(struct kernfs_node *kn)
{
	struct kernfs_node *dir = kernfs_type(kn) == KERNFS_DIR ? kn : kn->parent;
	return static_cast<struct cgroup *>(rcu_dereference_raw(dir->priv));
}

} // namespace

extern "C" struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn)
{
	struct cgroup *cgrp;
	{
		// A cgroup whose count is down to zero is being released: its
		// record lasts until a grace period after that, no longer.
		RcuReadGuard rcu;
		cgrp = kn_cgroup(kn);
		if (!cgrp || !css_tryget(&cgrp->self))
			return nullptr;
	}
	kernfs_break_active_protection(kn);
	// Handed over locked: the mutex leaves this function with the caller
	// and is let go by cgroup_kn_unlock (CgroupLiveLock pairs the two), so
	// no scoped guard can hold it here.
	mutex_lock(&cgroup_mutex);
	if (!cgroup_is_dead(cgrp))
		return cgrp;
	cgroup_kn_unlock(kn);
	return nullptr;
}

extern "C" void cgroup_kn_unlock(struct kernfs_node *kn)
{
	// The reference taken by cgroup_kn_lock_live keeps the node's pointer
	// set until it is dropped here.
	struct cgroup *cgrp = kn_cgroup(kn);
	mutex_unlock(&cgroup_mutex);
	kernfs_unbreak_active_protection(kn);
	css_put(&cgrp->self);
}

extern "C" void init_cgroup_housekeeping(struct cgroup *cgrp)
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

namespace {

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

} // namespace

extern "C" int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode)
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
		WRITE_ONCE(cgrp->child_subsys_mask, parent->child_subsys_mask);
	kernfs_activate(kn);
	return 0;
}

extern "C" int cgroup_rmdir(struct kernfs_node *kn)
{
	struct cgroup *cgrp;
	int ret;
	{
		CgroupLiveLock live(kn);
		cgrp = live.cgroup();
		// Removed already by a racing rmdir.
		if (!cgrp)
			return 0;
		// Keeps the record past the unlock, whose own reference goes
		// with it.
		cgroup_get(cgrp);
		ret = cgroup_destroy_locked(cgrp);
	}
	cgroup_put(cgrp);
	return ret;
}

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

// ------------------------------------------------------------ proc files

extern "C" int cgroup_proc_task_show(struct seq_file *m,
				     int (*show)(struct seq_file *m, struct task_struct *task, char *buf))
{
	char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	ScopeExit free_buf([&] { kfree(buf); });
	struct task_struct *tsk = get_pid_task(static_cast<struct pid *>(m->private_), PIDTYPE_PID);
	if (!tsk)
		return -ESRCH;
	int ret = show(m, tsk, buf);
	put_task_struct(tsk);
	return ret;
}

extern "C" int cgroup_proc_put_path(struct seq_file *m, const char *path)
{
	if (!path)
		return -ENAMETOOLONG;
	seq_puts(m, path);
	seq_putc(m, '\n');
	return 0;
}

namespace {

int show_task_cgroups(struct seq_file *m, struct task_struct *tsk, char *buf)
{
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
		if (int ret = cgroup_proc_put_path(m, kernfs_path(cgrp->kn, buf, PATH_MAX)))
			return ret;
	}
	return 0;
}

} // namespace

extern "C" int proc_cgroup_show(struct seq_file *m, void *)
{
	return cgroup_proc_task_show(m, show_task_cgroups);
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
	proc_create("cgroups", 0, nullptr, &single_show_file_fops<proc_cgroupstats_show>);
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
