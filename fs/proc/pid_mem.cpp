// The memory files of a process directory: mem, read and written through
// the target's address space with the ptrace check made at open, and
// environ, the environment area of its address space.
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

static int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = mm_access(task, mode);
	put_task_struct(task);
	if (IS_ERR(mm))
		return static_cast<int>(PTR_ERR(mm));
	if (mm) {
		// Keep the structure, not the address space's users.
		atomic_inc(&mm->mm_count);
		mmput(mm);
	}
	file->private_data = mm;
	return 0;
}

static int mem_open(struct inode *inode, struct file *file)
{
	int ret = __mem_open(inode, file, PTRACE_MODE_ATTACH);
	// Offsets are addresses: allow the whole unsigned range.
	file->f_mode |= FMODE_UNSIGNED_OFFSET;
	return ret;
}

// Runs transfer(mm, page) with the file's address space held in use and a
// bounce page: 0 when the file has no address space or it is gone,
// -ENOMEM without a page.
template <typename Transfer>
static ssize_t with_file_mm(struct file *file, Transfer transfer)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	if (!mm)
		return 0;
	char *page = reinterpret_cast<char *>(__get_free_page(GFP_TEMPORARY));
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	if (atomic_inc_not_zero(&mm->mm_users)) {
		ret = transfer(mm, page);
		mmput(mm);
	}
	free_page(reinterpret_cast<unsigned long>(page));
	return ret;
}

// Moves data between the user's buffer and mm at *ppos, a page at a time.
static ssize_t mem_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, int write)
{
	return with_file_mm(file, [&](struct mm_struct *mm, char *page) -> ssize_t {
		ssize_t copied = 0;
		unsigned long addr = static_cast<unsigned long>(*ppos);
		while (count > 0) {
			int this_len = static_cast<int>(count < PAGE_SIZE ? count : PAGE_SIZE);
			// A fault on the user's side after earlier chunks moved
			// ends the call with their count: the position is past
			// them already.
			if (write && copy_from_user(page, buf, static_cast<size_t>(this_len))) {
				if (!copied)
					copied = -EFAULT;
				break;
			}
			this_len = access_remote_vm(mm, addr, page, this_len, write);
			if (!this_len) {
				if (!copied)
					copied = -EIO;
				break;
			}
			if (!write && copy_to_user(buf, page, static_cast<size_t>(this_len))) {
				if (!copied)
					copied = -EFAULT;
				break;
			}
			buf += this_len;
			addr += static_cast<unsigned long>(this_len);
			copied += this_len;
			count -= static_cast<size_t>(this_len);
		}
		*ppos = static_cast<loff_t>(addr);
		return copied;
	});
}

static ssize_t mem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, buf, count, ppos, 0);
}

static ssize_t mem_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, const_cast<char __user *>(buf), count, ppos, 1);
}

extern "C" loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
	switch (orig) {
	case SEEK_SET:
		file->f_pos = offset;
		break;
	case SEEK_CUR:
		file->f_pos += offset;
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

static int mem_release(struct inode *, struct file *file)
{
	if (auto *mm = static_cast<struct mm_struct *>(file->private_data))
		mmdrop(mm);
	return 0;
}

extern "C" const struct file_operations proc_mem_operations = {
	.llseek = mem_lseek,
	.read = mem_read,
	.write = mem_write,
	.open = mem_open,
	.release = mem_release,
};

static int environ_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PTRACE_MODE_READ);
}

static ssize_t environ_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return with_file_mm(file, [&](struct mm_struct *mm, char *page) -> ssize_t {
		ssize_t ret = 0;
		unsigned long src = static_cast<unsigned long>(*ppos);
		unsigned long env_len = mm->env_end - mm->env_start;
		while (count > 0 && src < env_len) {
			size_t this_len = PAGE_SIZE;
			if (this_len > env_len - src)
				this_len = env_len - src;
			if (this_len > count)
				this_len = count;
			int retval = access_remote_vm(mm, mm->env_start + src, page, static_cast<int>(this_len), 0);
			// A chunk that copies nothing ends the read; what earlier
			// chunks delivered is the result (the position is past it).
			if (retval <= 0) {
				if (!ret)
					ret = retval;
				break;
			}
			if (copy_to_user(buf, page, static_cast<size_t>(retval))) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += retval;
			src += static_cast<unsigned long>(retval);
			buf += retval;
			count -= static_cast<size_t>(retval);
		}
		*ppos = static_cast<loff_t>(src);
		return ret;
	});
}

extern "C" const struct file_operations proc_environ_operations = {
	.llseek = generic_file_llseek,
	.read = environ_read,
	.open = environ_open,
	.release = mem_release,
};
