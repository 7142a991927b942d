// Program execution: the exec calls, the state of one exec, the format
// registry and search, the strings of the new stack, and the image
// replacement every format's loader goes through.
#include <trace/events/task.h>
#include <varno/audit.h>
#include <varno/perf_event.h>
#include <varno/tsacct_kern.h>
#include <asm/fpu/internal.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <trace/events/sched.h>
#include <varno/ptrace.h>
#include <varno/cn_proc.h>
#include <varno/sched/numa_balancing.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/personality.h>
#include <varno/binfmts.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/kmod.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/fs_struct.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mmu_gather.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/nsproxy.h>
#include <varno/pid.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include "refs.h"

extern "C" unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
					  struct vm_area_struct *new_vma, unsigned long new_addr,
					  unsigned long len, bool need_rmap_locks);

namespace {

// Copies at most size - 1 bytes of from and a zero.
void copy_name(char *to, const char *from, unsigned long size)
{
	unsigned long i = 0;
	for (; i + 1 < size && from[i]; i++)
		to[i] = from[i];
	to[i] = '\0';
}

constexpr unsigned long TASK_SIZE_64 = 0x7ffffffff000UL;
// The flag word of the temporary stack: readable, writable, may-*,
// grows-down, accounted, soft-dirty and the incomplete set-up hint.
constexpr unsigned long STACK_TMP_FLAGS = 0x08118173UL;

} // namespace

// ---- The format registry ----------------------------------------------------

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

extern "C" void __register_binfmt(struct varno_binfmt *fmt, int insert)
{
	BUG_ON(!fmt);
	if (WARN_ON(!fmt->load_binary))
		return;
	WriteLockGuard guard(binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
}

extern "C" void unregister_binfmt(struct varno_binfmt *fmt)
{
	WriteLockGuard guard(binfmt_lock);
	list_del(&fmt->lh);
}

EXPORT_SYMBOL(__register_binfmt);
EXPORT_SYMBOL(unregister_binfmt);

// The address space holds its format's module while it runs.
extern "C" void set_binfmt(struct varno_binfmt *fmt)
{
	struct mm_struct *mm = current->mm;
	if (mm->binfmt)
		module_put(mm->binfmt->module);
	mm->binfmt = fmt;
	if (fmt)
		__module_get(fmt->module);
}

namespace {

// One walk over the formats; a format whose module is going is skipped.
int search_formats(struct varno_binprm *bprm)
{
	int retval = -ENOENT;
	ReadLockGuard guard(binfmt_lock);
	struct varno_binfmt *fmt;
	list_for_each_entry(fmt, &formats, lh) {
		if (!try_module_get(fmt->module))
			continue;
		// The format stays on the list while its module is held.
		bool done = guard.call_unlocked([&] {
			bprm->recursion_depth++;
			retval = fmt->load_binary(bprm);
			bprm->recursion_depth--;
			if (retval != -ENOEXEC || !bprm->mm || !bprm->file) {
				module_put(fmt->module);
				return true;
			}
			return false;
		});
		if (done)
			return retval;
		module_put(fmt->module);
	}
	return retval;
}

} // namespace

extern "C" int search_binary_handler(struct varno_binprm *bprm)
{
	if (bprm->recursion_depth > BINPRM_MAX_RECURSION)
		return -ELOOP;
	int retval = security_bprm_check(bprm);
	if (retval)
		return retval;
	retval = search_formats(bprm);
	if (retval != -ENOEXEC)
		return retval;
	const auto *head = reinterpret_cast<const unsigned char *>(bprm->buf);
	if (binprm_head_printable(head))
		return -ENOEXEC;
	// A binary head may name a format a module provides.
	if (request_module("binfmt-%04x", head[2] | (head[3] << 8)) < 0)
		return -ENOEXEC;
	return search_formats(bprm);
}

// ---- Files ------------------------------------------------------------------

extern "C" int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count)
{
	KernelAddrLimitGuard kernel_buffer;
	loff_t pos = offset;
	return static_cast<int>(vfs_read(file, reinterpret_cast<char __user *>(addr), count, &pos));
}

extern "C" long read_code(struct file *file, unsigned long addr, loff_t pos, unsigned long len)
{
	return vfs_read(file, reinterpret_cast<char __user *>(addr), len, &pos);
}

EXPORT_SYMBOL(kernel_read);
EXPORT_SYMBOL(read_code);

static struct file *do_open_exec(struct filename *name)
{
	static const struct open_flags open_exec_flags = {
		.open_flag = O_LARGEFILE | O_RDONLY | FMODE_EXEC,
		.mode = 0,
		.acc_mode = MAY_EXEC | MAY_OPEN,
		.intent = LOOKUP_OPEN,
		.lookup_flags = LOOKUP_FOLLOW,
	};
	struct file *file = do_filp_open(AT_FDCWD, name, &open_exec_flags);
	if (IS_ERR(file))
		return file;
	auto fail = [file](int err) {
		fput(file);
		return ERR_PTR<struct file>(err);
	};
	if (!S_ISREG(file_inode(file)->i_mode))
		return fail(-EACCES);
	if (file->f_path.mnt->mnt_flags & MNT_NOEXEC)
		return fail(-EACCES);
	fsnotify_open(file);
	if (const int err = deny_write_access(file))
		return fail(err);
	return file;
}

extern "C" struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return reinterpret_cast<struct file *>(filename);
	struct file *f = do_open_exec(filename);
	putname(filename);
	return f;
}
EXPORT_SYMBOL(open_exec);

// The old call that loads a library of an old format into the caller: the
// first format whose library loader takes the file does the mapping.
extern "C" long sys_uselib(const char __user *library)
{
	static const struct open_flags uselib_flags = {
		.open_flag = O_LARGEFILE | O_RDONLY | FMODE_EXEC,
		.mode = 0,
		.acc_mode = MAY_READ | MAY_EXEC | MAY_OPEN,
		.intent = LOOKUP_OPEN,
		.lookup_flags = LOOKUP_FOLLOW,
	};
	struct filename *name = getname(library);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct file *file = do_filp_open(AT_FDCWD, name, &uselib_flags);
	putname(name);
	if (IS_ERR(file))
		return PTR_ERR(file);
	ScopeExit close_file([file] { fput(file); });
	if (!S_ISREG(file_inode(file)->i_mode))
		return -EINVAL;
	if (file->f_path.mnt->mnt_flags & MNT_NOEXEC)
		return -EACCES;
	fsnotify_open(file);

	long retval = -ENOEXEC;
	ReadLockGuard guard(binfmt_lock);
	struct varno_binfmt *fmt;
	list_for_each_entry(fmt, &formats, lh) {
		if (!fmt->load_shlib || !try_module_get(fmt->module))
			continue;
		// The format stays on the list while its module is held.
		const bool done = guard.call_unlocked([&] {
			retval = fmt->load_shlib(file);
			return retval != -ENOEXEC;
		});
		module_put(fmt->module);
		if (done)
			break;
	}
	return retval;
}

static void close_exec_file(struct file *file)
{
	allow_write_access(file);
	fput(file);
}

extern "C" void would_dump(struct varno_binprm *bprm, struct file *file)
{
	if (inode_permission(file_inode(file), MAY_READ) < 0)
		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

// ---- The new address space and its strings -----------------------------------

// The temporary stack: one page below the top of the address space.
static int bprm_mm_init(struct varno_binprm *bprm)
{
	struct mm_struct *mm = mm_alloc();
	bprm->mm = mm;
	if (!mm)
		return -ENOMEM;
	auto *vma = static_cast<struct vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
	if (!vma) {
		bprm->mm = nullptr;
		mmput(mm);
		return -ENOMEM;
	}
	bprm->vma = vma;
	down_write(&mm->mmap_sem);
	vma->vm_mm = mm;
	vma->vm_end = TASK_SIZE_64;
	vma->vm_start = vma->vm_end - PAGE_SIZE;
	vma->vm_flags = STACK_TMP_FLAGS;
	if (current->personality & READ_IMPLIES_EXEC)
		vma->vm_flags |= VMA_EXEC;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	int err = insert_vm_struct(mm, vma);
	if (err) {
		up_write(&mm->mmap_sem);
		bprm->vma = nullptr;
		kmem_cache_free(vm_area_cachep, vma);
		bprm->mm = nullptr;
		mmput(mm);
		return err;
	}
	mm->stack_vm = mm->total_vm = 1;
	up_write(&mm->mmap_sem);
	bprm->p = vma->vm_end - sizeof(void *);
	return 0;
}

// The page of the new stack at pos, faulted in for writing. The stack may
// take ARG_MIN_STACK bytes, beyond that a quarter of the stack limit.
static struct page *get_arg_page(struct varno_binprm *bprm, unsigned long pos, bool write)
{
	struct page *page;
	long ret = get_user_pages(current, bprm->mm, pos, 1, write, 1, &page, nullptr);
	if (ret <= 0)
		return nullptr;
	if (write) {
		const unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;
		const unsigned long pages = size >> PAGE_SHIFT;
		if (pages > bprm->vma_pages) {
			atomic_long_add(static_cast<long>(pages - bprm->vma_pages),
					&(current->mm ? current->mm : bprm->mm)->rss_stat.count[MM_ANONPAGES]);
			bprm->vma_pages = pages;
		}
		if (size > ARG_MIN_STACK &&
		    size > task_rlimit(current, RLIMIT_STACK) / 4) {
			put_page(page);
			return nullptr;
		}
	}
	return page;
}

static void acct_arg_size(struct varno_binprm *bprm, unsigned long pages)
{
	struct mm_struct *mm = current->mm ? current->mm : bprm->mm;
	long diff = static_cast<long>(pages) - static_cast<long>(bprm->vma_pages);
	if (!diff)
		return;
	bprm->vma_pages = pages;
	add_mm_counter(mm, MM_ANONPAGES, diff);
}

// An argument or environment vector: 64-bit pointers, or the 32-bit ones
// of a 32-bit caller (zero-extended when read).
struct user_arg_ptr {
	bool is_compat = false;
	const void __user *ptr = nullptr;
	user_arg_ptr(const char __user *const __user *native) : ptr(native) {}
	user_arg_ptr(const u32 __user *compat) : is_compat(true), ptr(compat) {}
	explicit operator bool() const { return ptr != nullptr; }
};

// Element nr of the vector into *p: 0, or -EFAULT.
static int get_user_arg_ptr(user_arg_ptr argv, int nr, const char __user **p)
{
	if (argv.is_compat) {
		u32 compat;
		if (get_user(compat, static_cast<const u32 __user *>(argv.ptr) + nr))
			return -EFAULT;
		*p = reinterpret_cast<const char __user *>(static_cast<unsigned long>(compat));
		return 0;
	}
	return get_user(*p, static_cast<const char __user *const __user *>(argv.ptr) + nr);
}

// The pointers of a vector, read one by one.
static int count(user_arg_ptr argv, int max)
{
	int i = 0;
	if (!argv)
		return 0;
	for (;;) {
		const char __user *p;
		if (get_user_arg_ptr(argv, i, &p))
			return -EFAULT;
		if (!p)
			break;
		if (IS_ERR(p))
			return -EFAULT;
		if (i >= max)
			return -E2BIG;
		++i;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

// The destination page of a run of string copies, kept mapped from one
// string to the next and put when the run ends.
struct ArgPageCursor {
	struct page *page = nullptr;
	char *kaddr = nullptr;
	unsigned long kpos = 0;
	ArgPageCursor() = default;
	ArgPageCursor(const ArgPageCursor &) = delete;
	ArgPageCursor &operator=(const ArgPageCursor &) = delete;
	~ArgPageCursor()
	{
		if (page)
			put_page(page);
	}
};

// Copies argc strings of argv, the last first, downwards from bprm->p,
// into the pages the cursor brings in.
static int copy_strings_into(int argc, user_arg_ptr argv, struct varno_binprm *bprm, ArgPageCursor &cur)
{
	while (argc-- > 0) {
		const char __user *str;
		if (get_user_arg_ptr(argv, argc, &str))
			return -EFAULT;
		long len = strnlen_user(str, MAX_ARG_STRLEN);
		if (!len)
			return -EFAULT;
		if (len > static_cast<long>(MAX_ARG_STRLEN))
			return -E2BIG;
		// The position moves down by the whole string before the copy.
		unsigned long pos = bprm->p;
		str += len;
		bprm->p -= static_cast<unsigned long>(len);
		while (len > 0) {
			if (fatal_signal_pending(current))
				return -ERESTARTNOHAND;
			cond_resched();
			unsigned long offset = pos % PAGE_SIZE;
			if (offset == 0)
				offset = PAGE_SIZE;
			long bytes_to_copy = static_cast<long>(offset);
			if (bytes_to_copy > len)
				bytes_to_copy = len;
			offset -= static_cast<unsigned long>(bytes_to_copy);
			pos -= static_cast<unsigned long>(bytes_to_copy);
			str -= bytes_to_copy;
			len -= bytes_to_copy;
			if (!cur.page || cur.kpos != (pos & PAGE_MASK)) {
				struct page *page = get_arg_page(bprm, pos, true);
				if (!page)
					return -E2BIG;
				if (cur.page)
					put_page(cur.page);
				cur.page = page;
				cur.kaddr = static_cast<char *>(page_address(page));
				cur.kpos = pos & PAGE_MASK;
			}
			if (copy_from_user(cur.kaddr + offset, str, static_cast<unsigned long>(bytes_to_copy)))
				return -EFAULT;
		}
	}
	return 0;
}

static int copy_strings(int argc, const char __user *const __user *argv, struct varno_binprm *bprm)
{
	ArgPageCursor cur;
	return copy_strings_into(argc, argv, bprm, cur);
}

extern "C" int copy_strings_kernel(int argc, const char *const *argv, struct varno_binprm *bprm)
{
	KernelAddrLimitGuard kernel_strings;
	return copy_strings(argc, reinterpret_cast<const char __user *const __user *>(argv), bprm);
}

extern "C" int remove_arg_zero(struct varno_binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	for (;;) {
		struct page *page = get_arg_page(bprm, bprm->p, false);
		if (!page)
			return -EFAULT;
		const char *kaddr = static_cast<const char *>(page_address(page));
		unsigned long offset = bprm->p & ~PAGE_MASK;
		bool found = false;
		for (; offset < PAGE_SIZE; offset++, bprm->p++) {
			if (kaddr[offset] == '\0') {
				found = true;
				break;
			}
		}
		put_page(page);
		if (found)
			break;
	}
	bprm->p++;
	bprm->argc--;
	return 0;
}

extern "C" int bprm_change_interp(const char *interp, struct varno_binprm *bprm)
{
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = kstrdup(interp, GFP_KERNEL);
	if (!bprm->interp)
		return -ENOMEM;
	return 0;
}

// ---- Credentials ----------------------------------------------------------------

static int prepare_bprm_creds(struct varno_binprm *bprm)
{
	if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	bprm->cred = prepare_exec_creds();
	if (bprm->cred)
		return 0;
	mutex_unlock(&current->signal->cred_guard_mutex);
	return -ENOMEM;
}

// Why a change of credentials would be unsafe: a tracer, no new
// privileges, or a file-system context shared with another process. The
// task is in execve from here until the exec ends either way.
static void check_unsafe_exec(struct varno_binprm *bprm)
{
	struct task_struct *p = current;
	// A tracer that could trace anyone may follow the task into a set-id
	// program; any other one makes the change of credentials unsafe.
	if (p->ptrace)
		bprm->unsafe |= (p->ptrace & PT_PTRACE_CAP) ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;
	if (p->no_new_privs)
		bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;
	if (p->fs) {
		int n_fs = 1;
		SpinLockGuard guard(p->fs->lock);
		{
			RcuReadGuard rcu;
			struct task_struct *t;
			for_each_thread(p, t) {
				if (t != p && t->fs == p->fs)
					n_fs++;
			}
		}
		if (p->fs->users > n_fs)
			bprm->unsafe |= LSM_UNSAFE_SHARE;
		else
			p->fs->in_exec = 1;
	}
	p->in_execve = 1;
}

extern "C" int prepare_binprm(struct varno_binprm *bprm)
{
	struct inode *inode = file_inode(bprm->file);
	umode_t mode = inode->i_mode;
	bprm->cred->euid = current_euid();
	bprm->cred->egid = current_egid();

	if (!(bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID) && !current->no_new_privs &&
	    (mode & (S_ISUID | S_ISGID))) {
		kuid_t uid;
		kgid_t gid;
		{
			// Mode and owner read together, against a chmod or chown.
			MutexGuard guard(inode->i_mutex);
			mode = inode->i_mode;
			uid = inode->i_uid;
			gid = inode->i_gid;
		}
		if (kuid_has_mapping(bprm->cred->user_ns, uid) && kgid_has_mapping(bprm->cred->user_ns, gid)) {
			if (mode & S_ISUID) {
				bprm->per_clear |= PER_CLEAR_ON_SETID;
				bprm->cred->euid = uid;
			}
			if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
				bprm->per_clear |= PER_CLEAR_ON_SETID;
				bprm->cred->egid = gid;
			}
		}
	}
	// The capability sets and saved IDs of the new program.
	int retval = security_bprm_set_creds(bprm);
	if (retval)
		return retval;
	bprm->cred_prepared = 1;
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

// Releases the credential-guard mutex that prepare_bprm_creds took.
extern "C" void install_exec_creds(struct varno_binprm *bprm)
{
	security_bprm_committing_creds(bprm);
	commit_creds(bprm->cred);
	bprm->cred = nullptr;
	// The events on a task whose memory its user may no longer read
	// (a set-id program) stop following it.
	if (get_dumpable(current->mm) != SUID_DUMP_USER)
		perf_event_exit_task(current);
	security_bprm_committed_creds(bprm);
	mutex_unlock(&current->signal->cred_guard_mutex);
}

// ---- Image replacement --------------------------------------------------------------

extern "C" void __set_task_comm(struct task_struct *tsk, const char *from, bool exec)
{
	task_lock(tsk);
	trace_task_rename(tsk, from);
	copy_name(tsk->comm, from, sizeof(tsk->comm));
	task_unlock(tsk);
	perf_event_comm(tsk, exec);
}

extern "C" char *get_task_comm(char *buf, struct task_struct *tsk)
{
	task_lock(tsk);
	strncpy(buf, tsk->comm, sizeof(tsk->comm));
	task_unlock(tsk);
	return buf;
}

// Sends SIGKILL to the other threads of the group and waits killably
// until they are gone; the old leader, when the caller is not the leader,
// only has to become a zombie (see take_over_leader). The caller is the
// group's exit task meanwhile: __exit_signal counts notify_count down
// and wakes it at zero.
static int kill_other_threads(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	{
		SpinLockIrqGuard siglock(tsk->sighand->siglock);
		if (signal_group_exit(sig))
			return -EAGAIN;
		sig->group_exit_task = tsk;
		sig->notify_count = zap_other_threads(tsk);
		if (!thread_group_leader(tsk))
			sig->notify_count--;
	}
	for (;;) {
		{
			SpinLockIrqGuard siglock(tsk->sighand->siglock);
			if (!sig->notify_count)
				return 0;
			__set_current_state(TASK_KILLABLE);
		}
		schedule();
		if (unlikely(__fatal_signal_pending(tsk)))
			return -EAGAIN;
	}
}

// A non-leader waits (killably) for the old leader to become a zombie,
// then takes its place: its process number, start times, process group
// and session, and its places in the task list and among its parent's
// children. The old leader is released as an ordinary thread. exit_notify
// wakes the caller when the leader's exit state is set (notify_count -1).
static int take_over_leader(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct task_struct *leader = tsk->group_leader;
	sig->notify_count = -1;
	for (;;) {
		{
			// Fork of a thread holds the semaphore for reading too:
			// with it, no new thread joins the group meanwhile.
			ReadSemGuard group(sig->group_rwsem);
			WriteLockIrqGuard tasklist(tasklist_lock);
			if (likely(leader->exit_state)) {
				// Only a thread-group leader whose group is not
				// empty stays a zombie for this: nobody reaps it.
				BUG_ON(leader->exit_state != EXIT_ZOMBIE);
				tsk->start_time = leader->start_time;
				tsk->real_start_time = leader->real_start_time;
				// The old leader keeps using its number until
				// release_task detaches it.
				tsk->pid = leader->pid;
				change_pid(tsk, PIDTYPE_PID, task_pid(leader));
				transfer_pid(leader, tsk, PIDTYPE_PGID);
				transfer_pid(leader, tsk, PIDTYPE_SID);
				list_replace_rcu(&leader->tasks, &tsk->tasks);
				list_replace_init(&leader->sibling, &tsk->sibling);
				tsk->group_leader = tsk;
				leader->group_leader = tsk;
				tsk->exit_signal = SIGCHLD;
				leader->exit_signal = -1;
				leader->exit_state = EXIT_DEAD;
				// A tracer waiting for the old leader must not wait
				// on: it is released silently.
				if (unlikely(leader->ptrace))
					__wake_up_parent(leader, leader->parent);
				break;
			}
			__set_current_state(TASK_KILLABLE);
		}
		schedule();
		if (unlikely(__fatal_signal_pending(tsk)))
			return -EAGAIN;
	}
	release_task(leader);
	return 0;
}

// A handler table of the caller's own, so that resetting handlers for the
// new program leaves the processes that shared the old one (CLONE_SIGHAND
// without CLONE_THREAD) as they were.
static int unshare_sighand(struct task_struct *tsk)
{
	struct sighand_struct *oldsighand = tsk->sighand;
	if (atomic_read(&oldsighand->count) == 1)
		return 0;
	auto *newsighand = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
	if (!newsighand)
		return -ENOMEM;
	atomic_set(&newsighand->count, 1);
	{
		WriteLockIrqGuard tasklist(tasklist_lock);
		SpinLockGuard siglock(oldsighand->siglock);
		// Copied under the lock: the other users may change their
		// handlers meanwhile.
		memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
		newsighand->actions_reset = oldsighand->actions_reset;
		__atomic_store_n(&tsk->sighand, newsighand, __ATOMIC_RELEASE);
	}
	__cleanup_sighand(oldsighand);
	return 0;
}

// The caller becomes the only thread of its process, with the process's
// number, and gets a handler table of its own; the old program's POSIX
// timers and their queued signals go. A group exit in progress or a fatal
// signal while waiting gives -EAGAIN with nothing replaced.
extern "C" int de_thread(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	if (!thread_group_empty(tsk)) {
		int err = kill_other_threads(tsk);
		if (!err && !thread_group_leader(tsk))
			err = take_over_leader(tsk);
		if (err) {
			// exit_notify and __exit_signal read these under
			// tasklist_lock.
			if (sig->group_exit_task == tsk) {
				ReadLockGuard tasklist(tasklist_lock);
				sig->group_exit_task = nullptr;
				sig->notify_count = 0;
			}
			return err;
		}
		sig->group_exit_task = nullptr;
		sig->notify_count = 0;
	}
	tsk->exit_signal = SIGCHLD;
	exit_itimers(sig);
	flush_itimer_signals();
	return unshare_sighand(tsk);
}

// The task switches to the new address space; the old one goes.
static int exec_mmap(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = current->mm;
	mm_release(tsk, old_mm);
	if (old_mm) {
		sync_mm_rss(old_mm);
		down_read(&old_mm->mmap_sem);
		if (unlikely(old_mm->core_state)) {
			up_read(&old_mm->mmap_sem);
			return -EINTR;
		}
	}
	task_lock(tsk);
	struct mm_struct *active_mm = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	activate_mm(active_mm, mm);
	tsk->vmacache_seqnum = 0;
	for (auto &slot : tsk->vmacache)
		slot = nullptr;
	task_unlock(tsk);
	if (old_mm) {
		up_read(&old_mm->mmap_sem);
		BUG_ON(active_mm != old_mm);
		// The process's peak resident size outlives the image.
		const unsigned long rss = get_mm_rss(old_mm);
		const unsigned long hiwater = old_mm->hiwater_rss > rss ? old_mm->hiwater_rss : rss;
		if (tsk->signal->maxrss < hiwater)
			tsk->signal->maxrss = hiwater;
		mm_update_next_owner(old_mm);
		mmput(old_mm);
		return 0;
	}
	mmdrop(active_mm);
	return 0;
}

extern "C" int flush_old_exec(struct varno_binprm *bprm)
{
	int retval = de_thread(current);
	if (retval)
		return retval;
	set_mm_exe_file(bprm->mm, bprm->file);
	acct_arg_size(bprm, 0);
	retval = exec_mmap(bprm->mm);
	if (retval)
		return retval;
	bprm->mm = nullptr;

	set_fs(USER_ADDR_LIMIT);
	current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
	flush_thread();
	current->personality &= ~bprm->per_clear;
	return 0;
}

extern "C" void setup_new_exec(struct varno_binprm *bprm)
{
	arch_pick_mmap_layout(current->mm);
	current->sas_ss_sp = current->sas_ss_size = 0;
	if (uid_eq(current_euid(), current_uid()) && gid_eq(current_egid(), current_gid()))
		set_dumpable(current->mm, 1);
	else
		set_dumpable(current->mm, suid_dumpable);

	const char *name = bprm->filename;
	const char *tail = name;
	for (const char *c = name; *c; c++)
		if (*c == '/')
			tail = c + 1;
	char tcomm[TASK_COMM_LEN];
	copy_name(tcomm, tail, sizeof(tcomm));
	// Events marked to start at exec start now, with the new program's
	// name and mappings.
	perf_event_exec();
	__set_task_comm(current, tcomm, true);

	current->mm->task_size = task_size_current();
	if (!uid_eq(bprm->cred->uid, current_euid()) || !gid_eq(bprm->cred->gid, current_egid())) {
		current->pdeath_signal = 0;
	} else {
		would_dump(bprm, bprm->file);
		if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP)
			set_dumpable(current->mm, suid_dumpable);
	}
	current->self_exec_id++;
	flush_signal_handlers(current, 0);
	if (current->files)
		do_close_on_exec(current->files);
}

// Moves the stack area down by shift bytes, page tables and all.
static int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	BUG_ON(new_start > new_end);
	if (vma != find_vma(mm, new_start))
		return -EFAULT;
	if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr))
		return -ENOMEM;
	if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
		return -ENOMEM;
	struct mmu_gather tlb;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, old_start, old_end);
	struct vm_area_struct *next = vma->vm_next;
	if (new_end > old_start)
		free_pgd_range(&tlb, new_end, old_end, new_end, next ? next->vm_start : 0);
	else
		free_pgd_range(&tlb, old_start, old_end, new_end, next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, old_start, old_end);
	vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr);
	return 0;
}

extern "C" int setup_arg_pages(struct varno_binprm *bprm, unsigned long stack_top, int executable_stack)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->vma;
	stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
	if (unlikely(stack_top < mmap_min_addr) ||
	    unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
		return -ENOMEM;
	unsigned long stack_shift = vma->vm_end - stack_top;
	bprm->p -= stack_shift;
	mm->arg_start = bprm->p;
	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	WriteSemGuard mmap_hold(mm->mmap_sem);
	unsigned long vm_flags = VMA_GROWS_DOWN | VMA_ACCOUNT | VMA_READ | VMA_WRITE | VMA_MAY_READ |
				 VMA_MAY_WRITE | VMA_MAY_EXEC;
	if (current->personality & READ_IMPLIES_EXEC)
		vm_flags |= VMA_EXEC;
	if (executable_stack == EXSTACK_ENABLE_X)
		vm_flags |= VMA_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		vm_flags &= ~VMA_EXEC;
	vm_flags |= mm->def_flags | VMA_STACK_SETUP;
	struct vm_area_struct *prev = nullptr;
	if (const int ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags))
		return ret;
	BUG_ON(prev != vma);
	if (stack_shift) {
		if (const int ret = shift_arg_pages(vma, stack_shift))
			return ret;
	}
	vma->vm_flags &= ~VMA_STACK_SETUP;
	{
		unsigned long stack_expand = STACK_EXPAND_ROOM;
		unsigned long stack_size = vma->vm_end - vma->vm_start;
		unsigned long rlim_stack = task_rlimit(current, RLIMIT_STACK) & PAGE_MASK;
		unsigned long stack_base;
		if (stack_size + stack_expand > rlim_stack)
			stack_base = vma->vm_end - rlim_stack;
		else
			stack_base = vma->vm_start - stack_expand;
		mm->start_stack = bprm->p;
		if (expand_stack(vma, stack_base))
			return -EFAULT;
	}
	return 0;
}

// ---- The exec -------------------------------------------------------------------------

static void free_bprm(struct varno_binprm *bprm)
{
	if (bprm->cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	if (bprm->file)
		close_exec_file(bprm->file);
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm);
}

// A binprm being built, let go on every way out of the exec. The memory
// it builds is dropped only while drop_mm is set (from bprm_mm_init's
// success until the new program runs on it), and the mark of an exec in
// progress is cleared once check_unsafe_exec has set it.
class BprmHold {
public:
	[[nodiscard]] explicit BprmHold(struct varno_binprm *bprm) : bprm_(bprm) {}
	~BprmHold()
	{
		if (drop_mm && bprm_->mm) {
			acct_arg_size(bprm_, 0);
			mmput(bprm_->mm);
		}
		if (unsafe_checked) {
			if (current->fs)
				current->fs->in_exec = 0;
			current->in_execve = 0;
		}
		free_bprm(bprm_);
	}
	BprmHold(const BprmHold &) = delete;
	BprmHold &operator=(const BprmHold &) = delete;

	bool unsafe_checked = false;
	bool drop_mm = false;

private:
	struct varno_binprm *bprm_;
};

// The exec of filename once the caller's file table is unshared: the
// handler's result, negative when the old program goes on.
static int exec_binprm_of(struct filename *filename, user_arg_ptr argv, user_arg_ptr envp)
{
	auto *bprm = static_cast<struct varno_binprm *>(kzalloc(sizeof(struct varno_binprm), GFP_KERNEL));
	if (!bprm)
		return -ENOMEM;
	BprmHold hold(bprm);
	if (const int retval = prepare_bprm_creds(bprm))
		return retval;
	check_unsafe_exec(bprm);
	hold.unsafe_checked = true;

	struct file *file = do_open_exec(filename);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	// The new image is built where the task is to run.
	sched_exec();
	bprm->file = file;
	bprm->filename = bprm->interp = filename->name;

	if (const int retval = bprm_mm_init(bprm))
		return retval;
	hold.drop_mm = true;
	bprm->argc = count(argv, static_cast<int>(MAX_ARG_STRINGS));
	if (bprm->argc < 0)
		return bprm->argc;
	bprm->envc = count(envp, static_cast<int>(MAX_ARG_STRINGS));
	if (bprm->envc < 0)
		return bprm->envc;
	int retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	{
		// The file name, the environment and the arguments usually
		// share the stack's top page: it is brought in once for all
		// three, and a page already brought in is not faulted again.
		ArgPageCursor cur;
		{
			KernelAddrLimitGuard kernel_strings;
			retval = copy_strings_into(1, reinterpret_cast<const char __user *const __user *>(&bprm->filename),
						   bprm, cur);
		}
		if (retval < 0)
			return retval;
		bprm->exec = bprm->p;
		retval = copy_strings_into(bprm->envc, envp, bprm, cur);
		if (retval < 0)
			return retval;
		retval = copy_strings_into(bprm->argc, argv, bprm, cur);
		if (retval < 0)
			return retval;
	}

	const pid_t old_pid = task_pid_nr(current);
	pid_t old_vpid;
	{
		RcuReadGuard rcu;
		old_vpid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(current->parent));
	}
	retval = search_binary_handler(bprm);
	if (retval < 0)
		return retval;
	// Only an exec that took place is recorded: the record reads its
	// arguments from the new image at the call's end.
	if (!audit_dummy_context())
		__audit_bprm(bprm);
	trace_sched_process_exec(current, old_pid, bprm);
	// The new program is in place: the tracer sees it before its first
	// instruction, with the number the thread had.
	ptrace_event(PTRACE_EVENT_EXEC, static_cast<unsigned long>(old_vpid));
	proc_exec_connector(current);
	acct_update_integrals(current);
	// The old image's fault statistics say nothing of the new one.
	task_numa_free(current);
	hold.drop_mm = false;
	return retval;
}

static int do_execve_common(struct filename *filename, user_arg_ptr argv, user_arg_ptr envp)
{
	if (IS_ERR(filename))
		return static_cast<int>(PTR_ERR(filename));
	FilenameRef name_hold(filename);

	const struct cred *cred = current_cred();
	if ((current->flags & PF_NPROC_EXCEEDED) &&
	    static_cast<unsigned long>(atomic_read(&cred->user->processes)) > task_rlimit(current, RLIMIT_NPROC))
		return -EAGAIN;
	current->flags &= ~PF_NPROC_EXCEEDED;

	struct files_struct *displaced = nullptr;
	if (const int retval = unshare_files(&displaced))
		return retval;

	const int retval = exec_binprm_of(filename, argv, envp);
	if (displaced) {
		// A failed exec goes on with the table it had; a new program
		// keeps the unshared one.
		if (retval < 0)
			reset_files_struct(displaced);
		else
			put_files_struct(displaced);
	}
	return retval;
}

extern "C" int do_execve(struct filename *filename, const char *const *argv, const char *const *envp)
{
	return do_execve_common(filename, reinterpret_cast<const char __user *const __user *>(argv),
				reinterpret_cast<const char __user *const __user *>(envp));
}

extern "C" int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
	KernelAddrLimitGuard kernel_limit;
	int ret = do_execve(getname_kernel(filename), argv, envp);
	if (!ret)
		kernel_limit.disown();
	return ret;
}

extern "C" long SyS_execve(const char __user *filename, const char __user *const __user *argv,
			   const char __user *const __user *envp)
{
	return do_execve_common(getname(filename), argv, envp);
}

// A 32-bit caller's exec: its vectors hold 32-bit pointers.
extern "C" long compat_sys_execve(const char __user *filename, const u32 __user *argv, const u32 __user *envp)
{
	return do_execve_common(getname(filename), argv, envp);
}

// What the format loaders, built in or loaded as modules, call.
EXPORT_SYMBOL(set_binfmt);
EXPORT_SYMBOL(search_binary_handler);
EXPORT_SYMBOL(remove_arg_zero);
EXPORT_SYMBOL(prepare_binprm);
EXPORT_SYMBOL(install_exec_creds);
EXPORT_SYMBOL(bprm_change_interp);
EXPORT_SYMBOL(setup_new_exec);
EXPORT_SYMBOL(would_dump);
EXPORT_SYMBOL(flush_old_exec);
EXPORT_SYMBOL(get_task_comm);
EXPORT_SYMBOL(setup_arg_pages);
EXPORT_SYMBOL(copy_strings_kernel);

// ---- Dump mode ----------------------------------------------------------------------

// The dump mode of an address space: the low two bits of its flag word.
namespace {
constexpr unsigned long MMF_DUMPABLE_MASK = 3UL;
} // namespace

extern "C" {
// The mode given to tasks whose credentials change: not dumpable.
int suid_dumpable = 0;

void set_dumpable(struct mm_struct *mm, int value)
{
	if (WARN_ON(static_cast<unsigned int>(value) > 2))
		return;
	unsigned long old_flags = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
	unsigned long new_flags;
	do {
		new_flags = (old_flags & ~MMF_DUMPABLE_MASK) | static_cast<unsigned long>(value);
	} while (!__atomic_compare_exchange_n(&mm->flags, &old_flags, new_flags, false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

int get_dumpable(struct mm_struct *mm)
{
	return static_cast<int>(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMPABLE_MASK);
}
}
