// The data path of the file calls: transfer checks, the choice among a
// file's read and write operations, seeking, vectors, positioned calls and
// sendfile.
#include <varno/aio.h>
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/mm.h>
#include <varno/namei.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/splice.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/uio.h>

#include "notify/fsnotify_file.h"

static inline bool unsigned_offsets(struct file *file)
{
	return file->f_mode & FMODE_UNSIGNED_OFFSET;
}

// ---- Seeking ----

extern "C" loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !unsigned_offsets(file))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

extern "C" loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
					   loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		// A query must not undo a concurrent read, write or seek.
		if (offset == 0)
			return file->f_pos;
		{
			SpinLockGuard guard(file->f_lock);
			offset = vfs_setpos(file, file->f_pos + offset, maxsize);
		}
		return offset;
	case SEEK_DATA:
		// The whole file is data.
		if (offset < 0 || offset >= eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		// The only hole is the virtual one at the end.
		if (offset < 0 || offset >= eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

extern "C" loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

extern "C" loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
	case SEEK_END:
		return generic_file_llseek_size(file, offset, whence, size, size);
	default:
		return -EINVAL;
	}
}

extern "C" loff_t noop_llseek(struct file *file, loff_t, int)
{
	return file->f_pos;
}

extern "C" loff_t no_llseek(struct file *, loff_t, int)
{
	return -ESPIPE;
}
EXPORT_SYMBOL(no_llseek);

extern "C" loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);

	MutexGuard guard(inode->i_mutex);
	switch (whence) {
	case SEEK_END:
		offset += i_size_read(inode);
		break;
	case SEEK_CUR:
		if (offset == 0)
			return file->f_pos;
		offset += file->f_pos;
		break;
	case SEEK_DATA:
		if (offset >= inode->i_size)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if (offset >= inode->i_size)
			return -ENXIO;
		offset = inode->i_size;
		break;
	}
	if (offset < 0 && !unsigned_offsets(file))
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

extern "C" loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	loff_t (*fn)(struct file *, loff_t, int) = no_llseek;
	if ((file->f_mode & FMODE_LSEEK) && file->f_op->llseek)
		fn = file->f_op->llseek;
	return fn(file, offset, whence);
}

extern "C" long sys_lseek(unsigned int fd, long offset, unsigned int whence)
{
	FdPosGuard f(fd);
	if (!f)
		return -EBADF;
	if (whence > SEEK_MAX)
		return -EINVAL;
	return vfs_llseek(f.file(), offset, static_cast<int>(whence));
}

extern "C" long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
			   loff_t __user *result, unsigned int whence)
{
	FdPosGuard f(fd);
	if (!f)
		return -EBADF;
	if (whence > SEEK_MAX)
		return -EINVAL;
	const loff_t offset =
		static_cast<loff_t>((static_cast<unsigned long long>(offset_high) << 32) | (offset_low & 0xffffffffUL));
	loff_t res = vfs_llseek(f.file(), offset, static_cast<int>(whence));
	if (res < 0)
		return res;
	return copy_to_user(result, &res, sizeof(res)) ? -EFAULT : 0;
}

// ---- The transfer check ----

// The body of rw_verify_area, in line in vfs_read and vfs_write, which every
// read and write goes through.
static __always_inline int do_rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	if (static_cast<ssize_t>(count) < 0)
		return -EINVAL;
	const loff_t pos = *ppos;
	if (pos < 0) {
		if (!unsigned_offsets(file))
			return -EINVAL;
		if (count >= -static_cast<unsigned long>(pos))
			return -EOVERFLOW;
	} else if (static_cast<loff_t>(static_cast<unsigned long>(pos) + count) < pos) {
		if (!unsigned_offsets(file))
			return -EINVAL;
	}
	struct inode *inode = file_inode(file);
	if (inode && inode->i_flock && mandatory_lock(inode)) {
		int ret = locks_mandatory_area(read_write == READ ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE, inode, file,
					       pos, count);
		if (ret < 0)
			return ret;
	}
	if (int ret = security_file_permission(file, read_write == READ ? MAY_READ : MAY_WRITE))
		return ret;
	return count > static_cast<size_t>(MAX_RW_COUNT) ? static_cast<int>(MAX_RW_COUNT) : static_cast<int>(count);
}

extern "C" int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	return do_rw_verify_area(read_write, file, ppos, count);
}

// ---- Synchronous runs of the asynchronous-style and iterator operations ----

// A queued synchronous request is waited for; its result.
static ssize_t wait_sync(struct kiocb *kiocb, ssize_t ret)
{
	if (ret == -EIOCBQUEUED)
		ret = wait_on_sync_kiocb(kiocb);
	return ret;
}

// Runs op(kiocb, iovec) over one user buffer at *ppos as a synchronous
// request, and moves *ppos on by what it did.
template <typename Op>
static ssize_t sync_one_buffer(struct file *filp, char __user *buf, size_t len, loff_t *ppos, Op op)
{
	struct iovec iov = {buf, len};
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = *ppos;
	kiocb.ki_nbytes = len;
	ssize_t ret = wait_sync(&kiocb, op(&kiocb, &iov));
	*ppos = kiocb.ki_pos;
	return ret;
}

extern "C" ssize_t do_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	return sync_one_buffer(filp, buf, len, ppos, [filp](struct kiocb *kiocb, const struct iovec *iov) {
		return filp->f_op->aio_read(kiocb, iov, 1, kiocb->ki_pos);
	});
}

extern "C" ssize_t do_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
	return sync_one_buffer(filp, const_cast<char __user *>(buf), len, ppos,
			       [filp](struct kiocb *kiocb, const struct iovec *iov) {
				       return filp->f_op->aio_write(kiocb, iov, 1, kiocb->ki_pos);
			       });
}

extern "C" ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	return sync_one_buffer(filp, buf, len, ppos, [filp, len](struct kiocb *kiocb, const struct iovec *iov) {
		struct iov_iter iter;
		iov_iter_init(&iter, READ, iov, 1, len);
		return filp->f_op->read_iter(kiocb, &iter);
	});
}

extern "C" ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
	return sync_one_buffer(filp, const_cast<char __user *>(buf), len, ppos,
			       [filp, len](struct kiocb *kiocb, const struct iovec *iov) {
				       struct iov_iter iter;
				       iov_iter_init(&iter, WRITE, iov, 1, len);
				       return filp->f_op->write_iter(kiocb, &iter);
			       });
}

static inline void add_rchar(ssize_t n) { current->ioac.rchar += static_cast<u64>(n); }
static inline void add_wchar(ssize_t n) { current->ioac.wchar += static_cast<u64>(n); }
static inline void inc_syscr() { current->ioac.syscr++; }
static inline void inc_syscw() { current->ioac.syscw++; }

static __always_inline ssize_t __vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	if (file->f_op->read)
		return file->f_op->read(file, buf, count, pos);
	if (file->f_op->aio_read)
		return do_sync_read(file, buf, count, pos);
	return new_sync_read(file, buf, count, pos);
}

static __always_inline ssize_t __vfs_write(struct file *file, const char __user *buf, size_t count,
					   loff_t *pos)
{
	if (file->f_op->write)
		return file->f_op->write(file, buf, count, pos);
	if (file->f_op->aio_write)
		return do_sync_write(file, buf, count, pos);
	return new_sync_write(file, buf, count, pos);
}

static inline void file_start_write(struct file *file)
{
	if (S_ISREG(file_inode(file)->i_mode))
		sb_start_write(file_inode(file)->i_sb);
}

static inline void file_end_write(struct file *file)
{
	if (S_ISREG(file_inode(file)->i_mode))
		sb_end_write(file_inode(file)->i_sb);
}

extern "C" ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	if (!access_ok(buf, count))
		return -EFAULT;
	ssize_t ret = do_rw_verify_area(READ, file, pos, count);
	if (ret >= 0) {
		count = static_cast<size_t>(ret);
		ret = __vfs_read(file, buf, count, pos);
		if (ret > 0)
			fsnotify_file_event_in_line(file, FSN_ACCESS);
		if (ret > 0)
			add_rchar(ret);
		inc_syscr();
	}
	return ret;
}

extern "C" ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	if (!access_ok(buf, count))
		return -EFAULT;
	ssize_t ret = do_rw_verify_area(WRITE, file, pos, count);
	if (ret >= 0) {
		count = static_cast<size_t>(ret);
		file_start_write(file);
		ret = __vfs_write(file, buf, count, pos);
		if (ret > 0)
			fsnotify_file_event_in_line(file, FSN_MODIFY);
		if (ret > 0)
			add_wchar(ret);
		inc_syscw();
		file_end_write(file);
	}
	return ret;
}

extern "C" ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	if (count > static_cast<size_t>(MAX_RW_COUNT))
		count = MAX_RW_COUNT;
	ssize_t ret;
	{
		KernelAddrLimitGuard kernel_buffer;
		ret = __vfs_write(file, buf, count, pos);
	}
	if (ret > 0) {
		fsnotify_modify(file);
		add_wchar(ret);
	}
	inc_syscw();
	return ret;
}

static inline loff_t file_pos_read(struct file *file) { return file->f_pos; }
static inline void file_pos_write(struct file *file, loff_t pos) { file->f_pos = pos; }

namespace {

// One body for each pair of read and write calls; transfer(file, &pos)
// does the one direction. At the file position (read/write,
// readv/writev): taken and moved under the position lock.
template <typename Transfer>
ssize_t transfer_at_file_pos(unsigned int fd, Transfer transfer)
{
	FdPosGuard f(fd);
	if (!f)
		return -EBADF;
	loff_t pos = file_pos_read(f.file());
	ssize_t ret = transfer(f.file(), &pos);
	if (ret >= 0)
		file_pos_write(f.file(), pos);
	return ret;
}

// At an offset the caller gives (pread64/pwrite64, preadv/pwritev): the
// file must allow positioned access in that direction (FMODE_PREAD or
// FMODE_PWRITE).
template <typename Transfer>
ssize_t transfer_at_offset(unsigned int fd, loff_t pos, decltype(FMODE_PREAD) positioned, Transfer transfer)
{
	if (pos < 0)
		return -EINVAL;
	FdGuard f(fd);
	if (!f)
		return -EBADF;
	if (!(f.file()->f_mode & positioned))
		return -ESPIPE;
	return transfer(f.file(), &pos);
}

} // namespace

extern "C" long sys_read(unsigned int fd, char __user *buf, size_t count)
{
	return transfer_at_file_pos(fd, [=](struct file *file, loff_t *pos) { return vfs_read(file, buf, count, pos); });
}

extern "C" long sys_write(unsigned int fd, const char __user *buf, size_t count)
{
	return transfer_at_file_pos(fd, [=](struct file *file, loff_t *pos) { return vfs_write(file, buf, count, pos); });
}

extern "C" long sys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos)
{
	return transfer_at_offset(fd, pos, FMODE_PREAD,
				  [=](struct file *file, loff_t *at) { return vfs_read(file, buf, count, at); });
}

extern "C" long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos)
{
	return transfer_at_offset(fd, pos, FMODE_PWRITE,
				  [=](struct file *file, loff_t *at) { return vfs_write(file, buf, count, at); });
}

// ---- Vectors ----

extern "C" unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to)
{
	unsigned long seg = 0;
	size_t len = 0;
	while (seg < nr_segs) {
		seg++;
		if (len + iov->iov_len >= to) {
			iov->iov_len = to - len;
			break;
		}
		len += iov->iov_len;
		iov++;
	}
	return seg;
}

// Copies and checks a user's vector into iov (fast_pointer, or an array
// allocated for a long vector and left in *ret_pointer, which the caller
// frees when it is not its own array, on every way out). Entries reads the
// user's array: fetch(iov) takes what it can at once, entry(iov, seg,
// &base, &len) gives one entry. Each length must be non-negative and, for
// a transfer (type >= 0), its buffer user memory; the total is cut at
// MAX_RW_COUNT by shortening the entry that reaches it.
template <typename Entries>
static ssize_t copy_check_uvector(int type, unsigned long nr_segs, unsigned long fast_segs,
				  struct iovec *fast_pointer, struct iovec **ret_pointer, Entries entries)
{
	*ret_pointer = fast_pointer;
	if (nr_segs == 0)
		return 0;
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	struct iovec *iov = fast_pointer;
	if (nr_segs > fast_segs) {
		iov = static_cast<struct iovec *>(kmalloc(nr_segs * sizeof(struct iovec), GFP_KERNEL));
		*ret_pointer = iov;
		if (!iov)
			return -ENOMEM;
	}
	if (!entries.fetch(iov))
		return -EFAULT;
	ssize_t ret = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		void __user *buf;
		ssize_t len;
		if (!entries.entry(iov, seg, &buf, &len))
			return -EFAULT;
		if (len < 0)
			return -EINVAL;
		if (type >= 0 && !access_ok(buf, static_cast<unsigned long>(len)))
			return -EFAULT;
		if (len > MAX_RW_COUNT - ret)
			len = MAX_RW_COUNT - ret;
		iov[seg].iov_base = buf;
		iov[seg].iov_len = static_cast<size_t>(len);
		ret += len;
	}
	return ret;
}

extern "C" ssize_t rw_copy_check_uvector(int type, const struct iovec __user *uvector, unsigned long nr_segs,
					 unsigned long fast_segs, struct iovec *fast_pointer,
					 struct iovec **ret_pointer)
{
	// The whole array is copied at once; each entry is then checked in place.
	struct NativeEntries {
		const struct iovec __user *uvector;
		unsigned long nr_segs;
		bool fetch(struct iovec *iov) const { return !copy_from_user(iov, uvector, nr_segs * sizeof(*uvector)); }
		bool entry(const struct iovec *iov, unsigned long seg, void __user **base, ssize_t *len) const
		{
			*base = iov[seg].iov_base;
			*len = static_cast<ssize_t>(iov[seg].iov_len);
			return true;
		}
	};
	return copy_check_uvector(type, nr_segs, fast_segs, fast_pointer, ret_pointer, NativeEntries{uvector, nr_segs});
}

// The same for a 32-bit program's vector: the array must be user memory as
// a whole, and each entry is read length first, then base.
extern "C" ssize_t compat_rw_copy_check_uvector(int type, const struct compat_iovec __user *uvector,
						unsigned long nr_segs, unsigned long fast_segs,
						struct iovec *fast_pointer, struct iovec **ret_pointer)
{
	struct CompatEntries {
		const struct compat_iovec __user *uvector;
		unsigned long nr_segs;
		bool fetch(struct iovec *) const { return access_ok(uvector, nr_segs * sizeof(*uvector)); }
		bool entry(const struct iovec *, unsigned long seg, void __user **base, ssize_t *len) const
		{
			compat_ssize_t compat_len;
			compat_uptr_t compat_base;
			if (get_user(compat_len, reinterpret_cast<const compat_ssize_t __user *>(&uvector[seg].iov_len)) ||
			    get_user(compat_base, &uvector[seg].iov_base))
				return false;
			*base = compat_ptr(compat_base);
			*len = compat_len;
			return true;
		}
	};
	return copy_check_uvector(type, nr_segs, fast_segs, fast_pointer, ret_pointer, CompatEntries{uvector, nr_segs});
}

using io_fn_t = ssize_t (*)(struct file *, char __user *, size_t, loff_t *);
using iov_fn_t = ssize_t (*)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
using iter_fn_t = ssize_t (*)(struct kiocb *, struct iov_iter *);

static ssize_t do_iter_readv_writev(struct file *filp, int rw, const struct iovec *iov, unsigned long nr_segs,
				    size_t len, loff_t *ppos, iter_fn_t fn)
{
	struct kiocb kiocb;
	struct iov_iter iter;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = *ppos;
	kiocb.ki_nbytes = len;
	iov_iter_init(&iter, rw, iov, nr_segs, len);
	ssize_t ret = wait_sync(&kiocb, fn(&kiocb, &iter));
	*ppos = kiocb.ki_pos;
	return ret;
}

static ssize_t do_sync_readv_writev(struct file *filp, const struct iovec *iov, unsigned long nr_segs,
				    size_t len, loff_t *ppos, iov_fn_t fn)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = *ppos;
	kiocb.ki_nbytes = len;
	ssize_t ret = wait_sync(&kiocb, fn(&kiocb, iov, nr_segs, kiocb.ki_pos));
	*ppos = kiocb.ki_pos;
	return ret;
}

static ssize_t do_loop_readv_writev(struct file *filp, struct iovec *iov, unsigned long nr_segs, loff_t *ppos,
				    io_fn_t fn)
{
	ssize_t ret = 0;
	while (nr_segs > 0) {
		void __user *base = iov->iov_base;
		size_t len = iov->iov_len;
		ssize_t nr = fn(filp, static_cast<char __user *>(base), len, ppos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		if (static_cast<size_t>(nr) != len)
			break;
		iov++;
		nr_segs--;
	}
	return ret;
}

template <typename UserVector>
static ssize_t do_readv_writev(int type, struct file *file, const UserVector __user *uvector,
			       unsigned long nr_segs, loff_t *pos)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	// A vector longer than the one on the stack was allocated by the
	// check, and is freed on every way out.
	struct FreeLongVector {
		struct iovec *&iov;
		const struct iovec *stack;
		~FreeLongVector()
		{
			if (iov != stack)
				kfree(iov);
		}
	} free_long{iov, iovstack};
	size_t tot_len;
	ssize_t ret;
	io_fn_t fn;
	iov_fn_t fnv;
	iter_fn_t iter_fn;

	// Watchers hear of every read that did not fail, even of nothing (an
	// empty vector included), but only of writes that changed something.
	auto notify = [type, file](ssize_t ret) {
		if (type == READ ? ret >= 0 : ret > 0)
			type == READ ? fsnotify_access(file) : fsnotify_modify(file);
		return ret;
	};
	ret = rw_copy_check_uvector(type, uvector, nr_segs, UIO_FASTIOV, iovstack, &iov);
	if (ret <= 0)
		return notify(ret);
	tot_len = static_cast<size_t>(ret);
	ret = rw_verify_area(type, file, pos, tot_len);
	if (ret < 0)
		return ret;

	fnv = nullptr;
	iter_fn = nullptr;
	if (type == READ) {
		fn = file->f_op->read;
		fnv = file->f_op->aio_read;
		iter_fn = file->f_op->read_iter;
	} else {
		fn = reinterpret_cast<io_fn_t>(file->f_op->write);
		fnv = file->f_op->aio_write;
		iter_fn = file->f_op->write_iter;
		file_start_write(file);
	}

	if (iter_fn)
		ret = do_iter_readv_writev(file, type, iov, nr_segs, tot_len, pos, iter_fn);
	else if (fnv)
		ret = do_sync_readv_writev(file, iov, nr_segs, tot_len, pos, fnv);
	else
		ret = do_loop_readv_writev(file, iov, nr_segs, pos, fn);

	if (type != READ)
		file_end_write(file);
	return notify(ret);
}

namespace {

// A vector transfer in direction Dir (READ or WRITE) on an open file, for
// either layout of the vector: the file must be open for the direction
// and able to move data in it.
template <int Dir, typename UserVector>
ssize_t vector_checked(struct file *file, const UserVector __user *vec, unsigned long vlen, loff_t *pos)
{
	if (!(file->f_mode & (Dir == READ ? FMODE_READ : FMODE_WRITE)))
		return -EBADF;
	if (!(file->f_mode & (Dir == READ ? FMODE_CAN_READ : FMODE_CAN_WRITE)))
		return -EINVAL;
	return do_readv_writev(Dir, file, vec, vlen, pos);
}

// The task's I/O accounting of one vector call: the call always counts,
// the bytes where some moved.
template <int Dir>
ssize_t account_vector_call(ssize_t ret)
{
	if (Dir == READ) {
		if (ret > 0)
			add_rchar(ret);
		inc_syscr();
	} else {
		if (ret > 0)
			add_wchar(ret);
		inc_syscw();
	}
	return ret;
}

// readv/writev and their 32-bit forms: at the file position.
template <int Dir, typename UserVector>
ssize_t vector_at_file_pos(unsigned int fd, const UserVector __user *vec, unsigned long vlen)
{
	return account_vector_call<Dir>(transfer_at_file_pos(
		fd, [=](struct file *file, loff_t *pos) { return vector_checked<Dir>(file, vec, vlen, pos); }));
}

// preadv/pwritev and their 32-bit forms: at an offset, which a negative
// one is refused before it counts as a call, as pread64 and pwrite64 are.
template <int Dir, typename UserVector>
ssize_t vector_at_offset(unsigned int fd, loff_t pos, const UserVector __user *vec, unsigned long vlen)
{
	if (pos < 0)
		return -EINVAL;
	return account_vector_call<Dir>(
		transfer_at_offset(fd, pos, Dir == READ ? FMODE_PREAD : FMODE_PWRITE, [=](struct file *file, loff_t *at) {
			return vector_checked<Dir>(file, vec, vlen, at);
		}));
}

} // namespace

extern "C" ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos)
{
	return vector_checked<READ>(file, vec, vlen, pos);
}

extern "C" ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos)
{
	return vector_checked<WRITE>(file, vec, vlen, pos);
}

extern "C" long sys_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen)
{
	return vector_at_file_pos<READ>(static_cast<unsigned int>(fd), vec, vlen);
}

extern "C" long sys_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen)
{
	return vector_at_file_pos<WRITE>(static_cast<unsigned int>(fd), vec, vlen);
}

// The position of preadv/pwritev from its halves: on this 64-bit build the
// low half holds all of it.
static inline loff_t pos_from_hilo(unsigned long high, unsigned long low)
{
	(void)high;
	return static_cast<loff_t>(low);
}

extern "C" long sys_preadv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen,
			   unsigned long pos_l, unsigned long pos_h)
{
	return vector_at_offset<READ>(static_cast<unsigned int>(fd), pos_from_hilo(pos_h, pos_l), vec, vlen);
}

extern "C" long sys_pwritev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen,
			    unsigned long pos_l, unsigned long pos_h)
{
	return vector_at_offset<WRITE>(static_cast<unsigned int>(fd), pos_from_hilo(pos_h, pos_l), vec, vlen);
}

// ---- sendfile ----

static ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	loff_t pos, out_pos;

	FdGuard in(static_cast<unsigned int>(in_fd));
	if (!in)
		return -EBADF;
	if (!(in.file()->f_mode & FMODE_READ))
		return -EBADF;
	if (!ppos) {
		pos = in.file()->f_pos;
	} else {
		pos = *ppos;
		if (!(in.file()->f_mode & FMODE_PREAD))
			return -ESPIPE;
	}
	ssize_t retval = rw_verify_area(READ, in.file(), &pos, count);
	if (retval < 0)
		return retval;
	count = static_cast<size_t>(retval);

	FdGuard out(static_cast<unsigned int>(out_fd));
	if (!out)
		return -EBADF;
	if (!(out.file()->f_mode & FMODE_WRITE))
		return -EBADF;
	// The copy needs ways to read and to write.
	if (!(in.file()->f_mode & FMODE_CAN_READ) || !(out.file()->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	struct inode *in_inode = file_inode(in.file());
	struct inode *out_inode = file_inode(out.file());
	out_pos = out.file()->f_pos;
	retval = rw_verify_area(WRITE, out.file(), &out_pos, count);
	if (retval < 0)
		return retval;
	count = static_cast<size_t>(retval);

	if (!max) {
		max = in_inode->i_sb->s_maxbytes;
		if (out_inode->i_sb->s_maxbytes < max)
			max = out_inode->i_sb->s_maxbytes;
	}
	if (static_cast<unsigned long>(pos) + count > static_cast<unsigned long>(max)) {
		if (pos >= max)
			return -EOVERFLOW;
		count = static_cast<size_t>(max - pos);
	}

	file_start_write(out.file());
	retval = do_splice_direct(in.file(), &pos, out.file(), &out_pos, count, 0);
	file_end_write(out.file());

	if (retval > 0) {
		add_rchar(retval);
		add_wchar(retval);
		fsnotify_access(in.file());
		fsnotify_modify(out.file());
		out.file()->f_pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in.file()->f_pos = pos;
	}
	inc_syscr();
	inc_syscw();
	if (pos > max)
		retval = -EOVERFLOW;
	return retval;
}

extern "C" long sys_sendfile64(int out_fd, int in_fd, loff_t __user *offset, size_t count)
{
	loff_t pos;
	ssize_t ret;
	if (offset) {
		if (copy_from_user(&pos, offset, sizeof(loff_t)))
			return -EFAULT;
		ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		if (put_user(pos, offset))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

extern "C" long sys_sendfile(int out_fd, int in_fd, long __user *offset, size_t count)
{
	loff_t pos;
	long off;
	ssize_t ret;
	if (offset) {
		if (get_user(off, offset))
			return -EFAULT;
		pos = off;
		ret = do_sendfile(out_fd, in_fd, &pos, count, 0x7fffffffL);
		if (put_user(static_cast<long>(pos), offset))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

// ---- 32-bit programs' vectors and sendfile ----

extern "C" long compat_sys_readv(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen)
{
	return vector_at_file_pos<READ>(fd, vec, vlen);
}

extern "C" long compat_sys_writev(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen)
{
	return vector_at_file_pos<WRITE>(fd, vec, vlen);
}

extern "C" long compat_sys_preadv64(unsigned long fd, const struct compat_iovec __user *vec, unsigned long vlen,
				    loff_t pos)
{
	return vector_at_offset<READ>(static_cast<unsigned int>(fd), pos, vec, vlen);
}

extern "C" long compat_sys_pwritev64(unsigned long fd, const struct compat_iovec __user *vec, unsigned long vlen,
				     loff_t pos)
{
	return vector_at_offset<WRITE>(static_cast<unsigned int>(fd), pos, vec, vlen);
}

// 32-bit programs pass the position as two 32-bit halves, low first.
extern "C" long compat_sys_preadv(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen,
				  u32 pos_low, u32 pos_high)
{
	return compat_sys_preadv64(fd, vec, vlen, static_cast<loff_t>((static_cast<u64>(pos_high) << 32) | pos_low));
}

extern "C" long compat_sys_pwritev(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen,
				   u32 pos_low, u32 pos_high)
{
	return compat_sys_pwritev64(fd, vec, vlen, static_cast<loff_t>((static_cast<u64>(pos_high) << 32) | pos_low));
}

extern "C" long compat_sys_sendfile(int out_fd, int in_fd, compat_off_t __user *offset, compat_size_t count)
{
	if (!offset)
		return do_sendfile(out_fd, in_fd, nullptr, count, 0);
	compat_off_t off;
	if (get_user(off, offset))
		return -EFAULT;
	loff_t pos = off;
	const ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0x7fffffffL);
	if (put_user(static_cast<compat_off_t>(pos), offset))
		return -EFAULT;
	return ret;
}

extern "C" long compat_sys_sendfile64(int out_fd, int in_fd, compat_loff_t __user *offset, compat_size_t count)
{
	return sys_sendfile64(out_fd, in_fd, offset, count);
}
