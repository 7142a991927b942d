// prctl: the calling process's control switches, and the PR_SET_MM
// rewrites of its address-space layout.
#include <asm/page.h>
#include <asm/processor.h>
#include <varno/perf_event.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cn_proc.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seccomp.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/prctl.h>
#include <uapi/varno/stat.h>

namespace {
// The mapping flag that keeps huge pages out.
constexpr unsigned long VM_NOHUGEPAGE_FLAG = 0x40000000UL;
} // namespace

// Replaces the executable file /proc/PID/exe shows: an executable regular
// file on a mount that allows execution, while no mapping of the old one is
// left, and only once.
static int prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
	struct file *exe = fget(fd);
	if (!exe)
		return -EBADF;
	struct inode *inode = file_inode(exe);
	int err = -EACCES;
	if (S_ISREG(inode->i_mode) && !(exe->f_path.mnt->mnt_flags & MNT_NOEXEC))
		err = inode_permission(inode, MAY_EXEC);
	if (!err) {
		WriteSemGuard guard(mm->mmap_sem);
		err = -EBUSY;
		bool old_mapped = false;
		if (mm->exe_file)
			for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
				if (vma->vm_file && path_equal(&vma->vm_file->f_path, &mm->exe_file->f_path))
					old_mapped = true;
		if (!old_mapped) {
			err = -EPERM;
			if (!test_and_set_bit(MMF_EXE_FILE_CHANGED, &mm->flags)) {
				set_mm_exe_file(mm, exe);
				err = 0;
			}
		}
	}
	fput(exe);
	return err;
}

static int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	if (arg5 || (arg4 && opt != PR_SET_MM_AUXV))
		return -EINVAL;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	struct mm_struct *mm = current->mm;
	if (opt == PR_SET_MM_EXE_FILE)
		return mm ? prctl_set_mm_exe_file(mm, static_cast<unsigned int>(addr)) : -EINVAL;
	// A 32-bit task's layout ends where its address space does.
	if (addr >= task_size_current() || addr < mmap_min_addr)
		return -EINVAL;
	if (opt < PR_SET_MM_START_CODE || opt > PR_SET_MM_AUXV)
		return -EINVAL;
	if (!mm)
		return -EINVAL;

	if (opt == PR_SET_MM_AUXV) {
		constexpr size_t AUXV_WORDS = sizeof(mm->saved_auxv) / sizeof(unsigned long);
		static_assert(AUXV_WORDS == 46);
		if (arg4 > sizeof(mm->saved_auxv))
			return -EINVAL;
		unsigned long user_auxv[AUXV_WORDS] = {};
		if (copy_from_user(user_auxv, reinterpret_cast<const void __user *>(addr), arg4))
			return -EFAULT;
		// The vector always ends in an AT_NULL pair.
		user_auxv[AUXV_WORDS - 2] = 0;
		user_auxv[AUXV_WORDS - 1] = 0;
		task_lock(current);
		memcpy(mm->saved_auxv, user_auxv, arg4);
		task_unlock(current);
		return 0;
	}

	int error = -EINVAL;
	// Writers take the semaphore for writing: two writers, or a reader
	// of /proc/PID/cmdline, environ or stat, must never see half of a
	// pair.
	down_write(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	unsigned long data_limit = rlimit(RLIMIT_DATA);
	switch (opt) {
	case PR_SET_MM_START_CODE:
		mm->start_code = addr;
		error = 0;
		break;
	case PR_SET_MM_END_CODE:
		mm->end_code = addr;
		error = 0;
		break;
	case PR_SET_MM_START_DATA:
		mm->start_data = addr;
		error = 0;
		break;
	case PR_SET_MM_END_DATA:
		mm->end_data = addr;
		error = 0;
		break;
	case PR_SET_MM_START_BRK:
		if (addr <= mm->end_data)
			break;
		if (data_limit != RLIM_INFINITY &&
		    (mm->brk - addr) + (mm->end_data - mm->start_data) > data_limit)
			break;
		mm->start_brk = addr;
		error = 0;
		break;
	case PR_SET_MM_BRK:
		if (addr <= mm->end_data)
			break;
		if (data_limit != RLIM_INFINITY &&
		    (addr - mm->start_brk) + (mm->end_data - mm->start_data) > data_limit)
			break;
		mm->brk = addr;
		error = 0;
		break;
	default:
		// The stack and the argument and environment areas must lie in
		// a mapping.
		if (!vma) {
			error = -EFAULT;
			break;
		}
		if (opt == PR_SET_MM_START_STACK)
			mm->start_stack = addr;
		else if (opt == PR_SET_MM_ARG_START)
			mm->arg_start = addr;
		else if (opt == PR_SET_MM_ARG_END)
			mm->arg_end = addr;
		else if (opt == PR_SET_MM_ENV_START)
			mm->env_start = addr;
		else
			mm->env_end = addr;
		error = 0;
		break;
	}
	up_write(&mm->mmap_sem);
	return error;
}

// Copies a name of at most 15 characters from user memory.
static int copy_comm_from_user(char comm[TASK_COMM_LEN], const char __user *src)
{
	for (int i = 0; i < TASK_COMM_LEN - 1; i++) {
		char c;
		if (get_user(c, src + i))
			return -EFAULT;
		comm[i] = c;
		if (!c)
			return 0;
	}
	comm[TASK_COMM_LEN - 1] = '\0';
	return 0;
}

extern "C" long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			  unsigned long arg5)
{
	struct task_struct *me = current;
	int error = security_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;
	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (arg2 > _NSIG)
			return -EINVAL;
		me->pdeath_signal = static_cast<int>(arg2);
		return 0;
	case PR_GET_PDEATHSIG:
		return put_user(me->pdeath_signal, reinterpret_cast<int __user *>(arg2));
	case PR_GET_DUMPABLE:
		return me->mm ? get_dumpable(me->mm) : SUID_DUMP_DISABLE;
	case PR_SET_DUMPABLE:
		if (arg2 != SUID_DUMP_DISABLE && arg2 != SUID_DUMP_USER)
			return -EINVAL;
		if (me->mm)
			set_dumpable(me->mm, static_cast<int>(arg2));
		return 0;
	case PR_GET_TIMING:
		return PR_TIMING_STATISTICAL;
	case PR_SET_TIMING:
		return arg2 != PR_TIMING_STATISTICAL ? -EINVAL : 0;
	case PR_SET_NAME: {
		char comm[TASK_COMM_LEN] = {};
		if (copy_comm_from_user(comm, reinterpret_cast<const char __user *>(arg2)))
			return -EFAULT;
		// The name setter traces the rename.
		__set_task_comm(me, comm, false);
		proc_comm_connector(me);
		return 0;
	}
	case PR_GET_NAME: {
		char comm[TASK_COMM_LEN];
		task_lock(me);
		memcpy(comm, me->comm, sizeof(comm));
		task_unlock(me);
		return copy_to_user(reinterpret_cast<void __user *>(arg2), comm, sizeof(comm)) ? -EFAULT : 0;
	}
	case PR_SET_TIMERSLACK:
		me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
		return 0;
	case PR_GET_TIMERSLACK:
		return static_cast<long>(me->timer_slack_ns);
	case PR_TASK_PERF_EVENTS_DISABLE:
		return perf_event_task_disable();
	case PR_TASK_PERF_EVENTS_ENABLE:
		return perf_event_task_enable();
	case PR_MCE_KILL:
		if (arg4 | arg5)
			return -EINVAL;
		switch (arg2) {
		case PR_MCE_KILL_CLEAR:
			if (arg3 != 0)
				return -EINVAL;
			me->flags &= ~PF_MCE_PROCESS;
			return 0;
		case PR_MCE_KILL_SET:
			me->flags |= PF_MCE_PROCESS;
			if (arg3 == PR_MCE_KILL_EARLY)
				me->flags |= PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_LATE)
				me->flags &= ~PF_MCE_EARLY;
			else if (arg3 == PR_MCE_KILL_DEFAULT)
				me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
			else
				return -EINVAL;
			return 0;
		default:
			return -EINVAL;
		}
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (me->flags & PF_MCE_PROCESS)
			return (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
		return PR_MCE_KILL_DEFAULT;
	case PR_SET_MM:
		return prctl_set_mm(static_cast<int>(arg2), arg3, arg4, arg5);
	case PR_SET_CHILD_SUBREAPER:
		me->signal->is_child_subreaper = !!arg2;
		return 0;
	case PR_GET_CHILD_SUBREAPER:
		return put_user(static_cast<int>(me->signal->is_child_subreaper),
				reinterpret_cast<int __user *>(arg2));
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		me->no_new_privs = 1;
		return 0;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return me->no_new_privs ? 1 : 0;
	case PR_GET_TID_ADDRESS:
		return put_user(reinterpret_cast<unsigned long>(me->clear_child_tid),
				reinterpret_cast<unsigned long __user *>(arg2));
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (!me->mm)
			return -EINVAL;
		down_write(&me->mm->mmap_sem);
		if (arg2)
			me->mm->def_flags |= VM_NOHUGEPAGE_FLAG;
		else
			me->mm->def_flags &= ~VM_NOHUGEPAGE_FLAG;
		up_write(&me->mm->mmap_sem);
		return 0;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return me->mm && (me->mm->def_flags & VM_NOHUGEPAGE_FLAG) ? 1 : 0;
	case PR_GET_TSC:
		return get_tsc_mode(arg2);
	case PR_SET_TSC:
		// A value wider than the mode is neither of the two modes.
		if (arg2 > 0xffffffffUL)
			return -EINVAL;
		return set_tsc_mode(static_cast<unsigned int>(arg2));
	case PR_GET_SECCOMP:
		return prctl_get_seccomp();
	case PR_SET_SECCOMP:
		return prctl_set_seccomp(arg2, reinterpret_cast<char __user *>(arg3));
	default:
		// Options the capability module answers before us, the ones
		// this system does not offer, and every unknown option.
		return -EINVAL;
	}
}
