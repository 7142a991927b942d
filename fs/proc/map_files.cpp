// The map_files directory of a process: one link per file mapping, named
// by the mapping's range and pointing at the mapped file. Only the system
// administrator may look at it: the links open files the process itself
// may have closed.
#include <varno/capability.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flex_array.h>
#include <varno/libfs.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/namei.h>
#include <varno/ptrace.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>

#include <uapi/varno/stat.h>

#include "internal.h"

namespace {
// One entry gathered under mmap_sem, emitted after it is released.
struct map_files_info {
	fmode_t mode;
	unsigned int len;
	char name[4 * sizeof(long) + 2]; // "%lx-%lx" of start and end
};

// The range a link's name gives, in the one spelling the listing uses
// (lower-case hexadecimal, no leading zeros): other spellings name nothing,
// so one mapping has one entry.
bool dname_to_vma_addr(const struct dentry *dentry, unsigned long *start, unsigned long *end)
{
	const char *name = reinterpret_cast<const char *>(dentry->d_name.name);
	const unsigned int len = dentry->d_name.len;
	unsigned long values[2] = {};
	unsigned int i = 0;
	for (unsigned long &value : values) {
		const unsigned int first = i;
		for (; i < len && name[i] != '-'; i++) {
			const char c = name[i];
			unsigned int digit;
			if (c >= '0' && c <= '9')
				digit = static_cast<unsigned int>(c - '0');
			else if (c >= 'a' && c <= 'f')
				digit = static_cast<unsigned int>(c - 'a' + 10);
			else
				return false;
			if (value >> (sizeof(long) * 8 - 4))
				return false;
			value = value << 4 | digit;
		}
		if (i == first || (name[first] == '0' && i - first > 1))
			return false;
		if (&value == &values[0]) {
			if (i == len)
				return false;
			i++; // the '-'
		}
	}
	if (i != len)
		return false;
	*start = values[0];
	*end = values[1];
	return true;
}

// The file mapping that spans exactly [start, end), or null. mmap_sem held.
struct vm_area_struct *exact_file_mapping(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct vm_area_struct *vma = find_vma(mm, start);
	if (vma && vma->vm_start == start && vma->vm_end == end && vma->vm_file)
		return vma;
	return nullptr;
}

// The task's address space for the administrator's read access, or null.
struct mm_struct *map_files_mm(struct task_struct *task)
{
	struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ);
	return IS_ERR_OR_NULL(mm) ? nullptr : mm;
}
} // namespace

static int map_files_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	if (!capable(CAP_SYS_ADMIN)) {
		d_drop(dentry);
		return -EPERM;
	}
	struct inode *inode = dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	bool exists = false;
	if (task) {
		unsigned long start, end;
		if (struct mm_struct *mm = map_files_mm(task)) {
			if (dname_to_vma_addr(dentry, &start, &end)) {
				ReadSemGuard guard(mm->mmap_sem);
				exists = exact_file_mapping(mm, start, end) != nullptr;
			}
			mmput(mm);
		}
		if (exists) {
			task_dump_owner(task, &inode->i_uid, &inode->i_gid);
			// The security label follows the task as the owner does.
			security_task_to_inode(task, inode);
		}
		put_task_struct(task);
	}
	if (!exists)
		d_drop(dentry);
	return exists ? 1 : 0;
}

static const struct dentry_operations tid_map_files_dentry_operations = {
	.d_revalidate = map_files_d_revalidate,
	.d_delete = pid_delete_dentry,
};

static int proc_map_files_get_link(struct dentry *dentry, struct path *path)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct task_struct *task = get_proc_task(dentry->d_inode);
	if (!task)
		return -ENOENT;
	struct mm_struct *mm = map_files_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	int ret = -ENOENT;
	unsigned long start, end;
	if (dname_to_vma_addr(dentry, &start, &end)) {
		ReadSemGuard guard(mm->mmap_sem);
		if (struct vm_area_struct *vma = exact_file_mapping(mm, start, end)) {
			*path = vma->vm_file->f_path;
			path_get(path);
			ret = 0;
		}
	}
	mmput(mm);
	return ret;
}

static int proc_map_files_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
				      const void *ptr)
{
	const fmode_t mode = static_cast<fmode_t>(reinterpret_cast<unsigned long>(ptr));
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	struct proc_inode *ei = PROC_I(inode);
	ei->op.proc_get_link = proc_map_files_get_link;
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	unsigned int i_mode = S_IFLNK;
	if (mode & FMODE_READ)
		i_mode |= S_IRUSR;
	if (mode & FMODE_WRITE)
		i_mode |= S_IWUSR;
	inode->i_mode = static_cast<umode_t>(i_mode);
	d_set_d_op(dentry, &tid_map_files_dentry_operations);
	d_add(dentry, inode);
	return 0;
}

static struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	if (!capable(CAP_SYS_ADMIN))
		return ERR_PTR<struct dentry>(-EPERM);
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return ERR_PTR<struct dentry>(-ENOENT);
	int result = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ)) {
		result = -ENOENT;
		unsigned long start, end;
		struct mm_struct *mm = map_files_mm(task);
		if (mm && dname_to_vma_addr(dentry, &start, &end)) {
			fmode_t mode = 0;
			{
				ReadSemGuard guard(mm->mmap_sem);
				if (struct vm_area_struct *vma = exact_file_mapping(mm, start, end)) {
					mode = vma->vm_file->f_mode;
					result = 0;
				}
			}
			if (!result)
				result = proc_map_files_instantiate(
					dir, dentry, task, reinterpret_cast<const void *>(static_cast<unsigned long>(mode)));
		}
		if (mm)
			mmput(mm);
	}
	put_task_struct(task);
	return ERR_PTR<struct dentry>(result);
}

// Emits the file mappings from the directory position on: gathered under
// mmap_sem, emitted after it, since filling the directory cache may
// allocate and must not run with the semaphore held.
static int map_files_emit(struct file *file, struct dir_context *ctx, struct task_struct *task,
			  struct mm_struct *mm)
{
	struct flex_array *fa = nullptr;
	unsigned int nr_files = 0;
	{
		ReadSemGuard guard(mm->mmap_sem);
		loff_t index = 2;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
			if (vma->vm_file && index++ >= ctx->pos)
				nr_files++;
		if (!nr_files)
			return 0;
		fa = flex_array_alloc(sizeof(struct map_files_info), nr_files, GFP_KERNEL);
		if (!fa || flex_array_prealloc(fa, 0, nr_files, GFP_KERNEL)) {
			if (fa)
				flex_array_free(fa);
			return -ENOMEM;
		}
		index = 2;
		unsigned int slot = 0;
		for (struct vm_area_struct *vma = mm->mmap; vma && slot < nr_files; vma = vma->vm_next) {
			if (!vma->vm_file || index++ < ctx->pos)
				continue;
			struct map_files_info info = {};
			info.mode = vma->vm_file->f_mode;
			info.len = static_cast<unsigned int>(
				snprintf(info.name, sizeof(info.name), "%lx-%lx", vma->vm_start, vma->vm_end));
			// The array is preallocated: storing cannot fail.
			if (flex_array_put(fa, slot++, &info, GFP_KERNEL))
				break;
		}
	}
	for (unsigned int i = 0; i < nr_files; i++) {
		const auto *p = static_cast<const struct map_files_info *>(flex_array_get(fa, i));
		if (!proc_fill_cache(file, ctx, p->name, static_cast<int>(p->len), proc_map_files_instantiate, task,
				     reinterpret_cast<const void *>(static_cast<unsigned long>(p->mode))))
			break;
		ctx->pos++;
	}
	flex_array_free(fa);
	return 0;
}

static int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	int ret = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ)) {
		ret = 0;
		if (proc_emit_dots(file, ctx)) {
			if (struct mm_struct *mm = get_task_mm(task)) {
				ret = map_files_emit(file, ctx, task, mm);
				mmput(mm);
			}
		}
	}
	put_task_struct(task);
	return ret;
}

const struct inode_operations proc_map_files_inode_operations = {
	.lookup = proc_map_files_lookup,
	.setattr = proc_setattr,
};

const struct file_operations proc_map_files_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_map_files_readdir,
};
