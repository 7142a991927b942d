// The devices controller: per group a default (allow or deny everything)
// and a list of exceptions to it, so that a group's tasks open and create
// only the devices it grants. A child never gains access its parent lacks.
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/device_cgroup.h>
#include <varno/device_cgroup_rules.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kdev_t.h>
#include <varno/kernfs.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

enum devcg_behavior {
	DEVCG_DEFAULT_NONE = 0, // offline
	DEVCG_DEFAULT_ALLOW = 1,
	DEVCG_DEFAULT_DENY = 2,
};

// Control file types (the files' private values).
constexpr int DEVCG_ALLOW = 1;
constexpr int DEVCG_DENY = 2;
constexpr int DEVCG_LIST = 3;

struct dev_exception_item {
	struct dev_exception_rule ex;
	struct list_head list; // on dev_cgroup.exceptions; changed under devcgroup_mutex, read under RCU
	struct callback_head rcu;
};

struct dev_cgroup {
	struct cgroup_subsys_state css;
	struct list_head exceptions; // changed under devcgroup_mutex, read under RCU
	enum devcg_behavior behavior; // under devcgroup_mutex, read under RCU
};

// Serialises every change of behaviours and exception lists, and the
// groups' online and offline transitions.
DEFINE_MUTEX(devcgroup_mutex);

void assert_devcgroup_locked()
{
	WARN_ON_ONCE(!mutex_is_locked(&devcgroup_mutex));
}

struct dev_cgroup *css_to_devcgroup(struct cgroup_subsys_state *css)
{
	static_assert(__builtin_offsetof(struct dev_cgroup, css) == 0);
	return reinterpret_cast<struct dev_cgroup *>(css);
}

struct dev_cgroup *parent_devcgroup(struct dev_cgroup *devcg)
{
	return css_to_devcgroup(devcg->css.parent);
}

bool is_devcg_online(const struct dev_cgroup *devcg)
{
	return devcg->behavior != DEVCG_DEFAULT_NONE;
}

bool same_device(const struct dev_exception_rule &a, const struct dev_exception_rule &b)
{
	return a.type == b.type && a.major == b.major && a.minor == b.minor;
}

// Lock-free readers may still walk the lists; the writers' mutex keeps them
// stable for the walks below.
template <bool Partial>
bool match_exception(struct list_head *exceptions, short type, u32 major, u32 minor, short access)
{
	struct dev_exception_item *item;
	list_for_each_entry_rcu(item, exceptions, list) {
		bool hit = Partial ? devcg_match_partial(&item->ex, type, major, minor, access)
				   : devcg_match_full(&item->ex, type, major, minor, access);
		if (hit)
			return true;
	}
	return false;
}

bool match_full(struct list_head *exceptions, const struct dev_exception_rule &ex)
{
	return match_exception<false>(exceptions, ex.type, ex.major, ex.minor, ex.access);
}

bool match_partial(struct list_head *exceptions, const struct dev_exception_rule &ex)
{
	return match_exception<true>(exceptions, ex.type, ex.major, ex.minor, ex.access);
}

void free_list(struct list_head *list)
{
	struct dev_exception_item *item, *tmp;
	list_for_each_entry_safe(item, tmp, list, list) {
		list_del(&item->list);
		kfree(item);
	}
}

// A private copy of a list; on failure nothing is left in dest.
int dev_exceptions_copy(struct list_head *dest, struct list_head *orig)
{
	assert_devcgroup_locked();
	struct list_head copy;
	INIT_LIST_HEAD(&copy);
	struct dev_exception_item *item;
	list_for_each_entry(item, orig, list) {
		auto *dup = static_cast<struct dev_exception_item *>(kmemdup(item, sizeof(*item), GFP_KERNEL));
		if (!dup) {
			free_list(&copy);
			return -ENOMEM;
		}
		list_add_tail(&dup->list, &copy);
	}
	// Published whole: readers of dest see either nothing or all of it.
	struct dev_exception_item *tmp;
	list_for_each_entry_safe(item, tmp, &copy, list) {
		list_del(&item->list);
		list_add_tail_rcu(&item->list, dest);
	}
	return 0;
}

int dev_exception_add(struct dev_cgroup *devcg, const struct dev_exception_rule &ex)
{
	assert_devcgroup_locked();
	struct dev_exception_item *walk;
	list_for_each_entry(walk, &devcg->exceptions, list) {
		if (same_device(walk->ex, ex)) {
			walk->ex.access |= ex.access;
			return 0;
		}
	}
	auto *item = static_cast<struct dev_exception_item *>(kzalloc(sizeof(struct dev_exception_item), GFP_KERNEL));
	if (!item)
		return -ENOMEM;
	item->ex = ex;
	list_add_tail_rcu(&item->list, &devcg->exceptions);
	return 0;
}

void dev_exception_rm(struct dev_cgroup *devcg, const struct dev_exception_rule &ex)
{
	assert_devcgroup_locked();
	struct dev_exception_item *walk, *tmp;
	list_for_each_entry_safe(walk, tmp, &devcg->exceptions, list) {
		if (!same_device(walk->ex, ex))
			continue;
		walk->ex.access &= static_cast<short>(~ex.access);
		if (!walk->ex.access) {
			list_del_rcu(&walk->list);
			kfree_rcu(walk, rcu);
		}
	}
}

void dev_exception_clean(struct dev_cgroup *devcg)
{
	assert_devcgroup_locked();
	struct dev_exception_item *walk, *tmp;
	list_for_each_entry_safe(walk, tmp, &devcg->exceptions, list) {
		list_del_rcu(&walk->list);
		kfree_rcu(walk, rcu);
	}
}

// Whether a group of the given behaviour under parent may hold ex.
bool verify_new_ex(struct dev_cgroup *parent, const struct dev_exception_rule &ex, enum devcg_behavior behavior)
{
	assert_devcgroup_locked();
	if (parent->behavior == DEVCG_DEFAULT_ALLOW) {
		if (behavior == DEVCG_DEFAULT_ALLOW)
			return true;
		return !match_partial(&parent->exceptions, ex);
	}
	return match_full(&parent->exceptions, ex);
}

// Drops every exception the parent no longer permits.
void revalidate_active_exceptions(struct dev_cgroup *devcg)
{
	struct dev_cgroup *parent = parent_devcgroup(devcg);
	struct dev_exception_item *walk, *tmp;
	list_for_each_entry_safe(walk, tmp, &devcg->exceptions, list) {
		if (!verify_new_ex(parent, walk->ex, devcg->behavior))
			dev_exception_rm(devcg, walk->ex);
	}
}

// A new restriction of devcg_root reaches every online descendant, parent
// before child.
int propagate_exception(struct dev_cgroup *devcg_root, const struct dev_exception_rule &ex)
{
	int rc = 0;
	rcu_read_lock();
	struct cgroup_subsys_state *pos = nullptr;
	while ((pos = css_next_descendant_pre(pos, &devcg_root->css))) {
		struct dev_cgroup *devcg = css_to_devcgroup(pos);
		// Groups go online and offline only under devcgroup_mutex, which
		// is held: an online group stays valid outside RCU.
		if (pos == &devcg_root->css || !is_devcg_online(devcg))
			continue;
		rcu_read_unlock();
		if (devcg_root->behavior == DEVCG_DEFAULT_ALLOW && devcg->behavior == DEVCG_DEFAULT_ALLOW) {
			rc = dev_exception_add(devcg, ex);
			if (rc) {
				rcu_read_lock();
				break;
			}
		} else {
			dev_exception_rm(devcg, ex);
		}
		revalidate_active_exceptions(devcg);
		rcu_read_lock();
	}
	rcu_read_unlock();
	return rc;
}

int devcgroup_update_access(struct dev_cgroup *devcgroup, int filetype, char *buffer)
{
	assert_devcgroup_locked();
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct dev_cgroup *parent = parent_devcgroup(devcgroup);
	struct dev_exception_rule ex;
	int kind = devcg_parse_line(buffer, &ex);
	if (kind < 0)
		return kind;
	if (kind == 1) {
		if (css_has_online_children(&devcgroup->css))
			return -EINVAL;
		if (filetype == DEVCG_ALLOW) {
			if (parent && parent->behavior != DEVCG_DEFAULT_ALLOW)
				return -EPERM;
			dev_exception_clean(devcgroup);
			devcgroup->behavior = DEVCG_DEFAULT_ALLOW;
			return parent ? dev_exceptions_copy(&devcgroup->exceptions, &parent->exceptions) : 0;
		}
		dev_exception_clean(devcgroup);
		devcgroup->behavior = DEVCG_DEFAULT_DENY;
		return 0;
	}
	if (filetype == DEVCG_ALLOW) {
		if (devcgroup->behavior == DEVCG_DEFAULT_ALLOW) {
			// Removing a deny exception the parent also holds would
			// grant what the parent refuses.
			if (parent && match_partial(&parent->exceptions, ex))
				return -EPERM;
			dev_exception_rm(devcgroup, ex);
			return 0;
		}
		if (parent && !verify_new_ex(parent, ex, devcgroup->behavior))
			return -EPERM;
		return dev_exception_add(devcgroup, ex);
	}
	if (devcgroup->behavior == DEVCG_DEFAULT_DENY) {
		dev_exception_rm(devcgroup, ex);
	} else {
		int rc = dev_exception_add(devcgroup, ex);
		if (rc)
			return rc;
	}
	return propagate_exception(devcgroup, ex);
}

ssize_t devcgroup_access_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct cftype *cft = of_cft(of);
	MutexGuard guard(devcgroup_mutex);
	int ret = devcgroup_update_access(css_to_devcgroup(of_css(of)), cft->private_, strim(buf));
	return ret ? ret : static_cast<ssize_t>(nbytes);
}

int devcgroup_seq_show(struct seq_file *m, void *)
{
	auto *of = static_cast<struct kernfs_open_file *>(m->private_);
	struct dev_cgroup *devcgroup = css_to_devcgroup(of_css(of));
	char line[DEVCG_LIST_LINE_MAX];
	RcuReadGuard rcu;
	// An allowing group shows only the whole-group line: its exceptions
	// deny, and the list is read as what is granted.
	if (devcgroup->behavior == DEVCG_DEFAULT_ALLOW) {
		struct dev_exception_rule all = {DEVCG_ANY, DEVCG_ANY, DEVCG_DEV_ALL, DEVCG_ACC_MASK};
		devcg_format_line(line, sizeof(line), &all);
		seq_puts(m, line);
		return 0;
	}
	struct dev_exception_item *item;
	list_for_each_entry_rcu(item, &devcgroup->exceptions, list) {
		devcg_format_line(line, sizeof(line), &item->ex);
		seq_puts(m, line);
	}
	return 0;
}

struct cgroup_subsys_state *devcgroup_css_alloc(struct cgroup_subsys_state *)
{
	auto *devcg = static_cast<struct dev_cgroup *>(kzalloc(sizeof(struct dev_cgroup), GFP_KERNEL));
	if (!devcg)
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	INIT_LIST_HEAD(&devcg->exceptions);
	devcg->behavior = DEVCG_DEFAULT_NONE;
	return &devcg->css;
}

int devcgroup_online(struct cgroup_subsys_state *css)
{
	struct dev_cgroup *devcg = css_to_devcgroup(css);
	struct dev_cgroup *parent = parent_devcgroup(devcg);
	MutexGuard guard(devcgroup_mutex);
	if (!parent) {
		devcg->behavior = DEVCG_DEFAULT_ALLOW;
		return 0;
	}
	int ret = dev_exceptions_copy(&devcg->exceptions, &parent->exceptions);
	if (!ret)
		devcg->behavior = parent->behavior;
	return ret;
}

void devcgroup_offline(struct cgroup_subsys_state *css)
{
	MutexGuard guard(devcgroup_mutex);
	css_to_devcgroup(css)->behavior = DEVCG_DEFAULT_NONE;
}

void devcgroup_css_free(struct cgroup_subsys_state *css)
{
	struct dev_cgroup *devcg = css_to_devcgroup(css);
	// No reader is left: the css is freed after a grace period.
	free_list(&devcg->exceptions);
	kfree(devcg);
}

constinit struct cftype dev_cgroup_files[] = {
	{.name = "allow", .private_ = DEVCG_ALLOW, .write = devcgroup_access_write},
	{.name = "deny", .private_ = DEVCG_DENY, .write = devcgroup_access_write},
	{.name = "list", .private_ = DEVCG_LIST, .seq_show = devcgroup_seq_show},
	{},
};

} // namespace

extern "C" {

int __devcgroup_check_permission(short type, u32 major, u32 minor, short access)
{
	RcuReadGuard rcu;
	struct dev_cgroup *devcg = css_to_devcgroup(task_css(current, devices_cgrp_id));
	bool granted;
	if (devcg->behavior == DEVCG_DEFAULT_ALLOW)
		granted = !match_exception<true>(&devcg->exceptions, type, major, minor, access);
	else
		granted = match_exception<false>(&devcg->exceptions, type, major, minor, access);
	return granted ? 0 : -EPERM;
}

int __devcgroup_inode_permission(struct inode *inode, int mask)
{
	short type = S_ISCHR(inode->i_mode) ? DEVCG_DEV_CHAR : DEVCG_DEV_BLOCK;
	short access = 0;
	if (mask & MAY_WRITE)
		access |= DEVCG_ACC_WRITE;
	if (mask & MAY_READ)
		access |= DEVCG_ACC_READ;
	return __devcgroup_check_permission(type, MAJOR(inode->i_rdev), MINOR(inode->i_rdev), access);
}
EXPORT_SYMBOL(__devcgroup_inode_permission);

int devcgroup_inode_mknod(int mode, dev_t dev)
{
	if (!S_ISBLK(mode) && !S_ISCHR(mode))
		return 0;
	short type = S_ISBLK(mode) ? DEVCG_DEV_BLOCK : DEVCG_DEV_CHAR;
	return __devcgroup_check_permission(type, MAJOR(dev), MINOR(dev), DEVCG_ACC_MKNOD);
}

constinit struct cgroup_subsys devices_cgrp_subsys = {
	.css_alloc = devcgroup_css_alloc,
	.css_online = devcgroup_online,
	.css_offline = devcgroup_offline,
	.css_free = devcgroup_css_free,
	.base_cftypes = dev_cgroup_files,
};

} // extern "C"
