// The process and thread directories of /proc: their fixed tables of
// entries, numeric lookup and listing, ownership and permission rules
// (ptrace checks and hidepid), the links cwd, root and exe, and the small
// information and control files. The mem and environ files are in
// pid_mem.cpp.
#include <trace/events/oom.h>
#include <varno/audit.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <varno/cpuset.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/kallsyms.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/oom.h>
#include <varno/path.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stacktrace.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

#include <uapi/varno/dirent.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/stat.h>

#include "internal.h"
#include "name_rules.h"

namespace {
constexpr int OOM_DISABLE = -17;
constexpr int OOM_ADJUST_MAX = 15;
// Small numeric writes take at most this much.
constexpr size_t PROC_NUMWRITE = 12;

constexpr struct pid_entry DIR_ROW(const char *name, umode_t mode, const struct inode_operations *iop,
				   const struct file_operations *fop)
{
	return {name, static_cast<int>(__builtin_strlen(name)), static_cast<umode_t>(S_IFDIR | mode), iop, fop, {}};
}
constexpr struct pid_entry REG_ROW(const char *name, umode_t mode, const struct file_operations *fop)
{
	return {name, static_cast<int>(__builtin_strlen(name)), static_cast<umode_t>(S_IFREG | mode), nullptr, fop,
		{}};
}
constexpr struct pid_entry LNK_ROW(const char *name, int (*get_link)(struct dentry *, struct path *))
{
	union proc_op op{};
	op.proc_get_link = get_link;
	return {name,
		static_cast<int>(__builtin_strlen(name)),
		static_cast<umode_t>(S_IFLNK | S_IRWXUGO),
		&proc_pid_link_inode_operations,
		nullptr,
		op};
}
} // namespace

extern "C" const struct file_operations proc_info_file_operations;
extern "C" const struct inode_operations proc_def_inode_operations;

namespace {
constexpr struct pid_entry INF_ROW(const char *name, umode_t mode, int (*read)(struct task_struct *, char *))
{
	union proc_op op{};
	op.proc_read = read;
	return {name, static_cast<int>(__builtin_strlen(name)), static_cast<umode_t>(S_IFREG | mode), nullptr,
		&proc_info_file_operations, op};
}
constexpr struct pid_entry ONE_ROW(const char *name, umode_t mode,
				   int (*show)(struct seq_file *, struct pid_namespace *, struct pid *,
					       struct task_struct *))
{
	union proc_op op{};
	op.proc_show = show;
	return {name, static_cast<int>(__builtin_strlen(name)), static_cast<umode_t>(S_IFREG | mode), nullptr,
		&proc_single_file_operations, op};
}
} // namespace

// ------------------------------------------------------------ names and owners

extern "C" unsigned int name_to_int(const struct qstr *qstr)
{
	return proc_name_rules::name_to_int(reinterpret_cast<const char *>(qstr->name), qstr->len);
}

// The task's address space exists and its own user may dump it.
extern "C" bool task_dumpable(struct task_struct *task)
{
	int dumpable = 0;
	task_lock(task);
	if (struct mm_struct *mm = task->mm)
		dumpable = get_dumpable(mm);
	task_unlock(task);
	return dumpable == SUID_DUMP_USER;
}

// The owner of a task's inodes: its effective ids while dumpable, else root.
extern "C" void task_dump_owner(struct task_struct *task, kuid_t *uid, kgid_t *gid)
{
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;
	if (task_dumpable(task)) {
		RcuReadGuard rcu;
		const struct cred *cred = __task_cred(task);
		*uid = cred->euid;
		*gid = cred->egid;
	}
}

// May the reader see task under the mount's hidepid rules?
static bool has_pid_permissions(struct pid_namespace *pid, struct task_struct *task, int hide_pid_min)
{
	if (pid->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(pid->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ);
}

extern "C" struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
	struct inode *inode = new_inode_pseudo(sb);
	if (!inode)
		return nullptr;
	struct proc_inode *ei = PROC_I(inode);
	inode->i_ino = get_next_ino();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	inode->i_op = &proc_def_inode_operations;
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	task_dump_owner(task, &inode->i_uid, &inode->i_gid);
	security_task_to_inode(task, inode);
	return inode;
}

extern "C" int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	struct inode *inode = dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (!task) {
		d_drop(dentry);
		return 0;
	}
	if (inode->i_mode == (S_IFDIR | S_IRUGO | S_IXUGO) || task_dumpable(task)) {
		RcuReadGuard rcu;
		const struct cred *cred = __task_cred(task);
		inode->i_uid = cred->euid;
		inode->i_gid = cred->egid;
	} else {
		inode->i_uid = GLOBAL_ROOT_UID;
		inode->i_gid = GLOBAL_ROOT_GID;
	}
	inode->i_mode &= ~(S_ISUID | S_ISGID);
	security_task_to_inode(task, inode);
	put_task_struct(task);
	return 1;
}

extern "C" int pid_delete_dentry(const struct dentry *dentry)
{
	// Drop an entry nobody uses once its process is gone.
	return !proc_pid(dentry->d_inode) || !pid_task(proc_pid(dentry->d_inode), PIDTYPE_PID);
}

const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

extern "C" int pid_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct pid_namespace *pid = proc_sb_ns(dentry->d_sb);
	generic_fillattr(inode, stat);
	stat->uid = GLOBAL_ROOT_UID;
	stat->gid = GLOBAL_ROOT_GID;
	RcuReadGuard rcu;
	struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (task) {
		if (!has_pid_permissions(pid, task, 2))
			return -ENOENT;
		if (inode->i_mode == (S_IFDIR | S_IRUGO | S_IXUGO) || task_dumpable(task)) {
			const struct cred *cred = __task_cred(task);
			stat->uid = cred->euid;
			stat->gid = cred->egid;
		}
	}
	return 0;
}

extern "C" int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

static int proc_pid_permission(struct inode *inode, int mask)
{
	struct pid_namespace *pid = proc_sb_ns(inode->i_sb);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	bool has_perms = has_pid_permissions(pid, task, 1);
	put_task_struct(task);
	if (!has_perms) {
		// hidepid=2: the directory does not exist for this reader.
		return pid->hide_pid == 2 ? -ENOENT : -EPERM;
	}
	return generic_permission(inode, mask);
}

const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_setattr,
};

// ------------------------------------------------------------ instantiation

extern "C" bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
				int (*instantiate)(struct inode *, struct dentry *, struct task_struct *,
						   const void *),
				struct task_struct *task, const void *ptr)
{
	struct dentry *dir = file->f_path.dentry;
	struct qstr qname = QSTR_INIT(name, static_cast<u32>(len));
	qname.hash = full_name_hash(name, static_cast<unsigned int>(len));
	unsigned int type = DT_UNKNOWN;
	u64 ino = 1;

	struct dentry *child = d_lookup(dir, &qname);
	if (!child) {
		struct dentry *fresh = d_alloc(dir, &qname);
		if (!fresh)
			goto end_instantiate;
		if (instantiate(dir->d_inode, fresh, task, ptr)) {
			dput(fresh);
			goto end_instantiate;
		}
		child = fresh;
	}
	if (struct inode *inode = child->d_inode) {
		ino = inode->i_ino;
		type = inode->i_mode >> 12;
	}
	dput(child);
end_instantiate:
	return dir_emit(ctx, name, len, ino, type);
}

static int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				   const void *ptr)
{
	const struct pid_entry *p = static_cast<const struct pid_entry *>(ptr);
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	struct proc_inode *ei = PROC_I(inode);
	inode->i_mode = p->mode;
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
	return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *ents,
					 unsigned int nents)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	int error = -ENOENT;
	for (unsigned int i = 0; i < nents; i++) {
		const struct pid_entry *p = &ents[i];
		if (p->len == static_cast<int>(dentry->d_name.len) &&
		    !memcmp(dentry->d_name.name, p->name, static_cast<size_t>(p->len))) {
			error = proc_pident_instantiate(dir, dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
	return static_cast<struct dentry *>(ERR_PTR(error));
}

static int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
			       unsigned int nents)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (proc_emit_dots(file, ctx) && ctx->pos < static_cast<loff_t>(nents) + 2) {
		for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
			if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
				break;
			ctx->pos++;
		}
	}
	put_task_struct(task);
	return 0;
}

// ------------------------------------------------------------ links

extern "C" bool proc_fd_access_allowed(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return false;
	bool allowed = ptrace_may_access(task, PTRACE_MODE_READ);
	put_task_struct(task);
	return allowed;
}

// A link to a directory of the task's fs_struct, which `get` takes a
// reference to.
template <void (*Get)(struct fs_struct *, struct path *)>
static int proc_fs_struct_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(dentry->d_inode);
	int result = -ENOENT;
	if (task) {
		task_lock(task);
		if (task->fs) {
			Get(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}
constexpr auto proc_cwd_link = proc_fs_struct_link<get_fs_pwd>;
constexpr auto proc_root_link = proc_fs_struct_link<get_fs_root>;

static int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
	struct task_struct *task = get_proc_task(dentry->d_inode);
	if (!task)
		return -ENOENT;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	int result = -ENOENT;
	{
		ReadSemGuard guard(mm->mmap_sem);
		if (struct file *exe = mm->exe_file) {
			*exe_path = exe->f_path;
			path_get(exe_path);
			result = 0;
		}
	}
	mmput(mm);
	return result;
}

static void *proc_pid_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct inode *inode = dentry->d_inode;
	if (!proc_fd_access_allowed(inode))
		return ERR_PTR(-EACCES);
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return ERR_PTR(error);
	nd_jump_link(nd, &path);
	return nullptr;
}

static int do_proc_readlink(struct path *path, char __user *buffer, int buflen)
{
	char *tmp = reinterpret_cast<char *>(__get_free_page(GFP_TEMPORARY));
	if (!tmp)
		return -ENOMEM;
	char *pathname = d_path(path, tmp, PAGE_SIZE);
	int len = static_cast<int>(PTR_ERR(pathname));
	if (!IS_ERR(pathname)) {
		len = static_cast<int>(tmp + PAGE_SIZE - 1 - pathname);
		if (len > buflen)
			len = buflen;
		if (copy_to_user(buffer, pathname, static_cast<size_t>(len)))
			len = -EFAULT;
	}
	free_page(reinterpret_cast<unsigned long>(tmp));
	return len;
}

static int proc_pid_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	if (!proc_fd_access_allowed(inode))
		return -EACCES;
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return error;
	error = do_proc_readlink(&path, buffer, buflen);
	path_put(&path);
	return error;
}

const struct inode_operations proc_pid_link_inode_operations = {
	.follow_link = proc_pid_follow_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_setattr,
};

// ------------------------------------------------------------ the two file kinds

static ssize_t proc_info_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	ssize_t length = -ENOMEM;
	if (count > PROC_BLOCK_SIZE)
		count = PROC_BLOCK_SIZE;
	if (unsigned long page = __get_free_page(GFP_TEMPORARY); page) {
		length = PROC_I(inode)->op.proc_read(task, reinterpret_cast<char *>(page));
		if (length >= 0)
			length = simple_read_from_buffer(buf, count, ppos, reinterpret_cast<char *>(page),
							 static_cast<size_t>(length));
		free_page(page);
	}
	put_task_struct(task);
	return length;
}

const struct file_operations proc_info_file_operations = {
	.llseek = generic_file_llseek,
	.read = proc_info_read,
};

static int proc_single_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct pid_namespace *ns = proc_sb_ns(inode->i_sb);
	struct pid *pid = proc_pid(inode);
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
	put_task_struct(task);
	return ret;
}

const struct file_operations proc_single_file_operations = single_show_data_fops<proc_single_show, the_inode>;

// Takes cred_guard_mutex and checks attach access; the caller unlocks.
static int lock_trace(struct task_struct *task)
{
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH)) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		return -EPERM;
	}
	return 0;
}

static void unlock_trace(struct task_struct *task) { mutex_unlock(&task->signal->cred_guard_mutex); }

// ------------------------------------------------------------ information files

static int proc_pid_cmdline(struct task_struct *task, char *buffer)
{
	return get_cmdline(task, buffer, PAGE_SIZE);
}

static int proc_pid_auxv(struct task_struct *task, char *buffer)
{
	struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ);
	if (IS_ERR(mm))
		return static_cast<int>(PTR_ERR(mm));
	if (!mm)
		return 0;
	unsigned int nwords = 0;
	do {
		nwords += 2;
	} while (nwords < ARRAY_SIZE(mm->saved_auxv) && mm->saved_auxv[nwords - 2] != 0);
	size_t res = nwords * sizeof(mm->saved_auxv[0]);
	if (res > PAGE_SIZE)
		res = PAGE_SIZE;
	memcpy(buffer, mm->saved_auxv, res);
	mmput(mm);
	return static_cast<int>(res);
}

static int proc_pid_wchan(struct task_struct *task, char *buffer)
{
	unsigned long wchan = get_wchan(task);
	char symname[KSYM_NAME_LEN];
	if (lookup_symbol_name(wchan, symname) < 0) {
		if (!ptrace_may_access(task, PTRACE_MODE_READ))
			return 0;
		return sprintf(buffer, "%lu", wchan);
	}
	return sprintf(buffer, "%s", symname);
}

static int proc_oom_score(struct task_struct *task, char *buffer)
{
	unsigned long totalpages = totalram_pages + static_cast<unsigned long>(total_swap_pages);
	unsigned long points = 0;
	{
		ReadLockGuard guard(tasklist_lock);
		if (pid_alive(task))
			points = oom_badness(task, nullptr, nullptr, totalpages) * 1000 / totalpages;
	}
	return sprintf(buffer, "%lu\n", points);
}

namespace {
struct limit_names {
	const char *name;
	const char *unit;
};

constinit const struct limit_names lnames[RLIM_NLIMITS] = {
	{"Max cpu time", "seconds"},
	{"Max file size", "bytes"},
	{"Max data size", "bytes"},
	{"Max stack size", "bytes"},
	{"Max core file size", "bytes"},
	{"Max resident set", "bytes"},
	{"Max processes", "processes"},
	{"Max open files", "files"},
	{"Max locked memory", "bytes"},
	{"Max address space", "bytes"},
	{"Max file locks", "locks"},
	{"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"},
	{"Max nice priority", nullptr},
	{"Max realtime priority", nullptr},
	{"Max realtime timeout", "us"},
};
} // namespace

static int proc_pid_limits(struct task_struct *task, char *buffer)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;
	if (!lock_task_sighand(task, &flags))
		return 0;
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	unlock_task_sighand(task, &flags);

	int count = sprintf(buffer, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			count += sprintf(&buffer[count], "%-25s %-20s ", lnames[i].name, "unlimited");
		else
			count += sprintf(&buffer[count], "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			count += sprintf(&buffer[count], "%-20s ", "unlimited");
		else
			count += sprintf(&buffer[count], "%-20lu ", rlim[i].rlim_max);
		if (lnames[i].unit)
			count += sprintf(&buffer[count], "%-10s\n", lnames[i].unit);
		else
			count += sprintf(&buffer[count], "\n");
	}
	return count;
}

static int proc_pid_personality(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	int err = lock_trace(task);
	if (!err) {
		seq_printf(m, "%08x\n", task->personality);
		unlock_trace(task);
	}
	return err;
}

// The system call the task is in, with its arguments and user stack and
// instruction pointers; only the stack and instruction pointers outside
// one, and "running" while it runs on a processor.
static int proc_pid_syscall(struct task_struct *task, char *buffer)
{
	int err = lock_trace(task);
	if (err)
		return err;
	long nr;
	unsigned long args[6], sp, pc;
	int res;
	if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
		res = sprintf(buffer, "running\n");
	else if (nr < 0)
		res = sprintf(buffer, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
	else
		res = sprintf(buffer, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1],
			      args[2], args[3], args[4], args[5], sp, pc);
	unlock_trace(task);
	return res;
}

static int proc_pid_stack(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	constexpr unsigned int MAX_STACK_TRACE_DEPTH = 64;
	auto *entries = static_cast<unsigned long *>(kmalloc(MAX_STACK_TRACE_DEPTH * sizeof(unsigned long), GFP_KERNEL));
	if (!entries)
		return -ENOMEM;
	struct stack_trace trace = {};
	trace.max_entries = MAX_STACK_TRACE_DEPTH;
	trace.entries = entries;
	int err = lock_trace(task);
	if (!err) {
		save_stack_trace_tsk(task, &trace);
		for (unsigned int i = 0; i < trace.nr_entries; i++) {
			void *ip = reinterpret_cast<void *>(entries[i]);
			seq_printf(m, "[<%pK>] %pS\n", ip, ip);
		}
		unlock_trace(task);
	}
	kfree(entries);
	return err;
}

static int proc_tgid_io_accounting_common(struct task_struct *task, char *buffer, bool whole)
{
	KillableMutexGuard guard(task->signal->cred_guard_mutex);
	if (int err = guard.error())
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_READ))
		return -EACCES;
	struct task_io_accounting acct = task->ioac;
	unsigned long flags;
	if (whole && lock_task_sighand(task, &flags)) {
		// The group's dead threads, then its live ones.
		task_io_accounting_add(&acct, &task->signal->ioac);
		struct task_struct *t = task;
		while_each_thread(task, t) task_io_accounting_add(&acct, &t->ioac);
		unlock_task_sighand(task, &flags);
	}
	return sprintf(buffer,
		       "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\n"
		       "write_bytes: %llu\ncancelled_write_bytes: %llu\n",
		       static_cast<unsigned long long>(acct.rchar), static_cast<unsigned long long>(acct.wchar),
		       static_cast<unsigned long long>(acct.syscr), static_cast<unsigned long long>(acct.syscw),
		       static_cast<unsigned long long>(acct.read_bytes),
		       static_cast<unsigned long long>(acct.write_bytes),
		       static_cast<unsigned long long>(acct.cancelled_write_bytes));
}

static int proc_tgid_io_accounting(struct task_struct *task, char *buffer)
{
	return proc_tgid_io_accounting_common(task, buffer, true);
}

static int proc_tid_io_accounting(struct task_struct *task, char *buffer)
{
	return proc_tgid_io_accounting_common(task, buffer, false);
}

// ------------------------------------------------------------ small numeric files

// Copies a small numeric write into buf (cut to PROC_NUMWRITE bytes) and
// parses it with kstrtoint base 0 after trimming; the cut count or an error.
static ssize_t read_small_int(const char __user *ubuf, size_t count, int *value)
{
	char buffer[PROC_NUMWRITE + 1] = {};
	if (count > PROC_NUMWRITE)
		count = PROC_NUMWRITE;
	if (copy_from_user(buffer, ubuf, count))
		return -EFAULT;
	int err = kstrtoint(strim(buffer), 0, value);
	if (err)
		return err;
	return static_cast<ssize_t>(count);
}

// A task's number as text: Format writes it for the task of the file into
// a buffer and gives its length.
using task_number_format = size_t (*)(struct file *file, struct task_struct *task, char *buffer, size_t size);

// Identifiers (32-bit and unsigned) take 21 bytes; the OOM values and the
// dump filter fit a process number's 13.
template <task_number_format Format, size_t BufferSize = PROC_NUMBUF>
static ssize_t task_number_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	char buffer[BufferSize];
	size_t len = Format(file, task, buffer, sizeof(buffer));
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

// A small number written to a task's file: Valid checks it before the task
// is looked up (a bad number fails before a gone task), Store applies it.
template <bool (*Valid)(int), int (*Store)(struct task_struct *, int)>
static ssize_t task_number_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	int value;
	ssize_t len = read_small_int(buf, count, &value);
	if (len < 0)
		return len;
	if (!Valid(value))
		return -EINVAL;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	int err = Store(task, value);
	put_task_struct(task);
	return err ? err : len;
}

static bool any_number(int) { return true; }

// A task's seq_file: Show prints the task of the inode; Write, where the
// file has one, takes writes.
using task_show_fn = void (*)(struct task_struct *task, struct seq_file *m);

template <task_show_fn Show>
static int task_show(struct seq_file *m, void *)
{
	struct task_struct *task = get_proc_task(static_cast<struct inode *>(m->private_));
	if (!task)
		return -ESRCH;
	Show(task, m);
	put_task_struct(task);
	return 0;
}

template <task_show_fn Show, ssize_t (*Write)(struct file *, const char __user *, size_t, loff_t *)>
constexpr auto &task_seq_operations = single_show_data_fops<task_show<Show>, the_inode, Write>;

static size_t oom_adj_format(struct file *, struct task_struct *task, char *buffer, size_t size)
{
	int oom_adj = -16; // when the lock cannot be taken
	unsigned long flags;
	if (lock_task_sighand(task, &flags)) {
		int adj = task->signal->oom_score_adj;
		oom_adj = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
		unlock_task_sighand(task, &flags);
	}
	return static_cast<size_t>(scnprintf(buffer, size, "%d\n", oom_adj));
}

// Stores a new oom_score_adj after the privilege checks; legacy set when it
// came through oom_adj.
static int set_oom_score_adj(struct task_struct *task, int adj, bool legacy)
{
	{
		SpinLockGuard guard(task->alloc_lock);
		if (!task->mm)
			return -EINVAL;
	}
	unsigned long flags;
	if (!lock_task_sighand(task, &flags))
		return -ESRCH;
	int err = 0;
	int floor = legacy ? task->signal->oom_score_adj : task->signal->oom_score_adj_min;
	if (adj < floor && !capable(CAP_SYS_RESOURCE)) {
		err = -EACCES;
	} else {
		task->signal->oom_score_adj = static_cast<short>(adj);
		if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
			task->signal->oom_score_adj_min = static_cast<short>(adj);
		trace_oom_score_adj_update(task);
	}
	unlock_task_sighand(task, &flags);
	return err;
}

static bool oom_adj_valid(int oom_adj)
{
	return (oom_adj >= -16 && oom_adj <= OOM_ADJUST_MAX) || oom_adj == OOM_DISABLE;
}

static int oom_adj_store(struct task_struct *task, int oom_adj)
{
	int adj = oom_adj == OOM_ADJUST_MAX ? OOM_SCORE_ADJ_MAX : oom_adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
	int err = set_oom_score_adj(task, adj, true);
	if (!err) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
				current->comm, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
		}
	}
	return err;
}

static const struct file_operations proc_oom_adj_operations = {
	.llseek = generic_file_llseek,
	.read = task_number_read<oom_adj_format>,
	.write = task_number_write<oom_adj_valid, oom_adj_store>,
};

static size_t oom_score_adj_format(struct file *, struct task_struct *task, char *buffer, size_t size)
{
	short adj = OOM_SCORE_ADJ_MIN;
	unsigned long flags;
	if (lock_task_sighand(task, &flags)) {
		adj = task->signal->oom_score_adj;
		unlock_task_sighand(task, &flags);
	}
	return static_cast<size_t>(scnprintf(buffer, size, "%hd\n", adj));
}

static bool oom_score_adj_valid(int adj) { return adj >= OOM_SCORE_ADJ_MIN && adj <= OOM_SCORE_ADJ_MAX; }

static int oom_score_adj_store(struct task_struct *task, int adj) { return set_oom_score_adj(task, adj, false); }

static const struct file_operations proc_oom_score_adj_operations = {
	.llseek = default_llseek,
	.read = task_number_read<oom_score_adj_format>,
	.write = task_number_write<oom_score_adj_valid, oom_score_adj_store>,
};

// Empty when the task has no memory.
static size_t coredump_filter_format(struct file *, struct task_struct *task, char *buffer, size_t size)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	unsigned long bits = (mm->flags >> MMF_DUMP_FILTER_SHIFT) & ((1UL << MMF_DUMP_FILTER_BITS) - 1);
	mmput(mm);
	return static_cast<size_t>(scnprintf(buffer, size, "%08lx\n", bits));
}

static ssize_t proc_coredump_filter_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF] = {};
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	size_t consumed;
	unsigned long val;
	if (!proc_name_rules::parse_coredump_filter(buffer, count, &val, &consumed))
		return -EINVAL;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	if (struct mm_struct *mm = get_task_mm(task)) {
		for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
			unsigned int bit = MMF_DUMP_FILTER_SHIFT + i;
			if (val & (1UL << i))
				set_bit(bit, &mm->flags);
			else
				clear_bit(bit, &mm->flags);
		}
		mmput(mm);
	}
	put_task_struct(task);
	return static_cast<ssize_t>(consumed);
}

static const struct file_operations proc_coredump_filter_operations = {
	.llseek = generic_file_llseek,
	.read = task_number_read<coredump_filter_format>,
	.write = proc_coredump_filter_write,
};

// ------------------------------------------------------------ comm

static ssize_t comm_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	struct inode *inode = file_inode(file);
	char buffer[TASK_COMM_LEN] = {};
	size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, len))
		return -EFAULT;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	int err = 0;
	if (same_thread_group(current, p))
		__set_task_comm(p, buffer, false);
	else
		err = -EINVAL;
	put_task_struct(p);
	return err ? err : static_cast<ssize_t>(count);
}

static void comm_show(struct task_struct *task, struct seq_file *m)
{
	SpinLockGuard guard(task->alloc_lock);
	seq_printf(m, "%s\n", task->comm);
}

static constexpr auto &proc_pid_set_comm_operations = task_seq_operations<comm_show, comm_write>;

// ------------------------------------------------------------ user-namespace maps

extern "C" {
extern const struct seq_operations proc_uid_seq_operations;
extern const struct seq_operations proc_gid_seq_operations;
extern const struct seq_operations proc_projid_seq_operations;
ssize_t proc_uid_map_write(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			   size_t size, loff_t *ppos);
ssize_t proc_gid_map_write(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			   size_t size, loff_t *ppos);
ssize_t proc_projid_map_write(struct user_namespace *ns, const struct cred *opener, const char __user *buf,
			      size_t size, loff_t *ppos);
ssize_t proc_setgroups_write(struct user_namespace *ns, const char __user *buf, size_t count, loff_t *ppos);
int proc_setgroups_show(struct seq_file *m, void *v);
}

// The user namespace of the credentials of the inode's task, referenced;
// nullptr when the task is gone.
static struct user_namespace *task_user_ns_get(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return nullptr;
	struct user_namespace *ns;
	{
		RcuReadGuard rcu;
		ns = get_user_ns(__task_cred(task)->user_ns);
	}
	put_task_struct(task);
	return ns;
}

static int proc_id_map_open(struct inode *inode, struct file *file, const struct seq_operations *seq_ops)
{
	struct user_namespace *ns = task_user_ns_get(inode);
	if (!ns)
		return -EINVAL;
	int ret = seq_open(file, seq_ops);
	if (ret) {
		put_user_ns(ns);
		return ret;
	}
	static_cast<struct seq_file *>(file->private_data)->private_ = ns;
	return 0;
}

static int proc_id_map_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	put_user_ns(static_cast<struct user_namespace *>(seq->private_));
	return seq_release(inode, file);
}

static struct user_namespace *map_ns(struct file *file)
{
	return static_cast<struct user_namespace *>(static_cast<struct seq_file *>(file->private_data)->private_);
}

// The uid_map, gid_map and projid_map files: the map of the task's user
// namespace, listed by `Seq` and written through `Write`.
template <const struct seq_operations *Seq,
	  ssize_t (*Write)(struct user_namespace *, const struct cred *, const char __user *, size_t, loff_t *)>
struct ProcIdMap {
	static int open(struct inode *inode, struct file *file) { return proc_id_map_open(inode, file, Seq); }
	static ssize_t write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
	{
		return Write(map_ns(file), file->f_cred, buf, size, ppos);
	}
	static constexpr struct file_operations operations = {
		.llseek = seq_lseek,
		.read = seq_read,
		.write = write,
		.open = open,
		.release = proc_id_map_release,
	};
};
constexpr auto &proc_uid_map_operations = ProcIdMap<&proc_uid_seq_operations, proc_uid_map_write>::operations;
constexpr auto &proc_gid_map_operations = ProcIdMap<&proc_gid_seq_operations, proc_gid_map_write>::operations;
constexpr auto &proc_projid_map_operations =
	ProcIdMap<&proc_projid_seq_operations, proc_projid_map_write>::operations;

static int proc_setgroups_open(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = task_user_ns_get(inode);
	if (!ns)
		return -ESRCH;
	if ((file->f_mode & FMODE_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN)) {
		put_user_ns(ns);
		return -EACCES;
	}
	int ret = single_open(file, proc_setgroups_show, ns);
	if (ret)
		put_user_ns(ns);
	return ret;
}

static int proc_setgroups_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	struct user_namespace *ns = static_cast<struct user_namespace *>(seq->private_);
	int ret = single_release(inode, file);
	put_user_ns(ns);
	return ret;
}

static ssize_t setgroups_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return proc_setgroups_write(map_ns(file), buf, count, ppos);
}

static const struct file_operations proc_setgroups_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = setgroups_write,
	.open = proc_setgroups_open,
	.release = proc_setgroups_release,
};

// ------------------------------------------------------------ the task directory

extern "C" const struct inode_operations proc_task_inode_operations;
extern "C" const struct file_operations proc_task_operations;

// ------------------------------------------------------------ scheduler statistics

extern "C" {
void proc_sched_show_task(struct task_struct *p, struct seq_file *m);
void proc_sched_set_task(struct task_struct *p);
}

static ssize_t sched_write(struct file *file, const char __user *, size_t count, loff_t *)
{
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ESRCH;
	proc_sched_set_task(p);
	put_task_struct(p);
	return static_cast<ssize_t>(count);
}

static constexpr auto &proc_pid_sched_operations = task_seq_operations<proc_sched_show_task, sched_write>;

// ------------------------------------------------------------ audit identity

static size_t loginuid_format(struct file *file, struct task_struct *task, char *buffer, size_t size)
{
	return static_cast<size_t>(
		scnprintf(buffer, size, "%u", from_kuid(file->f_cred->user_ns, audit_get_loginuid(task))));
}

// Only the task itself sets its login user, in one write at position 0;
// 4294967295 unsets it.
static ssize_t proc_loginuid_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	bool self;
	{
		RcuReadGuard rcu;
		self = pid_task(proc_pid(file_inode(file)), PIDTYPE_PID) == current;
	}
	if (!self)
		return -EPERM;
	if (count >= PAGE_SIZE)
		count = PAGE_SIZE - 1;
	if (*ppos != 0)
		return -EINVAL;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_TEMPORARY));
	if (!page)
		return -ENOMEM;
	ssize_t ret = -EFAULT;
	if (!copy_from_user(page, buf, count)) {
		page[count] = '\0';
		unsigned int loginuid;
		ret = kstrtouint(page, 10, &loginuid);
		if (!ret) {
			kuid_t kloginuid = INVALID_UID;
			if (loginuid != static_cast<unsigned int>(-1)) {
				kloginuid = make_kuid(file->f_cred->user_ns, loginuid);
				if (!uid_valid(kloginuid))
					ret = -EINVAL;
			}
			if (!ret)
				ret = audit_set_loginuid(kloginuid);
			if (!ret)
				ret = static_cast<ssize_t>(count);
		}
	}
	kfree(page);
	return ret;
}

static const struct file_operations proc_loginuid_operations = {
	.llseek = generic_file_llseek,
	.read = task_number_read<loginuid_format, 21>,
	.write = proc_loginuid_write,
};

static size_t sessionid_format(struct file *, struct task_struct *task, char *buffer, size_t size)
{
	return static_cast<size_t>(scnprintf(buffer, size, "%u", audit_get_sessionid(task)));
}

static const struct file_operations proc_sessionid_operations = {
	.llseek = generic_file_llseek,
	.read = task_number_read<sessionid_format, 21>,
};

// ------------------------------------------------------------ groups

extern "C" {
void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m);
int proc_sched_autogroup_set_nice(struct task_struct *p, int nice);
}

static constexpr auto &proc_pid_sched_autogroup_operations =
	task_seq_operations<proc_sched_autogroup_show_task, task_number_write<any_number, proc_sched_autogroup_set_nice>>;

template <int (*Show)(struct seq_file *, void *)>
constexpr auto &group_file_operations = single_show_data_fops<Show, proc_pid>;
static constexpr auto &proc_cpuset_operations = group_file_operations<proc_cpuset_show>;
static constexpr auto &proc_cgroup_operations = group_file_operations<proc_cgroup_show>;

// ------------------------------------------------------------ security attributes

// The attr files: the security module's process attribute of the file's
// name, read whole and written whole at position 0.
static ssize_t proc_pid_attr_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	char *p = nullptr;
	const int length = security_getprocattr(
		task, const_cast<char *>(reinterpret_cast<const char *>(file->f_path.dentry->d_name.name)), &p);
	put_task_struct(task);
	if (length < 0)
		return length;
	const ssize_t ret = simple_read_from_buffer(buf, count, ppos, p, static_cast<size_t>(length));
	kfree(p);
	return ret;
}

static ssize_t proc_pid_attr_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	if (*ppos != 0)
		return -EINVAL;
	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	ssize_t length = -ENOMEM;
	if (char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_TEMPORARY))) {
		length = -EFAULT;
		if (!copy_from_user(page, buf, count)) {
			InterruptibleMutexGuard guard(task->signal->cred_guard_mutex);
			length = guard.error();
			if (!length)
				length = security_setprocattr(
					task,
					const_cast<char *>(
						reinterpret_cast<const char *>(file->f_path.dentry->d_name.name)),
					page, count);
		}
		kfree(page);
	}
	put_task_struct(task);
	return length;
}

static const struct file_operations proc_pid_attr_operations = {
	.llseek = generic_file_llseek,
	.read = proc_pid_attr_read,
	.write = proc_pid_attr_write,
};

// A directory of a task over a table of rows (Rows::rows): its listing,
// lookup and operations. Permission, where given, checks each access to
// the directory.
template <typename Rows, int (*Permission)(struct inode *, int)>
struct PidTableDir {
	static int readdir(struct file *file, struct dir_context *ctx)
	{
		return proc_pident_readdir(file, ctx, Rows::rows, ARRAY_SIZE(Rows::rows));
	}
	static struct dentry *lookup(struct inode *dir, struct dentry *dentry, unsigned int)
	{
		return proc_pident_lookup(dir, dentry, Rows::rows, ARRAY_SIZE(Rows::rows));
	}
	static constexpr struct file_operations operations = {
		.llseek = generic_file_llseek,
		.read = generic_read_dir,
		.iterate = readdir,
	};
	static constexpr struct inode_operations inode_operations = {
		.lookup = lookup,
		.permission = Permission,
		.setattr = proc_setattr,
		.getattr = pid_getattr,
	};
};

static const struct pid_entry attr_dir_stuff[] = {
	REG_ROW("current", S_IRUGO | S_IWUGO, &proc_pid_attr_operations),
	REG_ROW("prev", S_IRUGO, &proc_pid_attr_operations),
	REG_ROW("exec", S_IRUGO | S_IWUGO, &proc_pid_attr_operations),
	REG_ROW("fscreate", S_IRUGO | S_IWUGO, &proc_pid_attr_operations),
	REG_ROW("keycreate", S_IRUGO | S_IWUGO, &proc_pid_attr_operations),
	REG_ROW("sockcreate", S_IRUGO | S_IWUGO, &proc_pid_attr_operations),
};

struct AttrDirRows {
	static constexpr auto &rows = attr_dir_stuff;
};
using AttrDir = PidTableDir<AttrDirRows, nullptr>;
constexpr auto proc_attr_dir_lookup = AttrDir::lookup;
constexpr auto proc_attr_dir_readdir = AttrDir::readdir;
static constexpr auto &proc_attr_dir_operations = AttrDir::operations;
static constexpr auto &proc_attr_dir_inode_operations = AttrDir::inode_operations;

// ------------------------------------------------------------ POSIX timers

// The open timers file: the task and its sighand lock are held from the
// walk's start to its stop (the lock is handed from one to the other).
struct timers_private {
	struct pid *pid;
	struct task_struct *task;
	struct sighand_struct *sighand;
	struct pid_namespace *ns;
	unsigned long flags;
};

static void *timers_start(struct seq_file *m, loff_t *pos)
{
	struct timers_private *tp = static_cast<struct timers_private *>(m->private_);
	tp->task = get_pid_task(tp->pid, PIDTYPE_PID);
	if (!tp->task)
		return ERR_PTR(-ESRCH);
	tp->sighand = lock_task_sighand(tp->task, &tp->flags);
	if (!tp->sighand)
		return ERR_PTR(-ESRCH);
	return seq_list_start(&tp->task->signal->posix_timers, *pos);
}

static void *timers_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct timers_private *tp = static_cast<struct timers_private *>(m->private_);
	return seq_list_next(v, &tp->task->signal->posix_timers, pos);
}

static void timers_stop(struct seq_file *m, void *)
{
	struct timers_private *tp = static_cast<struct timers_private *>(m->private_);
	if (tp->sighand) {
		unlock_task_sighand(tp->task, &tp->flags);
		tp->sighand = nullptr;
	}
	if (tp->task) {
		put_task_struct(tp->task);
		tp->task = nullptr;
	}
}

static int show_timer(struct seq_file *m, void *v)
{
	static const char *const nstr[] = {"signal", "none", "thread"};
	const struct k_itimer *timer = list_entry(static_cast<struct list_head *>(v), struct k_itimer, list);
	const struct timers_private *tp = static_cast<const struct timers_private *>(m->private_);
	const int notify = timer->it_sigev_notify;
	const unsigned int kind = static_cast<unsigned int>(notify & ~SIGEV_THREAD_ID);
	seq_printf(m, "ID: %d\n", timer->it_id);
	seq_printf(m, "signal: %d/%p\n", timer->sigq->info.si_signo, timer->sigq->info.si_value.sival_ptr);
	seq_printf(m, "notify: %s/%s.%d\n", kind < ARRAY_SIZE(nstr) ? nstr[kind] : "?",
		   (notify & SIGEV_THREAD_ID) ? "tid" : "pid", pid_nr_ns(timer->it_pid, tp->ns));
	seq_printf(m, "ClockID: %d\n", timer->it_clock);
	return 0;
}

static const struct seq_operations proc_timers_seq_ops = {
	.start = timers_start,
	.stop = timers_stop,
	.next = timers_next,
	.show = show_timer,
};

static int proc_timers_open(struct inode *inode, struct file *file)
{
	auto *tp = static_cast<struct timers_private *>(
		__seq_open_private(file, &proc_timers_seq_ops, sizeof(struct timers_private)));
	if (!tp)
		return -ENOMEM;
	tp->pid = proc_pid(inode);
	tp->ns = proc_sb_ns(inode->i_sb);
	return 0;
}

static const struct file_operations proc_timers_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_timers_open,
	.release = seq_release_private,
};

// Which directories a row stands in: a process's, a thread's, or both.
enum class PidDir : u8 { Both, Process, Thread };

struct pid_dir_row {
	PidDir in;
	struct pid_entry entry;
};

// The rows of a process's and a thread's directory, in listing order: each
// directory lists the rows that stand in it. Rows of the same name with
// their own handler stand next to each other.
constexpr pid_dir_row pid_dir_rows[] = {
	{PidDir::Process, DIR_ROW("task", S_IRUGO | S_IXUGO, &proc_task_inode_operations, &proc_task_operations)},
	{PidDir::Both, DIR_ROW("fd", S_IRUSR | S_IXUSR, &proc_fd_inode_operations, &proc_fd_operations)},
	{PidDir::Process, DIR_ROW("map_files", S_IRUSR | S_IXUSR, &proc_map_files_inode_operations, &proc_map_files_operations)},
	{PidDir::Both, DIR_ROW("fdinfo", S_IRUSR | S_IXUSR, &proc_fdinfo_inode_operations, &proc_fdinfo_operations)},
	{PidDir::Both, DIR_ROW("ns", S_IRUSR | S_IXUGO, &proc_ns_dir_inode_operations, &proc_ns_dir_operations)},
	{PidDir::Process, DIR_ROW("net", S_IRUGO | S_IXUGO, &proc_net_inode_operations, &proc_net_operations)},
	{PidDir::Both, REG_ROW("environ", S_IRUSR, &proc_environ_operations)},
	{PidDir::Both, INF_ROW("auxv", S_IRUSR, proc_pid_auxv)},
	{PidDir::Both, ONE_ROW("status", S_IRUGO, proc_pid_status)},
	{PidDir::Both, ONE_ROW("personality", S_IRUSR, proc_pid_personality)},
	{PidDir::Both, INF_ROW("limits", S_IRUGO, proc_pid_limits)},
	{PidDir::Both, REG_ROW("sched", S_IRUGO | S_IWUSR, &proc_pid_sched_operations)},
	{PidDir::Process, REG_ROW("autogroup", S_IRUGO | S_IWUSR, &proc_pid_sched_autogroup_operations)},
	{PidDir::Both, REG_ROW("comm", S_IRUGO | S_IWUSR, &proc_pid_set_comm_operations)},
	{PidDir::Both, INF_ROW("syscall", S_IRUSR, proc_pid_syscall)},
	{PidDir::Both, INF_ROW("cmdline", S_IRUGO, proc_pid_cmdline)},
	{PidDir::Process, ONE_ROW("stat", S_IRUGO, proc_tgid_stat)},
	{PidDir::Thread, ONE_ROW("stat", S_IRUGO, proc_tid_stat)},
	{PidDir::Both, ONE_ROW("statm", S_IRUGO, proc_pid_statm)},
	{PidDir::Process, REG_ROW("maps", S_IRUGO, &proc_pid_maps_operations)},
	{PidDir::Thread, REG_ROW("maps", S_IRUGO, &proc_tid_maps_operations)},
	{PidDir::Thread, REG_ROW("children", S_IRUGO, &proc_tid_children_operations)},
	{PidDir::Process, REG_ROW("numa_maps", S_IRUGO, &proc_pid_numa_maps_operations)},
	{PidDir::Thread, REG_ROW("numa_maps", S_IRUGO, &proc_tid_numa_maps_operations)},
	{PidDir::Both, REG_ROW("mem", S_IRUSR | S_IWUSR, &proc_mem_operations)},
	{PidDir::Both, LNK_ROW("cwd", proc_cwd_link)},
	{PidDir::Both, LNK_ROW("root", proc_root_link)},
	{PidDir::Both, LNK_ROW("exe", proc_exe_link)},
	{PidDir::Both, REG_ROW("mounts", S_IRUGO, &proc_mounts_operations)},
	{PidDir::Both, REG_ROW("mountinfo", S_IRUGO, &proc_mountinfo_operations)},
	{PidDir::Process, REG_ROW("mountstats", S_IRUSR, &proc_mountstats_operations)},
	{PidDir::Both, REG_ROW("clear_refs", S_IWUSR, &proc_clear_refs_operations)},
	{PidDir::Process, REG_ROW("smaps", S_IRUGO, &proc_pid_smaps_operations)},
	{PidDir::Thread, REG_ROW("smaps", S_IRUGO, &proc_tid_smaps_operations)},
	{PidDir::Both, REG_ROW("pagemap", S_IRUSR, &proc_pagemap_operations)},
	{PidDir::Both, DIR_ROW("attr", S_IRUGO | S_IXUGO, &proc_attr_dir_inode_operations, &proc_attr_dir_operations)},
	{PidDir::Both, INF_ROW("wchan", S_IRUGO, proc_pid_wchan)},
	{PidDir::Both, ONE_ROW("stack", S_IRUSR, proc_pid_stack)},
	{PidDir::Both, REG_ROW("cpuset", S_IRUGO, &proc_cpuset_operations)},
	{PidDir::Both, REG_ROW("cgroup", S_IRUGO, &proc_cgroup_operations)},
	{PidDir::Both, INF_ROW("oom_score", S_IRUGO, proc_oom_score)},
	{PidDir::Both, REG_ROW("oom_adj", S_IRUGO | S_IWUSR, &proc_oom_adj_operations)},
	{PidDir::Both, REG_ROW("oom_score_adj", S_IRUGO | S_IWUSR, &proc_oom_score_adj_operations)},
	{PidDir::Both, REG_ROW("loginuid", S_IWUSR | S_IRUGO, &proc_loginuid_operations)},
	{PidDir::Both, REG_ROW("sessionid", S_IRUGO, &proc_sessionid_operations)},
	{PidDir::Process, REG_ROW("coredump_filter", S_IRUGO | S_IWUSR, &proc_coredump_filter_operations)},
	{PidDir::Process, INF_ROW("io", S_IRUSR, proc_tgid_io_accounting)},
	{PidDir::Thread, INF_ROW("io", S_IRUSR, proc_tid_io_accounting)},
	{PidDir::Both, REG_ROW("uid_map", S_IRUGO | S_IWUSR, &proc_uid_map_operations)},
	{PidDir::Both, REG_ROW("gid_map", S_IRUGO | S_IWUSR, &proc_gid_map_operations)},
	{PidDir::Both, REG_ROW("projid_map", S_IRUGO | S_IWUSR, &proc_projid_map_operations)},
	{PidDir::Both, REG_ROW("setgroups", S_IRUGO | S_IWUSR, &proc_setgroups_operations)},
	{PidDir::Process, REG_ROW("timers", S_IRUGO, &proc_timers_operations)},
};

constexpr size_t pid_dir_size(PidDir dir)
{
	size_t count = 0;
	for (const auto &row : pid_dir_rows)
		if (row.in == PidDir::Both || row.in == dir)
			++count;
	return count;
}

template <PidDir Dir>
struct PidDirTable {
	struct pid_entry rows[pid_dir_size(Dir)];
};

template <PidDir Dir>
constexpr PidDirTable<Dir> pid_dir_table()
{
	PidDirTable<Dir> table{};
	size_t n = 0;
	for (const auto &row : pid_dir_rows)
		if (row.in == PidDir::Both || row.in == Dir)
			table.rows[n++] = row.entry;
	return table;
}

template <PidDir Dir>
constexpr auto pid_base_table = pid_dir_table<Dir>();
constexpr auto &tgid_base_stuff = pid_base_table<PidDir::Process>.rows;
constexpr auto &tid_base_stuff = pid_base_table<PidDir::Thread>.rows;

// Directory rows of a table: its link count is 2 plus these.
template <size_t N>
constexpr unsigned int pid_entry_nlink(const struct pid_entry (&entries)[N])
{
	unsigned int count = 2;
	for (const auto &e : entries)
		if (S_ISDIR(e.mode))
			++count;
	return count;
}

// A process's directory has 47 rows, seven of them directories; a
// thread's has 41, four of them directories. Programs count on the link
// counts that follow.
static_assert(ARRAY_SIZE(tgid_base_stuff) == 47 && pid_entry_nlink(tgid_base_stuff) == 9);
static_assert(ARRAY_SIZE(tid_base_stuff) == 41 && pid_entry_nlink(tid_base_stuff) == 6);

template <PidDir Dir>
struct PidBaseRows {
	static constexpr auto &rows = pid_base_table<Dir>.rows;
};

// A process's or a thread's directory over its table: listing, lookup and
// the inode. Only a process's directory applies the hidepid rules itself.
template <PidDir Dir>
struct PidBaseDir : PidTableDir<PidBaseRows<Dir>, Dir == PidDir::Process ? proc_pid_permission : nullptr> {
	using Table = PidTableDir<PidBaseRows<Dir>, Dir == PidDir::Process ? proc_pid_permission : nullptr>;
	static constexpr auto &rows = PidBaseRows<Dir>::rows;

	static int instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *)
	{
		struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
		if (!inode)
			return -ENOENT;
		inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
		inode->i_op = &Table::inode_operations;
		inode->i_fop = &Table::operations;
		inode->i_flags |= S_IMMUTABLE;
		set_nlink(inode, pid_entry_nlink(rows));
		d_set_d_op(dentry, &pid_dentry_operations);
		d_add(dentry, inode);
		return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
	}
};
constexpr auto proc_task_instantiate = PidBaseDir<PidDir::Thread>::instantiate;
constexpr auto proc_tgid_base_lookup = PidBaseDir<PidDir::Process>::lookup;
constexpr auto proc_tgid_base_readdir = PidBaseDir<PidDir::Process>::readdir;
constexpr auto proc_tid_base_lookup = PidBaseDir<PidDir::Thread>::lookup;
constexpr auto proc_tid_base_readdir = PidBaseDir<PidDir::Thread>::readdir;

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	int result = -ENOENT;
	struct task_struct *leader = get_proc_task(dir);
	if (!leader)
		return static_cast<struct dentry *>(ERR_PTR(result));
	unsigned int tid = name_to_int(&dentry->d_name);
	if (tid != ~0U) {
		struct pid_namespace *ns = proc_sb_ns(dentry->d_sb);
		struct task_struct *task;
		{
			RcuReadGuard rcu;
			task = find_task_by_pid_ns(static_cast<int>(tid), ns);
			if (task)
				get_task_struct(task);
		}
		if (task) {
			if (same_thread_group(leader, task))
				result = proc_task_instantiate(dir, dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return static_cast<struct dentry *>(ERR_PTR(result));
}

// The thread to list at position f_pos, preferring the one where the last
// call stopped (tid), with a reference.
static struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, struct pid_namespace *ns)
{
	RcuReadGuard rcu;
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		return nullptr;
	if (tid && f_pos) {
		struct task_struct *pos = find_task_by_pid_ns(tid, ns);
		if (pos && same_thread_group(pos, task)) {
			get_task_struct(pos);
			return pos;
		}
	}
	if (f_pos >= task->signal->nr_threads)
		return nullptr;
	// The listing starts at the leader even when the directory is that of
	// another thread: the walk ends when it comes back to the leader.
	struct task_struct *pos = task->group_leader;
	for (loff_t nr = f_pos; nr > 0; nr--)
		pos = next_thread(pos);
	get_task_struct(pos);
	return pos;
}

static struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = nullptr;
	{
		RcuReadGuard rcu;
		if (pid_alive(start)) {
			pos = next_thread(start);
			if (thread_group_leader(pos))
				pos = nullptr;
			else
				get_task_struct(pos);
		}
	}
	put_task_struct(start);
	return pos;
}

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (struct task_struct *t = get_proc_task(inode))
		put_task_struct(t);
	else
		return -ENOENT;
	if (!proc_emit_dots(file, ctx))
		return 0;

	struct pid_namespace *ns = proc_sb_ns(inode->i_sb);
	int tid = static_cast<int>(file->f_version);
	file->f_version = 0;
	for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		char name[PROC_NUMBUF];
		tid = task_pid_nr_ns(task, ns);
		int len = snprintf(name, sizeof(name), "%d", tid);
		if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
			// Resume at this thread next time.
			file->f_version = static_cast<u64>(tid);
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

static int proc_task_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	if (struct task_struct *p = get_proc_task(inode)) {
		stat->nlink += static_cast<unsigned int>(p->signal->nr_threads);
		put_task_struct(p);
	}
	return 0;
}

const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = proc_task_getattr,
};

const struct file_operations proc_task_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_task_readdir,
};

// ------------------------------------------------------------ the proc root's processes

constexpr auto proc_pid_instantiate = PidBaseDir<PidDir::Process>::instantiate;

extern "C" struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	unsigned int tgid = name_to_int(&dentry->d_name);
	if (tgid == ~0U)
		return nullptr;
	struct pid_namespace *ns = proc_sb_ns(dentry->d_sb);
	struct task_struct *task;
	{
		RcuReadGuard rcu;
		task = find_task_by_pid_ns(static_cast<int>(tgid), ns);
		if (task)
			get_task_struct(task);
	}
	if (!task)
		return nullptr;
	int result = proc_pid_instantiate(dir, dentry, task, nullptr);
	put_task_struct(task);
	return static_cast<struct dentry *>(ERR_PTR(result));
}

namespace {
struct tgid_iter {
	unsigned int tgid;
	struct task_struct *task;
};
} // namespace

// The next thread-group leader with an id of at least iter.tgid.
static struct tgid_iter next_tgid(struct pid_namespace *ns, struct tgid_iter iter)
{
	if (iter.task)
		put_task_struct(iter.task);
	RcuReadGuard rcu;
	for (;;) {
		iter.task = nullptr;
		struct pid *pid = find_ge_pid(static_cast<int>(iter.tgid), ns);
		if (!pid)
			break;
		iter.tgid = static_cast<unsigned int>(pid_nr_ns(pid, ns));
		iter.task = pid_task(pid, PIDTYPE_PID);
		// Only thread-group leaders are listed.
		if (!iter.task || iter.task->signal->leader_pid != pid) {
			iter.tgid += 1;
			continue;
		}
		get_task_struct(iter.task);
		break;
	}
	return iter;
}

extern "C" int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
	struct pid_namespace *ns = proc_sb_ns(file_inode(file)->i_sb);
	loff_t pos = ctx->pos;
	if (pos >= PROC_PID_END)
		return 0;
	if (pos == FIRST_PROCESS_ENTRY) {
		if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	struct tgid_iter iter = {static_cast<unsigned int>(pos - FIRST_PROCESS_ENTRY - 1), nullptr};
	for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
		if (!has_pid_permissions(ns, iter.task, 2))
			continue;
		char name[PROC_NUMBUF];
		int len = snprintf(name, sizeof(name), "%d", iter.tgid);
		ctx->pos = iter.tgid + FIRST_PROCESS_ENTRY + 1;
		if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, iter.task, nullptr)) {
			put_task_struct(iter.task);
			return 0;
		}
	}
	ctx->pos = PROC_PID_END;
	return 0;
}

// ------------------------------------------------------------ task release

static void proc_flush_task_mnt(struct vfsmount *mnt, pid_t pid, pid_t tgid)
{
	char buf[PROC_NUMBUF];
	struct qstr name;
	name.name = reinterpret_cast<const unsigned char *>(buf);
	name.len = static_cast<u32>(snprintf(buf, sizeof(buf), "%d", pid));
	if (struct dentry *dentry = d_hash_and_lookup(mnt->mnt_root, &name); dentry && !IS_ERR(dentry)) {
		shrink_dcache_parent(dentry);
		d_drop(dentry);
		dput(dentry);
	}
	if (pid == tgid)
		return;
	name.len = static_cast<u32>(snprintf(buf, sizeof(buf), "%d", tgid));
	struct dentry *leader = d_hash_and_lookup(mnt->mnt_root, &name);
	if (!leader || IS_ERR(leader))
		return;
	name.name = reinterpret_cast<const unsigned char *>("task");
	name.len = 4;
	struct dentry *dir = d_hash_and_lookup(leader, &name);
	if (dir && !IS_ERR(dir)) {
		name.name = reinterpret_cast<const unsigned char *>(buf);
		name.len = static_cast<u32>(snprintf(buf, sizeof(buf), "%d", pid));
		if (struct dentry *dentry = d_hash_and_lookup(dir, &name); dentry && !IS_ERR(dentry)) {
			shrink_dcache_parent(dentry);
			d_drop(dentry);
			dput(dentry);
		}
		dput(dir);
	}
	dput(leader);
}

extern "C" void proc_flush_task(struct task_struct *task)
{
	struct pid *pid = task->pids[PIDTYPE_PID].pid;
	struct pid *tgid = task->group_leader->pids[PIDTYPE_PID].pid;
	if (!pid || !tgid)
		return;
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = &pid->numbers[i];
		if (upid->ns->proc_mnt)
			proc_flush_task_mnt(upid->ns->proc_mnt, upid->nr, tgid->numbers[i].nr);
	}
}
