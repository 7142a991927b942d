// The freezer controller: stops and restarts the tasks of a cgroup subtree
// together through the task freezer.
#include <varno/cgroup.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

enum freezer_state_flags : unsigned int {
	CGROUP_FREEZER_ONLINE = 1,
	CGROUP_FREEZING_SELF = 2,
	CGROUP_FREEZING_PARENT = 4,
	CGROUP_FROZEN = 8,
	CGROUP_FREEZING = CGROUP_FREEZING_SELF | CGROUP_FREEZING_PARENT,
};

struct freezer {
	struct cgroup_subsys_state css;
	unsigned int state; // under freezer_mutex
};

// Orders state changes against attaching and forking.
DEFINE_MUTEX(freezer_mutex);

constexpr auto css_freezer = css_container<struct freezer>;
constexpr auto task_freezer = task_css_container<struct freezer, freezer_cgrp_id>;
constexpr auto parent_freezer = css_parent_container<struct freezer>;

struct cgroup_subsys_state *freezer_css_alloc(struct cgroup_subsys_state *)
{
	auto *freezer = static_cast<struct freezer *>(kzalloc(sizeof(struct freezer), GFP_KERNEL));
	if (!freezer)
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	return &freezer->css;
}

void freezer_css_free(struct cgroup_subsys_state *css)
{
	kfree(css_freezer(css));
}

int freezer_css_online(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);
	struct freezer *parent = parent_freezer(freezer);
	MutexGuard guard(freezer_mutex);
	freezer->state |= CGROUP_FREEZER_ONLINE;
	// A new cgroup under a freezing parent has no task yet: it is frozen.
	if (parent && (parent->state & CGROUP_FREEZING)) {
		freezer->state |= CGROUP_FREEZING_PARENT | CGROUP_FROZEN;
		atomic_inc(&system_freezing_cnt);
	}
	return 0;
}

void freezer_css_offline(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);
	MutexGuard guard(freezer_mutex);
	if (freezer->state & CGROUP_FREEZING)
		atomic_dec(&system_freezing_cnt);
	freezer->state = 0;
}

void freezer_attach(struct cgroup_subsys_state *new_css, struct cgroup_taskset *tset)
{
	struct freezer *freezer = css_freezer(new_css);
	bool clear_frozen = false;
	MutexGuard guard(freezer_mutex);
	for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
		if (!(freezer->state & CGROUP_FREEZING)) {
			__thaw_task(task);
		} else {
			freeze_task(task);
			freezer->state &= ~CGROUP_FROZEN;
			clear_frozen = true;
		}
	}
	// The ancestors are no longer frozen either, up to the first one that
	// does not freeze.
	while (clear_frozen && (freezer = parent_freezer(freezer))) {
		freezer->state &= ~CGROUP_FROZEN;
		clear_frozen = freezer->state & CGROUP_FREEZING;
	}
}

void freezer_fork(struct task_struct *task)
{
	// The root is never freezing: the common case takes no lock.
	rcu_read_lock();
	struct freezer *freezer = task_freezer(task);
	bool root = !parent_freezer(freezer);
	rcu_read_unlock();
	if (root)
		return;
	MutexGuard guard(freezer_mutex);
	rcu_read_lock();
	freezer = task_freezer(task);
	if (freezer->state & CGROUP_FREEZING)
		freeze_task(task);
	rcu_read_unlock();
}

void update_if_frozen(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);
	if (!(freezer->state & CGROUP_FREEZING) || (freezer->state & CGROUP_FROZEN))
		return;
	// Every online child must be frozen.
	rcu_read_lock();
	for (struct cgroup_subsys_state *pos = css_next_child(nullptr, css); pos; pos = css_next_child(pos, css)) {
		struct freezer *child = css_freezer(pos);
		if ((child->state & CGROUP_FREEZER_ONLINE) && !(child->state & CGROUP_FROZEN)) {
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();
	struct css_task_iter it;
	css_task_iter_start(css, &it);
	bool all = true;
	struct task_struct *task;
	while ((task = css_task_iter_next(&it))) {
		if (freezing(task) && !frozen(task) && !freezer_should_skip(task)) {
			all = false;
			break;
		}
	}
	css_task_iter_end(&it);
	if (all)
		freezer->state |= CGROUP_FROZEN;
}

const char *freezer_state_strs(unsigned int state)
{
	if (state & CGROUP_FROZEN)
		return "FROZEN";
	if (state & CGROUP_FREEZING)
		return "FREEZING";
	return "THAWED";
}

// Runs fn on each online cgroup of the subtree of root, root included, in
// pre-order (Next = css_next_descendant_pre) or post-order. The walk reads
// the sibling lists under RCU: freezer_mutex does not keep a css that is
// being removed from leaving them and being freed. fn may sleep (it walks
// tasks), so RCU is dropped around it while a reference holds the css, and
// the walk goes on from that css once RCU is taken again.
template <typename Next, typename Fn>
void for_each_online_descendant(struct cgroup_subsys_state *root, Next next, Fn fn)
{
	RcuReadGuard rcu;
	for (struct cgroup_subsys_state *pos = next(nullptr, root); pos; pos = next(pos, root)) {
		if (!css_tryget_online(pos))
			continue;
		rcu.call_unlocked([&] { fn(pos); });
		css_put(pos);
	}
}

int freezer_read(struct seq_file *m, void *)
{
	struct cgroup_subsys_state *css = of_css(static_cast<struct kernfs_open_file *>(m->private_));
	MutexGuard guard(freezer_mutex);
	// Bottom-up, so that a parent sees its children's new state.
	for_each_online_descendant(css, css_next_descendant_post, update_if_frozen);
	seq_puts(m, freezer_state_strs(css_freezer(css)->state));
	seq_putc(m, '\n');
	return 0;
}

// Every task of the freezer's cgroup.
template <typename Fn>
void for_each_freezer_task(struct freezer *freezer, Fn fn)
{
	struct css_task_iter it;
	css_task_iter_start(&freezer->css, &it);
	struct task_struct *task;
	while ((task = css_task_iter_next(&it)))
		fn(task);
	css_task_iter_end(&it);
}

void freeze_cgroup(struct freezer *freezer)
{
	for_each_freezer_task(freezer, [](struct task_struct *task) { freeze_task(task); });
}

void unfreeze_cgroup(struct freezer *freezer)
{
	for_each_freezer_task(freezer, [](struct task_struct *task) { __thaw_task(task); });
}

void freezer_apply_state(struct freezer *freezer, bool freeze, unsigned int state)
{
	if (!(freezer->state & CGROUP_FREEZER_ONLINE))
		return;
	if (freeze) {
		if (!(freezer->state & CGROUP_FREEZING))
			atomic_inc(&system_freezing_cnt);
		freezer->state |= state;
		freeze_cgroup(freezer);
	} else {
		bool was_freezing = freezer->state & CGROUP_FREEZING;
		freezer->state &= ~state;
		if (!(freezer->state & CGROUP_FREEZING)) {
			if (was_freezing)
				atomic_dec(&system_freezing_cnt);
			freezer->state &= ~CGROUP_FROZEN;
			unfreeze_cgroup(freezer);
		}
	}
}

void freezer_change_state(struct freezer *freezer, bool freeze)
{
	MutexGuard guard(freezer_mutex);
	// Pre-order: each descendant follows its parent's new state.
	for_each_online_descendant(&freezer->css, css_next_descendant_pre, [&](struct cgroup_subsys_state *pos) {
		struct freezer *pos_f = css_freezer(pos);
		if (pos_f == freezer)
			freezer_apply_state(pos_f, freeze, CGROUP_FREEZING_SELF);
		else
			freezer_apply_state(pos_f, parent_freezer(pos_f)->state & CGROUP_FREEZING,
					    CGROUP_FREEZING_PARENT);
	});
}

ssize_t freezer_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	buf = strim(buf);
	bool freeze;
	if (!strcmp(buf, "THAWED"))
		freeze = false;
	else if (!strcmp(buf, "FROZEN"))
		freeze = true;
	else
		return -EINVAL;
	freezer_change_state(css_freezer(of_css(of)), freeze);
	return static_cast<ssize_t>(nbytes);
}

u64 freezer_self_freezing_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return (css_freezer(css)->state & CGROUP_FREEZING_SELF) != 0;
}

u64 freezer_parent_freezing_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return (css_freezer(css)->state & CGROUP_FREEZING_PARENT) != 0;
}

constinit struct cftype files[] = {
	{.name = "state", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = freezer_read, .write = freezer_write},
	{.name = "self_freezing", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = freezer_self_freezing_read},
	{.name = "parent_freezing", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = freezer_parent_freezing_read},
	{},
};

} // namespace

extern "C" bool cgroup_freezing(struct task_struct *task)
{
	rcu_read_lock();
	bool ret = task_freezer(task)->state & CGROUP_FREEZING;
	rcu_read_unlock();
	return ret;
}

extern "C" {
constinit struct cgroup_subsys freezer_cgrp_subsys = {
	.css_alloc = freezer_css_alloc,
	.css_online = freezer_css_online,
	.css_offline = freezer_css_offline,
	.css_free = freezer_css_free,
	.attach = freezer_attach,
	.fork = freezer_fork,
	.base_cftypes = files,
};
}
