// The 32-bit system calls that only reshape their arguments: 64-bit values
// passed as two 32-bit halves, the stat64 record, the old mmap's argument
// block, waitpid, and the refused vm86 calls.
#include <asm/ia32.h>
#include <asm/syscall.h>
#include <varno/compat.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/kdev_t.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

namespace {

// Writes the 32-bit stat64 record field by field, in the record's order
// of importance; the first write that faults gives -EFAULT (the fields
// before it stay written).
int cp_stat64(struct stat64 __user *ubuf, const struct kstat *stat)
{
	const uid_t uid = from_kuid_munged(current_user_ns(), stat->uid);
	const gid_t gid = from_kgid_munged(current_user_ns(), stat->gid);
	if (!access_ok(ubuf, sizeof(struct stat64)))
		return -EFAULT;
	// The record is packed: each field is written through its offset.
	auto put = [ubuf](unsigned long off, auto value) {
		return copy_to_user(reinterpret_cast<char __user *>(ubuf) + off, &value, sizeof(value)) != 0;
	};
	using S = struct stat64;
	if (put(__builtin_offsetof(S, st_dev), static_cast<u64>(new_encode_dev(stat->dev))) ||
	    put(__builtin_offsetof(S, __st_ino), static_cast<u32>(stat->ino)) ||
	    put(__builtin_offsetof(S, st_ino), static_cast<u64>(stat->ino)) ||
	    put(__builtin_offsetof(S, st_mode), static_cast<u32>(stat->mode)) ||
	    put(__builtin_offsetof(S, st_nlink), static_cast<u32>(stat->nlink)) ||
	    put(__builtin_offsetof(S, st_uid), static_cast<u32>(uid)) ||
	    put(__builtin_offsetof(S, st_gid), static_cast<u32>(gid)) ||
	    put(__builtin_offsetof(S, st_rdev), static_cast<u64>(new_encode_dev(stat->rdev))) ||
	    put(__builtin_offsetof(S, st_size), static_cast<s64>(stat->size)) ||
	    put(__builtin_offsetof(S, st_atime), static_cast<u32>(stat->atime.tv_sec)) ||
	    put(__builtin_offsetof(S, st_atime_nsec), static_cast<u32>(stat->atime.tv_nsec)) ||
	    put(__builtin_offsetof(S, st_mtime), static_cast<u32>(stat->mtime.tv_sec)) ||
	    put(__builtin_offsetof(S, st_mtime_nsec), static_cast<u32>(stat->mtime.tv_nsec)) ||
	    put(__builtin_offsetof(S, st_ctime), static_cast<u32>(stat->ctime.tv_sec)) ||
	    put(__builtin_offsetof(S, st_ctime_nsec), static_cast<u32>(stat->ctime.tv_nsec)) ||
	    put(__builtin_offsetof(S, st_blksize), static_cast<u32>(stat->blksize)) ||
	    put(__builtin_offsetof(S, st_blocks), static_cast<s64>(stat->blocks)))
		return -EFAULT;
	return 0;
}

template <typename Lookup>
long stat64_of(struct stat64 __user *statbuf, Lookup lookup)
{
	struct kstat stat;
	const int ret = lookup(&stat);
	if (ret)
		return ret;
	return cp_stat64(statbuf, &stat);
}

loff_t joined(u32 low, u32 high) { return static_cast<loff_t>(join_halves(low, high)); }

// The command of the last refused vm86 call: one message per run of calls
// from the same command. A race between two callers costs at most a lost
// or a repeated message.
char vm86_last_comm[16];

} // namespace

extern "C" {

long compat_ni_syscall(void)
{
	return -ENOSYS;
}

long sys32_truncate64(const char __user *filename, unsigned long offset_low, unsigned long offset_high)
{
	return sys_truncate(filename, joined(static_cast<u32>(offset_low), static_cast<u32>(offset_high)));
}

long sys32_ftruncate64(unsigned int fd, unsigned long offset_low, unsigned long offset_high)
{
	return sys_ftruncate(fd, join_halves(static_cast<u32>(offset_low), static_cast<u32>(offset_high)));
}

long sys32_pread(unsigned int fd, char __user *ubuf, u32 count, u32 poslo, u32 poshi)
{
	return sys_pread64(fd, ubuf, count, joined(poslo, poshi));
}

long sys32_pwrite(unsigned int fd, const char __user *ubuf, u32 count, u32 poslo, u32 poshi)
{
	return sys_pwrite64(fd, ubuf, count, joined(poslo, poshi));
}

long sys32_fadvise64(int fd, unsigned int offset_lo, unsigned int offset_hi, size_t len, int advice)
{
	return sys_fadvise64_64(fd, joined(offset_lo, offset_hi), static_cast<loff_t>(len), advice);
}

long sys32_fadvise64_64(int fd, u32 offset_low, u32 offset_high, u32 len_low, u32 len_high, int advice)
{
	return sys_fadvise64_64(fd, joined(offset_low, offset_high), joined(len_low, len_high), advice);
}

long sys32_readahead(int fd, unsigned int off_lo, unsigned int off_hi, size_t count)
{
	return sys_readahead(fd, joined(off_lo, off_hi), count);
}

long sys32_sync_file_range(int fd, unsigned int off_low, unsigned int off_hi, unsigned int n_low,
			   unsigned int n_hi, int flags)
{
	return sys_sync_file_range(fd, joined(off_low, off_hi), joined(n_low, n_hi),
				   static_cast<unsigned int>(flags));
}

long sys32_fallocate(int fd, int mode, unsigned int offset_lo, unsigned int offset_hi, unsigned int len_lo,
		     unsigned int len_hi)
{
	return sys_fallocate(fd, mode, joined(offset_lo, offset_hi), joined(len_lo, len_hi));
}

// The 64-bit event mask comes as two halves, the low one first.
long compat_sys_fanotify_mark(int fanotify_fd, unsigned int flags, u32 mask0, u32 mask1, int dfd,
			      const char __user *pathname)
{
	return sys_fanotify_mark(fanotify_fd, flags, join_halves(mask0, mask1), dfd, pathname);
}

// Without a resource-usage buffer the 32-bit wait4 is the native one.
long sys32_waitpid(int pid, unsigned int __user *stat_addr, int options)
{
	return sys_wait4(pid, reinterpret_cast<int __user *>(stat_addr), options, nullptr);
}

long sys32_stat64(const char __user *filename, struct stat64 __user *statbuf)
{
	return stat64_of(statbuf, [&](struct kstat *st) { return vfs_stat(filename, st); });
}

long sys32_lstat64(const char __user *filename, struct stat64 __user *statbuf)
{
	return stat64_of(statbuf, [&](struct kstat *st) { return vfs_lstat(filename, st); });
}

long sys32_fstat64(unsigned int fd, struct stat64 __user *statbuf)
{
	return stat64_of(statbuf, [&](struct kstat *st) { return vfs_fstat(fd, st); });
}

long sys32_fstatat(unsigned int dfd, const char __user *filename, struct stat64 __user *statbuf, int flag)
{
	return stat64_of(statbuf,
			 [&](struct kstat *st) { return vfs_fstatat(static_cast<int>(dfd), filename, st, flag); });
}

// The old mmap: its six arguments in a user block, the offset in bytes
// (whole pages only).
long sys32_mmap(struct mmap_arg_struct32 __user *arg)
{
	struct mmap_arg_struct32 a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return sys_mmap_pgoff(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

long sys32_vm86_warning(void)
{
	struct task_struct *me = current;
	if (strncmp(vm86_last_comm, me->comm, sizeof(vm86_last_comm))) {
		compat_printk(KERN_INFO "%s: vm86 mode not supported on 64 bit kernel\n", me->comm);
		strncpy(vm86_last_comm, me->comm, sizeof(vm86_last_comm));
	}
	return -ENOSYS;
}

} // extern "C"
