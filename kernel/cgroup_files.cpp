// The control files of control groups: file names and modes, adding and
// removing a controller's files, the routing of reads and writes, the
// registration of file arrays, the process-ID lists of "tasks" and
// "cgroup.procs", and the core's own files.
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/cgroup_rules.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <uapi/varno/limits.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include "cgroup_internal.h"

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

} // namespace

extern "C" int cgroup_kn_set_ugid(struct kernfs_node *kn)
{
	if (uid_eq(current_fsuid(), GLOBAL_ROOT_UID) && gid_eq(current_fsgid(), GLOBAL_ROOT_GID))
		return 0;
	struct iattr iattr = {};
	iattr.ia_valid = ATTR_UID | ATTR_GID;
	iattr.ia_uid = current_fsuid();
	iattr.ia_gid = current_fsgid();
	return kernfs_setattr(kn, &iattr);
}

namespace {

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

} // namespace

namespace {

// Whether an entry has a file in a cgroup.
bool cftype_applies(const struct cgroup *cgrp, const struct cftype *cft)
{
	if ((cft->flags & CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp))
		return false;
	if ((cft->flags & CFTYPE_INSANE) && cgroup_sane_behavior(cgrp))
		return false;
	if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgrp->self.parent)
		return false;
	if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgrp->self.parent)
		return false;
	return true;
}

} // namespace

extern "C" int cgroup_addrm_files(struct cgroup *cgrp, struct cftype *cfts, bool is_add)
{
	lockdep_assert_cgroup_mutex();
	for (struct cftype *cft = cfts; cft->name[0]; cft++) {
		if (!cftype_applies(cgrp, cft))
			continue;
		if (!is_add) {
			cgroup_rm_file(cgrp, cft);
			continue;
		}
		int ret = cgroup_add_file(cgrp, cft);
		if (ret) {
			pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
			// The files this call made go again; the failed name may be
			// another's file and stays.
			for (struct cftype *done = cfts; done != cft; done++) {
				if (cftype_applies(cgrp, done))
					cgroup_rm_file(cgrp, done);
			}
			return ret;
		}
	}
	return 0;
}

extern "C" void cgroup_clear_dir(struct cgroup *cgrp, unsigned int subsys_mask)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (!(subsys_mask & (1U << i)))
			continue;
		struct cftype *cfts;
		list_for_each_entry(cfts, &cgroup_subsys[i]->cfts, node)
			cgroup_addrm_files(cgrp, cfts, false);
	}
}

extern "C" int cgroup_populate_dir(struct cgroup *cgrp, unsigned int subsys_mask)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (!(subsys_mask & (1U << i)))
			continue;
		struct cftype *cfts;
		list_for_each_entry(cfts, &cgroup_subsys[i]->cfts, node) {
			int ret = cgroup_addrm_files(cgrp, cfts, true);
			if (ret < 0) {
				// The failed array took its own files back; the arrays
				// made before it go again, and only they: the clashing
				// name and the names not reached belong to others.
				for (int done = 0; done <= i; done++) {
					if (!(subsys_mask & (1U << done)))
						continue;
					struct cftype *made;
					list_for_each_entry(made, &cgroup_subsys[done]->cfts, node) {
						if (made == cfts)
							break;
						cgroup_addrm_files(cgrp, made, false);
					}
				}
				return ret;
			}
		}
	}
	return 0;
}

namespace {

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

} // namespace

extern "C" int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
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

namespace {

// Whether a css has its controller's files in its cgroup. A killed css
// stays on its parent's children list until it is released, but kill_css
// took its files away: none may be made for it again, since nothing would
// remove them and their reads would find no css.
bool css_has_files(const struct cgroup_subsys_state *css)
{
	lockdep_assert_cgroup_mutex();
	return !cgroup_is_dead(css->cgroup) && (css->flags & CSS_ONLINE) &&
	       !(__pcpu_ref_status(css->refcnt.pcpu_count) & PCPU_REF_DEAD);
}

// Adds or removes an array's files in every live cgroup of its
// controller's hierarchy, in pre-order. An add that fails in one cgroup
// (which takes its own files back) removes them again from the cgroups
// before it, and only there: a name that clashed belongs to another file.
int cgroup_apply_cftypes(struct cftype *cfts, bool is_add)
{
	lockdep_assert_cgroup_mutex();
	struct cgroup_subsys *ss = cfts[0].ss;
	struct cgroup *root = &ss->root->cgrp;
	struct cgroup_subsys_state *root_css = cgroup_css(root, ss);
	struct cgroup_subsys_state *css;
	int ret = 0;
	for (css = css_next_descendant_pre(nullptr, root_css); css; css = css_next_descendant_pre(css, root_css)) {
		if (!css_has_files(css))
			continue;
		ret = cgroup_addrm_files(css->cgroup, cfts, is_add);
		if (ret)
			break;
	}
	if (!ret) {
		if (is_add)
			kernfs_activate(root->kn);
		return 0;
	}
	struct cgroup_subsys_state *failed = css;
	for (css = css_next_descendant_pre(nullptr, root_css); css != failed;
	     css = css_next_descendant_pre(css, root_css)) {
		if (css_has_files(css))
			cgroup_addrm_files(css->cgroup, cfts, false);
	}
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
	if (ret) {
		// The files made are gone again already.
		list_del(&cfts->node);
		cgroup_exit_cftypes(cfts);
	}
	return ret;
}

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

} // namespace

// Every list of a freed cgroup goes at once.
extern "C" void cgroup_pidlist_destroy_all(struct cgroup *cgrp)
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

namespace {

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
			RcuReadGuard rcu;
			if (pid) {
				tsk = find_task_by_vpid(pid);
				if (!tsk)
					return -ESRCH;
				const struct cred *cred = current_cred();
				const struct cred *tcred = __task_cred(tsk);
				if (!uid_eq(cred->euid, GLOBAL_ROOT_UID) && !uid_eq(cred->euid, tcred->uid) &&
				    !uid_eq(cred->euid, tcred->suid))
					return -EACCES;
			} else {
				tsk = current;
			}
			if (threadgroup)
				tsk = tsk->group_leader;
			// Work-queue workers and kthreadd keep their places.
			if (tsk == kthreadd_task || (tsk->flags & PF_NO_SETAFFINITY))
				return -EINVAL;
			get_task_struct(tsk);
		}
		int ret = 0;
		// An exec of another thread may have made a new leader: look the
		// task up again. Only that restarts; a migration's own result,
		// -EAGAIN from a controller included, goes to the writer.
		bool leader_changed = false;
		{
			WriteSemGuard group(tsk->signal->group_rwsem);
			if (threadgroup && !thread_group_leader(tsk))
				leader_changed = true;
			else
				ret = cgroup_attach_task(cgrp, tsk, threadgroup);
		}
		put_task_struct(tsk);
		if (leader_changed)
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

// A flag file's write: a nonzero value sets the bit, 0 clears it.
void assign_flag(struct cgroup *cgrp, int bit, u64 val)
{
	if (val)
		set_bit(bit, &cgrp->flags);
	else
		clear_bit(bit, &cgrp->flags);
}

int cgroup_clone_children_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	assign_flag(css->cgroup, CGRP_CPUSET_CLONE_CHILDREN, val);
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

// The two mask readers do not take cgroup_mutex: a reader holds its file's
// kernfs active reference, and removing the directory under cgroup_mutex
// waits for that reference to go. One read of the mask, which changes
// only under the mutex, is a consistent answer.
int cgroup_controllers_show(struct seq_file *seq, void *)
{
	cgroup_print_ss_mask(seq, READ_ONCE(cgroup_parent(seq_css(seq)->cgroup)->child_subsys_mask));
	return 0;
}

int cgroup_subtree_control_show(struct seq_file *seq, void *)
{
	cgroup_print_ss_mask(seq, READ_ONCE(seq_css(seq)->cgroup->child_subsys_mask));
	return 0;
}

// Every online child of a cgroup, under cgroup_mutex.
template <typename Fn>
void for_each_live_child(struct cgroup *cgrp, Fn fn)
{
	lockdep_assert_cgroup_mutex();
	for (struct cgroup_subsys_state *pos = css_next_child(nullptr, &cgrp->self); pos;
	     pos = css_next_child(pos, &cgrp->self)) {
		if (!cgroup_is_dead(pos->cgroup))
			fn(pos->cgroup);
	}
}

// Kills the css of every controller of `mask` that the online children of
// `cgrp` have.
void kill_children_csses(struct cgroup *cgrp, unsigned int mask)
{
	for_each_live_child(cgrp, [&](struct cgroup *child) {
		for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
			struct cgroup_subsys_state *css = cgroup_css(child, cgroup_subsys[ssid]);
			if ((mask & (1U << ssid)) && css)
				kill_css(css);
		}
	});
}

// Enables and disables controllers for the children of `cgrp`, under
// cgroup_mutex. When a child still has the css of a controller to enable
// (a disable is being taken down), nothing changes and *busy is that
// child, referenced: the caller waits for it to go offline and asks again.
int apply_subtree_control(struct cgroup *cgrp, unsigned int enable, unsigned int disable, struct cgroup **busy)
{
	lockdep_assert_cgroup_mutex();
	struct cgroup *parent = cgroup_parent(cgrp);
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		const unsigned int bit = 1U << ssid;
		if (enable & bit) {
			if (cgrp->child_subsys_mask & bit) {
				enable &= ~bit;
				continue;
			}
			struct cgroup *dying = nullptr;
			for_each_live_child(cgrp, [&](struct cgroup *child) {
				if (!dying && cgroup_css(child, cgroup_subsys[ssid]))
					dying = child;
			});
			if (dying) {
				cgroup_get(dying);
				*busy = dying;
				return 0;
			}
			if (!(cgrp_dfl_root.subsys_mask & bit) || (parent && !(parent->child_subsys_mask & bit)))
				return -ENOENT;
		} else if (disable & bit) {
			if (!(cgrp->child_subsys_mask & bit)) {
				disable &= ~bit;
				continue;
			}
			bool enabled_below = false;
			for_each_live_child(cgrp, [&](struct cgroup *child) {
				enabled_below |= (child->child_subsys_mask & bit) != 0;
			});
			if (enabled_below)
				return -EBUSY;
		}
	}
	if (!enable && !disable)
		return 0;
	// A cgroup with tasks of its own gives its children no controller.
	if (enable && parent && cgroup_has_tasks(cgrp))
		return -EBUSY;

	int ret = 0;
	for_each_live_child(cgrp, [&](struct cgroup *child) {
		for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT && !ret; ssid++) {
			if (enable & (1U << ssid))
				ret = create_css(child, cgroup_subsys[ssid]);
		}
	});
	if (!ret) {
		WRITE_ONCE(cgrp->child_subsys_mask, (cgrp->child_subsys_mask | enable) & ~disable);
		ret = cgroup_update_dfl_csses(cgrp);
		if (!ret) {
			kill_children_csses(cgrp, disable);
			kernfs_activate(cgrp->kn);
			return 0;
		}
		WRITE_ONCE(cgrp->child_subsys_mask, (cgrp->child_subsys_mask & ~enable) | disable);
	}
	kill_children_csses(cgrp, enable);
	return ret;
}

// Controllers enabled for children on the default hierarchy: a list of
// "+name" and "-name" tokens, a later token for a controller winning.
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
	while (true) {
		struct cgroup *busy = nullptr;
		DEFINE_WAIT(wait);
		{
			CgroupLiveLock live(of->kn);
			struct cgroup *cgrp = live.cgroup();
			if (!cgrp)
				return -ENODEV;
			int ret = apply_subtree_control(cgrp, enable, disable, &busy);
			if (!busy)
				return ret ?: static_cast<ssize_t>(nbytes);
			// Queued before the mutex goes: the offlining wakes the
			// queue under it.
			prepare_to_wait(&busy->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
		}
		schedule();
		finish_wait(&busy->offline_waitq, &wait);
		cgroup_put(busy);
	}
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
	assign_flag(css->cgroup, CGRP_NOTIFY_ON_RELEASE, val);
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

} // namespace

// The core's own files, in creation order; the table is whole at build
// time, its end the entry with the empty name.
extern "C" {
constinit struct cftype cgroup_base_files[] = {
	{.name = "cgroup.procs", .private_ = CGROUP_FILE_PROCS, .mode = 0644, .seq_show = cgroup_pidlist_show,
	 .seq_start = cgroup_pidlist_start, .seq_next = cgroup_pidlist_next, .seq_stop = cgroup_pidlist_stop,
	 .write = cgroup_procs_write},
	{.name = "cgroup.clone_children", .flags = CFTYPE_INSANE, .read_u64 = cgroup_clone_children_read,
	 .write_u64 = cgroup_clone_children_write},
	{.name = "cgroup.sane_behavior", .flags = CFTYPE_ONLY_ON_ROOT, .seq_show = cgroup_sane_behavior_show},
	{.name = "cgroup.controllers", .flags = CFTYPE_ONLY_ON_DFL | CFTYPE_ONLY_ON_ROOT,
	 .seq_show = cgroup_root_controllers_show},
	{.name = "cgroup.controllers", .flags = CFTYPE_ONLY_ON_DFL | CFTYPE_NOT_ON_ROOT,
	 .seq_show = cgroup_controllers_show},
	{.name = "cgroup.subtree_control", .flags = CFTYPE_ONLY_ON_DFL, .seq_show = cgroup_subtree_control_show,
	 .write = cgroup_subtree_control_write},
	{.name = "cgroup.populated", .flags = CFTYPE_ONLY_ON_DFL | CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_populated_show},
	{.name = "tasks", .private_ = CGROUP_FILE_TASKS, .mode = 0644, .flags = CFTYPE_INSANE,
	 .seq_show = cgroup_pidlist_show, .seq_start = cgroup_pidlist_start, .seq_next = cgroup_pidlist_next,
	 .seq_stop = cgroup_pidlist_stop, .write = cgroup_tasks_write},
	{.name = "notify_on_release", .flags = CFTYPE_INSANE, .read_u64 = cgroup_read_notify_on_release,
	 .write_u64 = cgroup_write_notify_on_release},
	{.name = "release_agent", .max_write_len = PATH_MAX - 1, .flags = CFTYPE_INSANE | CFTYPE_ONLY_ON_ROOT,
	 .seq_show = cgroup_release_agent_show, .write = cgroup_release_agent_write},
	{},
};
}
