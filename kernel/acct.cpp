// BSD process accounting (see <varno/acct.h>).
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include <varno/acct.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/tty.h>
#include <varno/user_namespace.h>
#include <varno/workqueue.h>

extern "C" {
int acct_parm[3] = {4, 2, 30};
}

// One per PID namespace that ever used accounting, owned by it.
struct bsd_acct_struct {
	int active; // acct_lock: records are written
	unsigned long needcheck; // acct_lock: when free space is checked next
	struct file *file; // acct_lock: null while accounting is off
	struct pid_namespace *ns; // acct_lock
	struct list_head list; // on acct_list while a file is open; acct_lock
};

namespace {

constexpr int RESUME = 0, SUSPEND = 1, CHECK_INTERVAL = 2;

// Guards every bsd_acct_struct, acct_list and the namespaces' pointers.
DEFINE_SPINLOCK(acct_lock);
LIST_HEAD(acct_list);

unsigned long check_interval_jiffies()
{
	return static_cast<unsigned long>(acct_parm[CHECK_INTERVAL]) * HZ;
}

// Whether records may be written: pauses when free blocks fall to the
// suspend threshold, resumes at the resume threshold, checked at most
// once per interval.
int check_free_space(struct bsd_acct_struct *acct, struct file *file)
{
	int res;
	{
		SpinLockGuard guard(acct_lock);
		res = acct->active;
		if (!file || time_before(jiffies, acct->needcheck))
			return res;
	}
	struct kstatfs sbuf;
	if (vfs_statfs(&file->f_path, &sbuf))
		return res;
	u64 suspend = sbuf.f_blocks * static_cast<u64>(acct_parm[SUSPEND]) / 100;
	u64 resume = sbuf.f_blocks * static_cast<u64>(acct_parm[RESUME]) / 100;
	int act = 0;
	if (sbuf.f_bavail <= suspend)
		act = -1;
	else if (sbuf.f_bavail >= resume)
		act = 1;

	SpinLockGuard guard(acct_lock);
	// Switched meanwhile: answer for this file alone, touch nothing.
	if (file != acct->file)
		return act ? act > 0 : res;
	if (acct->active && act < 0) {
		acct->active = 0;
		pr_info("Process accounting paused\n");
	} else if (!acct->active && act > 0) {
		acct->active = 1;
		pr_info("Process accounting resumed\n");
	}
	acct->needcheck = jiffies + check_interval_jiffies();
	return acct->active;
}

// CPU ticks in 1/100 s.
u32 ticks_to_ahz(u64 ticks)
{
	return static_cast<u32>(ticks * 4000000ULL / 10000000ULL);
}

void fill_record(struct acct_v3 *ac, struct pid_namespace *ns, const struct cred *real, struct file *file)
{
	struct task_struct *tsk = current;
	memset(ac, 0, sizeof(*ac));
	ac->ac_version = ACCT_VERSION;
	strlcpy(ac->ac_comm, tsk->comm, sizeof(ac->ac_comm));

	struct timespec now;
	ktime_get_ts(&now);
	struct timespec start = tsk->group_leader->start_time;
	u64 elapsed = static_cast<u64>(timespec_to_ns(&now) - timespec_to_ns(&start));
	ac->ac_etime = encode_float(elapsed / 10000000ULL);
	ac->ac_btime = static_cast<u32>(get_seconds() - elapsed / NSEC_PER_SEC);

	struct user_namespace *file_ns = file->f_cred->user_ns;
	ac->ac_uid = from_kuid_munged(file_ns, real->uid);
	ac->ac_gid = from_kgid_munged(file_ns, real->gid);
	ac->ac_pid = static_cast<u32>(task_tgid_nr_ns(tsk, ns));
	{
		RcuReadGuard rcu;
		ac->ac_ppid = static_cast<u32>(task_tgid_nr_ns(rcu_dereference(tsk->real_parent), ns));
	}

	struct pacct_struct *pacct = &tsk->signal->pacct;
	SpinLockIrqGuard guard(tsk->sighand->siglock);
	struct tty_struct *tty = tsk->signal->tty;
	ac->ac_tty = tty ? old_encode_dev(tty_devnum(tty)) : 0;
	ac->ac_utime = encode_comp_t(ticks_to_ahz(pacct->ac_utime));
	ac->ac_stime = encode_comp_t(ticks_to_ahz(pacct->ac_stime));
	ac->ac_flag = static_cast<u8>(pacct->ac_flag);
	ac->ac_mem = encode_comp_t(pacct->ac_mem);
	ac->ac_minflt = encode_comp_t(pacct->ac_minflt);
	ac->ac_majflt = encode_comp_t(pacct->ac_majflt);
	ac->ac_exitcode = static_cast<u32>(pacct->ac_exitcode);
}

void do_acct_process(struct bsd_acct_struct *acct, struct pid_namespace *ns, struct file *file)
{
	const struct cred *real = current->real_cred;
	// The file is written with its opener's rights.
	const struct cred *orig = override_creds(file->f_cred);
	if (check_free_space(acct, file)) {
		struct acct_v3 ac;
		fill_record(&ac, ns, real, file);
		struct super_block *sb = file_inode(file)->i_sb;
		bool regular = S_ISREG(file_inode(file)->i_mode);
		// A frozen file system is not waited for: the record is lost.
		if (!regular || sb_start_write_trylock(sb)) {
			struct rlimit *fsize = &current->signal->rlim[RLIMIT_FSIZE];
			unsigned long flim = fsize->rlim_cur;
			fsize->rlim_cur = RLIM_INFINITY;
			// Errors are not reported: accounting must not fail an exit.
			(void)__kernel_write(file, reinterpret_cast<const char *>(&ac), sizeof(ac), &file->f_pos);
			fsize->rlim_cur = flim;
			if (regular)
				sb_end_write(sb);
		}
	}
	revert_creds(orig);
}

// What a switch took away: the old file, written to and closed by the
// caller after acct_lock is dropped.
struct old_acct_file {
	struct file *file;
	struct pid_namespace *ns;
};

old_acct_file acct_file_reopen_locked(struct bsd_acct_struct *acct, struct file *file, struct pid_namespace *ns)
{
	lockdep_assert_held(&acct_lock);
	old_acct_file old = {acct->file, acct->ns};
	if (old.file) {
		acct->active = 0;
		acct->file = nullptr;
		acct->ns = nullptr;
		list_del(&acct->list);
	}
	if (file) {
		acct->file = file;
		acct->ns = ns;
		acct->needcheck = jiffies + check_interval_jiffies();
		acct->active = 1;
		list_add(&acct->list, &acct_list);
	}
	if (old.file)
		mnt_unpin(old.file->f_path.mnt);
	return old;
}

// How the old file is closed: Deferred leaves its release to the usual
// later point (task work or the delayed list); Now has it released before
// the switch returns, for a caller that counts on the file no longer
// holding its mount for writing.
enum class CloseOld { Deferred, Now };

struct final_put_work {
	struct work_struct work;
	struct file *file;
};

void final_put_fn(struct work_struct *work)
{
	__fput_sync(container_of(work, struct final_put_work, work)->file);
}

// Drops the last reference and returns after the release. Only a kernel
// thread may release synchronously, so a user task hands the put to a
// worker and waits for it. The caller may hold s_umount: the release takes
// it only when it ends the super block's last active reference, and a
// remount's caller holds one through its own mount of it.
void fput_now(struct file *file)
{
	if (current->flags & PF_KTHREAD) {
		__fput_sync(file);
		return;
	}
	final_put_work put;
	INIT_WORK_ONSTACK(&put.work, final_put_fn);
	put.file = file;
	queue_work(system_unbound_wq, &put.work);
	flush_work(&put.work);
}

// The last record of the calling task goes to the old file.
void finish_old_file(struct bsd_acct_struct *acct, old_acct_file old, CloseOld how = CloseOld::Deferred)
{
	if (!old.file)
		return;
	do_acct_process(acct, old.ns, old.file);
	if (how == CloseOld::Deferred) {
		filp_close(old.file, nullptr);
		return;
	}
	// Our own reference keeps filp_close from making the final put, so
	// that the release is ours to run at once.
	get_file(old.file);
	filp_close(old.file, nullptr);
	fput_now(old.file);
}

int acct_on(struct filename *pathname)
{
	struct file *file = file_open_name(pathname, O_WRONLY | O_APPEND | O_LARGEFILE, 0);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	if (!S_ISREG(file_inode(file)->i_mode)) {
		filp_close(file, nullptr);
		return -EACCES;
	}
	if (!file->f_op->write) {
		filp_close(file, nullptr);
		return -EIO;
	}
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct bsd_acct_struct *acct = nullptr;
	if (!__atomic_load_n(&ns->bacct, __ATOMIC_ACQUIRE)) {
		acct = static_cast<struct bsd_acct_struct *>(kzalloc(sizeof(struct bsd_acct_struct), GFP_KERNEL));
		if (!acct) {
			filp_close(file, nullptr);
			return -ENOMEM;
		}
		INIT_LIST_HEAD(&acct->list);
	}
	struct vfsmount *mnt = file->f_path.mnt;
	old_acct_file old;
	{
		SpinLockGuard guard(acct_lock);
		if (!ns->bacct) {
			__atomic_store_n(&ns->bacct, acct, __ATOMIC_RELEASE);
			acct = nullptr;
		}
		// The pin stands in for the file's reference, so that the
		// mount's last user reference going closes accounting.
		mnt_pin(mnt);
		old = acct_file_reopen_locked(ns->bacct, file, ns);
	}
	mntput(mnt);
	finish_old_file(ns->bacct, old);
	kfree(acct); // another caller installed one first
	return 0;
}

// Switches off every structure whose file matches; rescans from the head
// after each, since acct_lock is dropped to close the file.
template <typename Match>
void acct_close_matching(Match match, CloseOld how)
{
	for (;;) {
		struct bsd_acct_struct *found = nullptr;
		old_acct_file old = {};
		{
			SpinLockGuard guard(acct_lock);
			struct bsd_acct_struct *acct;
			list_for_each_entry(acct, &acct_list, list) {
				if (acct->file && match(acct->file)) {
					found = acct;
					old = acct_file_reopen_locked(acct, nullptr, nullptr);
					break;
				}
			}
		}
		if (!found)
			return;
		finish_old_file(found, old, how);
	}
}

void acct_process_in_ns(struct pid_namespace *ns, struct bsd_acct_struct *acct)
{
	struct file *file;
	{
		SpinLockGuard guard(acct_lock);
		if (!acct->file)
			return;
		file = get_file(acct->file);
	}
	do_acct_process(acct, ns, file);
	fput(file);
}

} // namespace

extern "C" {

long sys_acct(const char __user *name)
{
	if (!capable(CAP_SYS_PACCT))
		return -EPERM;
	if (name) {
		struct filename *tmp = getname(name);
		if (IS_ERR(tmp))
			return PTR_ERR(tmp);
		int error = acct_on(tmp);
		putname(tmp);
		return error;
	}
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct bsd_acct_struct *acct;
	old_acct_file old = {};
	{
		SpinLockGuard guard(acct_lock);
		acct = ns->bacct;
		if (acct)
			old = acct_file_reopen_locked(acct, nullptr, nullptr);
	}
	if (acct)
		finish_old_file(acct, old);
	return 0;
}

void acct_auto_close_mnt(struct vfsmount *m)
{
	// Called from mntput: the release may not run under the caller's locks.
	acct_close_matching([m](struct file *file) { return file->f_path.mnt == m; }, CloseOld::Deferred);
}

// A read-only remount looks for writers next: the files must be released,
// not just queued for release, by the time this returns.
void acct_auto_close(struct super_block *sb)
{
	acct_close_matching([sb](struct file *file) { return file_inode(file)->i_sb == sb; }, CloseOld::Now);
}

// The same for a forced remount, which looks for no writers: the release
// is left for later, as its caller may hold the super block's s_umount
// with no active reference, which a final release could then wait for.
void acct_auto_close_later(struct super_block *sb)
{
	acct_close_matching([sb](struct file *file) { return file_inode(file)->i_sb == sb; }, CloseOld::Deferred);
}

void acct_exit_ns(struct pid_namespace *ns)
{
	struct bsd_acct_struct *acct;
	old_acct_file old = {};
	{
		SpinLockGuard guard(acct_lock);
		acct = ns->bacct;
		if (!acct)
			return;
		if (acct->file)
			old = acct_file_reopen_locked(acct, nullptr, nullptr);
		ns->bacct = nullptr;
	}
	finish_old_file(acct, old);
	kfree(acct);
}

void acct_collect(long exitcode, int group_dead)
{
	struct task_struct *tsk = current;
	struct pacct_struct *pacct = &tsk->signal->pacct;
	unsigned long vsize = 0;
	if (group_dead && tsk->mm) {
		ReadSemGuard guard(tsk->mm->mmap_sem);
		for (struct vm_area_struct *vma = tsk->mm->mmap; vma; vma = vma->vm_next)
			vsize += vma->vm_end - vma->vm_start;
	}
	SpinLockIrqGuard guard(tsk->sighand->siglock);
	if (group_dead)
		pacct->ac_mem = vsize / 1024;
	if (thread_group_leader(tsk)) {
		pacct->ac_exitcode = exitcode;
		if (tsk->flags & PF_FORKNOEXEC)
			pacct->ac_flag |= AFORK;
	}
	if (tsk->flags & PF_SUPERPRIV)
		pacct->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		pacct->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		pacct->ac_flag |= AXSIG;
	pacct->ac_utime += tsk->utime;
	pacct->ac_stime += tsk->stime;
	pacct->ac_minflt += tsk->min_flt;
	pacct->ac_majflt += tsk->maj_flt;
}

void acct_process(void)
{
	// This namespace's file first, then each ancestor's, with process IDs
	// as each sees them.
	for (struct pid_namespace *ns = task_active_pid_ns(current); ns; ns = ns->parent) {
		struct bsd_acct_struct *acct = __atomic_load_n(&ns->bacct, __ATOMIC_ACQUIRE);
		if (acct && READ_ONCE(acct->file))
			acct_process_in_ns(ns, acct);
	}
}

} // extern "C"
