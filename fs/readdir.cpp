// Directory reading: the walk over a directory's entries and the actors
// that pack them into the three user record formats.
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/compat_rules.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/namei.h>
#include <varno/security.h>
#include <uapi/varno/dirent.h>
#include <uapi/varno/fcntl.h>

extern "C" int iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (!file->f_op->iterate)
		return -ENOTDIR;
	int res = security_file_permission(file, MAY_READ);
	if (res)
		return res;
	KillableMutexGuard guard(inode->i_mutex);
	if (guard.error())
		return guard.error();
	res = -ENOENT;
	if (!(inode->i_flags & S_DEAD)) {
		ctx->pos = file->f_pos;
		res = file->f_op->iterate(file, ctx);
		file->f_pos = ctx->pos;
		// A listing is an access of the directory; fsnotify_file leaves
		// out files opened with FMODE_NONOTIFY (a listener's own).
		fsnotify_access(file);
		if (!(file->f_flags & O_NOATIME))
			touch_atime(&file->f_path);
	}
	return res;
}

// (name length + 27) rounded down to 8: the header, the name, its 0 byte
// and (getdents) the type byte, rounded up to 8.
static constexpr int reclen_for(int namlen)
{
	return (namlen + 27) & ~7;
}
static_assert(reclen_for(1) == 24 && reclen_for(4) == 24 && reclen_for(5) == 32);

namespace {

struct readdir_callback {
	struct dir_context ctx;
	void __user *dirent; // an old_varno_dirent or its 32-bit form
	int result;
};

struct getdents_callback {
	struct dir_context ctx;
	char __user *current_dir;
	char __user *previous;
	int count;
	int error;
	bool compat; // 32-bit records: d_off is a u32 at offset 4
};

// A fault while a record was written: kept in the walk's state for the
// system call's answer, and returned to stop the walk.
static int record_fault(int *error)
{
	*error = -EFAULT;
	return -EFAULT;
}

} // namespace

// The one record of old_readdir, native or 32-bit (Dirent): an inode
// number that does not fit the record ends the call with -EOVERFLOW.
template <typename Dirent>
static int fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		      unsigned int)
{
	using Ino = decltype(Dirent::d_ino);
	auto *buf = reinterpret_cast<struct readdir_callback *>(ctx);
	if (buf->result)
		return -EINVAL;
	if constexpr (sizeof(Ino) < sizeof(u64)) {
		if (ino > static_cast<Ino>(~Ino{0})) {
			buf->result = -EOVERFLOW;
			return -EOVERFLOW;
		}
	}
	buf->result = 1;
	auto *dirent = static_cast<Dirent __user *>(buf->dirent);
	constexpr unsigned long name_at = __builtin_offsetof(Dirent, d_name);
	char __user *name_dst = reinterpret_cast<char __user *>(dirent) + name_at;
	if (!access_ok(dirent, name_at + static_cast<unsigned long>(namlen) + 1))
		return record_fault(&buf->result);
	const Ino d_ino = static_cast<Ino>(ino);
	const auto d_offset = static_cast<decltype(Dirent::d_offset)>(offset);
	const auto d_namlen = static_cast<decltype(Dirent::d_namlen)>(namlen);
	const char zero = 0;
	if (put_user(d_ino, &dirent->d_ino) || put_user(d_offset, &dirent->d_offset) ||
	    put_user(d_namlen, &dirent->d_namlen) || copy_to_user(name_dst, name, static_cast<unsigned long>(namlen)) ||
	    copy_to_user(name_dst + namlen, &zero, 1))
		return record_fault(&buf->result);
	return 0;
}

template <typename Dirent>
static long old_readdir(unsigned int fd, Dirent __user *dirent)
{
	FdGuard f(fd);
	if (!f)
		return -EBADF;
	struct readdir_callback buf = {};
	buf.ctx.actor = fillonedir<Dirent>;
	buf.dirent = dirent;
	int error = iterate_dir(f.file(), &buf.ctx);
	if (buf.result)
		error = buf.result;
	return error;
}

extern "C" long sys_old_readdir(unsigned int fd, struct old_varno_dirent __user *dirent, unsigned int)
{
	return old_readdir(fd, dirent);
}

// Fills the d_off of the record written before this one.
static int set_previous_off(struct getdents_callback *buf, loff_t off)
{
	if (!buf->previous)
		return 0;
	if (buf->compat) {
		// Only the low half of the offset fits.
		const u32 v = static_cast<u32>(off);
		return put_user(v, reinterpret_cast<u32 __user *>(buf->previous + 4));
	}
	const s64 v = off;
	return put_user(v, reinterpret_cast<s64 __user *>(buf->previous + 8));
}

// The frame of a getdents actor: a record of reclen bytes, written by
// write(rec) at the buffer's current place, after the d_off of the record
// before it. A record that does not fit ends the walk with -EINVAL, an
// inode number that does not fit the record (ino_fits false) with
// -EOVERFLOW, after the records before it.
static struct getdents_callback *getdents_of(struct dir_context *ctx)
{
	return reinterpret_cast<struct getdents_callback *>(ctx);
}

template <typename Write>
static int put_record(struct getdents_callback *buf, int reclen, loff_t offset, bool ino_fits, Write write)
{
	buf->error = -EINVAL; // stays so if the walk stops here
	if (reclen > buf->count)
		return -EINVAL;
	if (!ino_fits) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	if (set_previous_off(buf, offset))
		return record_fault(&buf->error);
	char __user *rec = buf->current_dir;
	if (!write(rec))
		return record_fault(&buf->error);
	buf->previous = rec;
	buf->current_dir = rec + reclen;
	buf->count -= reclen;
	return 0;
}

static int filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		   unsigned int d_type)
{
	const int reclen = reclen_for(namlen);
	return put_record(getdents_of(ctx), reclen, offset, true, [&](char __user *rec) {
		const u64 d_ino = ino;
		const unsigned short d_reclen = static_cast<unsigned short>(reclen);
		const char zero = 0;
		const char type = static_cast<char>(d_type);
		return !(put_user(d_ino, reinterpret_cast<u64 __user *>(rec)) ||
			 put_user(d_reclen, reinterpret_cast<unsigned short __user *>(rec + 16)) ||
			 copy_to_user(rec + 18, name, static_cast<unsigned long>(namlen)) ||
			 copy_to_user(rec + 18 + namlen, &zero, 1) || copy_to_user(rec + reclen - 1, &type, 1));
	});
}

static int filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		     unsigned int d_type)
{
	const int reclen = reclen_for(namlen);
	return put_record(getdents_of(ctx), reclen, offset, true, [&](char __user *rec) {
		const u64 d_ino = ino;
		const s64 d_off = 0;
		const unsigned short d_reclen = static_cast<unsigned short>(reclen);
		const unsigned char type = static_cast<unsigned char>(d_type);
		const char zero = 0;
		return !(put_user(d_ino, reinterpret_cast<u64 __user *>(rec)) ||
			 put_user(d_off, reinterpret_cast<s64 __user *>(rec + 8)) ||
			 put_user(d_reclen, reinterpret_cast<unsigned short __user *>(rec + 16)) ||
			 put_user(type, reinterpret_cast<unsigned char __user *>(rec + 18)) ||
			 copy_to_user(rec + 19, name, static_cast<unsigned long>(namlen)) ||
			 copy_to_user(rec + 19 + namlen, &zero, 1));
	});
}

static long do_getdents(unsigned int fd, void __user *dirent, unsigned int count, filldir_t actor,
			bool compat = false)
{
	if (!access_ok(dirent, count))
		return -EFAULT;
	FdGuard f(fd);
	if (!f)
		return -EBADF;
	struct getdents_callback buf = {};
	buf.ctx.actor = actor;
	buf.compat = compat;
	buf.current_dir = static_cast<char __user *>(dirent);
	// A count past the largest int is as good as the largest int.
	buf.count = count > 0x7fffffffU ? 0x7fffffff : static_cast<int>(count);
	const int given = buf.count;
	long error = iterate_dir(f.file(), &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.previous) {
		if (set_previous_off(&buf, buf.ctx.pos))
			error = -EFAULT;
		else
			error = given - buf.count;
	}
	return error;
}

extern "C" long sys_getdents(unsigned int fd, struct varno_dirent __user *dirent, unsigned int count)
{
	return do_getdents(fd, dirent, count, filldir);
}

extern "C" long sys_getdents64(unsigned int fd, struct varno_dirent64 __user *dirent, unsigned int count)
{
	return do_getdents(fd, dirent, count, filldir64);
}

// ---- 32-bit programs' records ----

extern "C" long compat_sys_old_readdir(unsigned int fd, struct compat_old_varno_dirent __user *dirent, unsigned int)
{
	return old_readdir(fd, dirent);
}

// A 32-bit getdents record; an inode number that does not fit stops the
// walk with -EOVERFLOW, after the records before it.
static int compat_filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
			  unsigned int d_type)
{
	const int reclen = static_cast<int>(compat_rules::compat_dirent_reclen(static_cast<unsigned int>(namlen)));
	return put_record(getdents_of(ctx), reclen, offset, ino <= 0xffffffffULL,
			  [&](char __user *rec) {
				  const u32 d_ino = static_cast<u32>(ino);
				  const u16 d_reclen = static_cast<u16>(reclen);
				  const char zero = 0;
				  const char type = static_cast<char>(d_type);
				  constexpr int name_at = __builtin_offsetof(compat_varno_dirent, d_name);
				  return !(put_user(d_ino, reinterpret_cast<u32 __user *>(rec)) ||
					   put_user(d_reclen, reinterpret_cast<u16 __user *>(rec + 8)) ||
					   copy_to_user(rec + name_at, name, static_cast<unsigned long>(namlen)) ||
					   copy_to_user(rec + name_at + namlen, &zero, 1) ||
					   copy_to_user(rec + reclen - 1, &type, 1));
			  });
}

extern "C" long compat_sys_getdents(unsigned int fd, struct compat_varno_dirent __user *dirent, unsigned int count)
{
	return do_getdents(fd, dirent, count, compat_filldir, true);
}

// The 64-bit record is the same for 32-bit programs.
extern "C" long compat_sys_getdents64(unsigned int fd, struct varno_dirent64 __user *dirent, unsigned int count)
{
	return do_getdents(fd, dirent, count, filldir64);
}
