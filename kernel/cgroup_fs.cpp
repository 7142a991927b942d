// The "cgroup" file system: hierarchies, their mount options, mount and
// remount, binding controllers to a hierarchy, and the hierarchy's end.
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/cgroup_rules.h>
#include <varno/dcache.h>
#include <varno/delayacct.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/taskstats_kern.h>
#include <varno/timer.h>
#include <uapi/varno/taskstats.h>

#include "cgroup_internal.h"

// ------------------------------------------------------------ hierarchies

extern "C" void init_cgroup_root(struct cgroup_root *root, const struct cgroup_sb_opts *opts)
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

namespace {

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
		WRITE_ONCE(src_root->cgrp.child_subsys_mask, src_root->cgrp.child_subsys_mask & ~(1U << i));
		dst_root->subsys_mask |= 1U << i;
		if (dst_root != &cgrp_dfl_root)
			WRITE_ONCE(dst_root->cgrp.child_subsys_mask, dst_root->cgrp.child_subsys_mask | (1U << i));
		if (ss->bind)
			ss->bind(css);
	}
	kernfs_activate(dst_root->cgrp.kn);
	return 0;
}

} // namespace

extern "C" int cgroup_setup_root(struct cgroup_root *root, unsigned int ss_mask)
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

namespace {

void cgroup_free_root(struct cgroup_root *root)
{
	if (!root)
		return;
	WARN_ON_ONCE(root->hierarchy_id);
	idr_destroy(&root->cgroup_idr);
	kfree(root);
}

} // namespace

extern "C" void cgroup_destroy_root(struct cgroup_root *root)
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

namespace {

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

// Characters shown as octal escapes in an option's value in the mount table.
constexpr const char *MOUNT_OPTION_ESCAPE = ",= \t\n\\";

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
		// The path comes from the release_agent file as well as from the
		// options, and may hold any character: escaped, a blank, newline
		// or comma in it cannot end the option or forge a line of the
		// mount table.
		SpinLockGuard lock(release_agent_path_lock);
		if (root->release_agent_path[0]) {
			seq_puts(seq, ",release_agent=");
			seq_escape(seq, root->release_agent_path, MOUNT_OPTION_ESCAPE);
		}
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

} // namespace

extern "C" {
struct file_system_type cgroup_fs_type = {
	.name = "cgroup",
	.mount = cgroup_mount,
	.kill_sb = cgroup_kill_sb,
};

struct kernfs_syscall_ops cgroup_kf_syscall_ops = {
	.remount_fs = cgroup_remount,
	.show_options = cgroup_show_options,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.rename = cgroup_rename,
};
}

extern "C" struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry, struct cgroup_subsys *ss)
{
	auto *kn = static_cast<struct kernfs_node *>(dentry->d_fsdata);
	if (dentry->d_sb->s_type != &cgroup_fs_type || !kn || kernfs_type(kn) != KERNFS_DIR)
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-EBADF));
	// The node's pointer to its group is cleared when the group is released.
	RcuReadGuard rcu;
	auto *cgrp = static_cast<struct cgroup *>(rcu_dereference_raw(kn->priv));
	struct cgroup_subsys_state *css = nullptr;
	if (cgrp)
		css = ss ? cgroup_css(cgrp, ss) : &cgrp->self;
	if (!css || !css_tryget_online(css))
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOENT));
	return css;
}

// Task states of the cgroup whose directory is dentry, for taskstats.
extern "C" int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry)
{
	auto *kn = static_cast<struct kernfs_node *>(dentry->d_fsdata);
	if (dentry->d_sb->s_type != &cgroup_fs_type || !kn || kernfs_type(kn) != KERNFS_DIR)
		return -EINVAL;
	MutexGuard guard(cgroup_mutex);
	struct cgroup *cgrp;
	{
		RcuReadGuard rcu;
		cgrp = static_cast<struct cgroup *>(rcu_dereference_raw(kn->priv));
	}
	if (!cgrp || cgroup_is_dead(cgrp))
		return -ENOENT;
	struct css_task_iter it;
	css_task_iter_start(&cgrp->self, &it);
	while (struct task_struct *tsk = css_task_iter_next(&it)) {
		switch (tsk->state) {
		case TASK_RUNNING:
			stats->nr_running++;
			break;
		case TASK_INTERRUPTIBLE:
			stats->nr_sleeping++;
			break;
		case TASK_UNINTERRUPTIBLE:
			stats->nr_uninterruptible++;
			break;
		case TASK_STOPPED:
			stats->nr_stopped++;
			break;
		default:
			if (delayacct_is_task_waiting_on_io(tsk))
				stats->nr_io_wait++;
			break;
		}
	}
	css_task_iter_end(&it);
	return 0;
}
