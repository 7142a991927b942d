// The file calls of 32-bit programs whose records differ from the native
// ones: open without large-file access, lseek, stat and statfs in their
// 32-bit forms, ustat, the time-setting calls and fcntl with 32-bit locks.
// Each converts, runs the native operation and converts back; a value a
// 32-bit field cannot hold gives -EOVERFLOW unless it is one of those the
// records cut (identifiers, lock lengths, statfs64 fields).
#include <varno/aio.h>
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/compat_rules.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/mount.h>
#include <varno/printk.h>
#include <varno/signal.h>
#include <varno/stat.h>
#include <varno/stdarg.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <uapi/varno/aio_abi.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/uio.h>

namespace {

// The 32-bit programs' lock commands with 64-bit records.
constexpr unsigned int F_GETLK64 = 12;
constexpr unsigned int F_SETLK64 = 13;
constexpr unsigned int F_SETLKW64 = 14;

// The owner and group as the caller's user namespace sees them.
struct SeenIds {
	u32 uid;
	u32 gid;
};

SeenIds seen_ids(const struct kstat &st)
{
	struct user_namespace *ns = current_user_ns();
	return {from_kuid_munged(ns, st.uid), from_kgid_munged(ns, st.gid)};
}

long cp_compat_stat(const struct kstat &st, struct compat_stat __user *ubuf)
{
	const SeenIds ids = seen_ids(st);
	compat_stat c;
	if (int err = compat_rules::stat_to_compat(st, ids.uid, ids.gid, static_cast<u32>(overflowuid),
						   static_cast<u32>(overflowgid), &c))
		return err;
	return copy_to_user(ubuf, &c, sizeof(c)) ? -EFAULT : 0;
}

long put_compat_statfs(struct compat_statfs __user *ubuf, const struct kstatfs &k)
{
	compat_statfs c;
	if (int err = compat_rules::statfs_to_compat(k, &c))
		return err;
	if (!access_ok(ubuf, sizeof(c)))
		return -EFAULT;
	return copy_to_user(ubuf, &c, sizeof(c)) ? -EFAULT : 0;
}

long put_compat_statfs64(struct compat_statfs64 __user *ubuf, const struct kstatfs &k)
{
	compat_statfs64 c;
	compat_rules::statfs_to_compat64(k, &c);
	return copy_to_user(ubuf, &c, sizeof(c)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int compat_log = 1;

int compat_printk(const char *fmt, ...)
{
	if (!compat_log)
		return 0;
	va_list args;
	va_start(args, fmt);
	const int printed = vprintk(fmt, args);
	va_end(args);
	return printed;
}

// ------------------------------------------------------------------- open

long compat_sys_open(const char __user *filename, int flags, umode_t mode)
{
	return do_sys_open(AT_FDCWD, filename, flags, mode);
}

long compat_sys_openat(int dfd, const char __user *filename, int flags, umode_t mode)
{
	return do_sys_open(dfd, filename, flags, mode);
}

// ------------------------------------------------------------------ mount

long compat_sys_mount(const char __user *dev_name, const char __user *dir_name, const char __user *type,
		      compat_ulong_t flags, const void __user *data)
{
	return mount_from_user(dev_name, dir_name, type, flags, data, compat_rules::widen_mount_options);
}

long compat_sys_lseek(unsigned int fd, compat_off_t offset, unsigned int whence)
{
	return sys_lseek(fd, offset, whence);
}

// ------------------------------------------------------------------- stat

long compat_sys_newstat(const char __user *filename, struct compat_stat __user *statbuf)
{
	struct kstat st;
	if (int err = vfs_stat(filename, &st))
		return err;
	return cp_compat_stat(st, statbuf);
}

long compat_sys_newlstat(const char __user *filename, struct compat_stat __user *statbuf)
{
	struct kstat st;
	if (int err = vfs_lstat(filename, &st))
		return err;
	return cp_compat_stat(st, statbuf);
}

long compat_sys_newfstatat(unsigned int dfd, const char __user *filename, struct compat_stat __user *statbuf,
			   int flag)
{
	struct kstat st;
	if (int err = vfs_fstatat(static_cast<int>(dfd), filename, &st, flag))
		return err;
	return cp_compat_stat(st, statbuf);
}

long compat_sys_newfstat(unsigned int fd, struct compat_stat __user *statbuf)
{
	struct kstat st;
	if (int err = vfs_fstat(fd, &st))
		return err;
	return cp_compat_stat(st, statbuf);
}

// ----------------------------------------------------------------- statfs

long compat_sys_statfs(const char __user *pathname, struct compat_statfs __user *buf)
{
	struct kstatfs k;
	if (int err = user_statfs(pathname, &k))
		return err;
	return put_compat_statfs(buf, k);
}

long compat_sys_fstatfs(unsigned int fd, struct compat_statfs __user *buf)
{
	struct kstatfs k;
	if (int err = fd_statfs(static_cast<int>(fd), &k))
		return err;
	return put_compat_statfs(buf, k);
}

long compat_sys_statfs64(const char __user *pathname, compat_size_t sz, struct compat_statfs64 __user *buf)
{
	if (sz != sizeof(compat_statfs64))
		return -EINVAL;
	struct kstatfs k;
	if (int err = user_statfs(pathname, &k))
		return err;
	return put_compat_statfs64(buf, k);
}

long compat_sys_fstatfs64(unsigned int fd, compat_size_t sz, struct compat_statfs64 __user *buf)
{
	if (sz != sizeof(compat_statfs64))
		return -EINVAL;
	struct kstatfs k;
	if (int err = fd_statfs(static_cast<int>(fd), &k))
		return err;
	return put_compat_statfs64(buf, k);
}

// The device in the 32-bit "new" encoding: major in bits 8-19, minor in
// bits 0-7 and 20-31.
long compat_sys_ustat(unsigned int dev, struct compat_ustat __user *u)
{
	struct kstatfs sbuf;
	if (int err = vfs_ustat(new_decode_dev(dev), &sbuf))
		return err;
	compat_ustat c = {};
	c.f_tfree = static_cast<s32>(sbuf.f_bfree);
	c.f_tinode = static_cast<u32>(sbuf.f_ffree);
	return copy_to_user(u, &c, sizeof(c)) ? -EFAULT : 0;
}

// ------------------------------------------------------------------ times

long compat_sys_utime(const char __user *filename, struct compat_utimbuf __user *t)
{
	struct timespec tv[2];
	if (t) {
		compat_utimbuf c;
		if (copy_from_user(&c, t, sizeof(c)))
			return -EFAULT;
		tv[0] = {c.actime, 0};
		tv[1] = {c.modtime, 0};
	}
	return do_utimes(AT_FDCWD, filename, t ? tv : nullptr, 0);
}

long compat_sys_futimesat(unsigned int dfd, const char __user *filename, struct compat_timeval __user *t)
{
	struct timespec tv[2];
	if (t) {
		for (int i = 0; i < 2; i++) {
			struct timeval v;
			if (compat_get_timeval(&v, &t[i]))
				return -EFAULT;
			if (v.tv_usec < 0 || v.tv_usec >= 1000000)
				return -EINVAL;
			tv[i] = {v.tv_sec, v.tv_usec * 1000};
		}
	}
	return do_utimes(static_cast<int>(dfd), filename, t ? tv : nullptr, 0);
}

long compat_sys_utimes(const char __user *filename, struct compat_timeval __user *t)
{
	return compat_sys_futimesat(static_cast<unsigned int>(AT_FDCWD), filename, t);
}

long compat_sys_utimensat(unsigned int dfd, const char __user *filename, struct compat_timespec __user *t, int flags)
{
	struct timespec tv[2];
	if (t) {
		if (compat_get_timespec(&tv[0], &t[0]) || compat_get_timespec(&tv[1], &t[1]))
			return -EFAULT;
		// Nothing to change: not even the file is looked up.
		if (tv[0].tv_nsec == UTIME_OMIT && tv[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(static_cast<int>(dfd), filename, t ? tv : nullptr, flags);
}

// ------------------------------------------------------------------ fcntl

// The 32-bit lock records in and out: 0, -EFAULT, or (a start the 32-bit
// record cannot hold) -EOVERFLOW.
int get_compat_flock(struct flock *kfl, const struct compat_flock __user *ufl)
{
	compat_flock c;
	if (copy_from_user(&c, ufl, sizeof(c)))
		return -EFAULT;
	*kfl = compat_rules::flock_from_compat(c);
	return 0;
}

int put_compat_flock(const struct flock *kfl, struct compat_flock __user *ufl)
{
	compat_flock c;
	if (int err = compat_rules::flock_to_compat(*kfl, &c))
		return err;
	return copy_to_user(ufl, &c, sizeof(c)) ? -EFAULT : 0;
}

int get_compat_flock64(struct flock *kfl, const struct compat_flock64 __user *ufl)
{
	compat_flock64 c;
	if (copy_from_user(&c, ufl, sizeof(c)))
		return -EFAULT;
	*kfl = compat_rules::flock_from_compat64(c);
	return 0;
}

int put_compat_flock64(const struct flock *kfl, struct compat_flock64 __user *ufl)
{
	const compat_flock64 c = compat_rules::flock_to_compat64(*kfl);
	return copy_to_user(ufl, &c, sizeof(c)) ? -EFAULT : 0;
}

long compat_sys_fcntl64(unsigned int fd, unsigned int cmd, compat_ulong_t arg)
{
	void __user *uptr = compat_ptr(arg);
	switch (cmd) {
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW: {
		auto *ufl = static_cast<struct compat_flock __user *>(uptr);
		struct flock f;
		if (get_compat_flock(&f, ufl))
			return -EFAULT;
		long ret;
		{
			// The kernel record is the only pointer the native call gets.
			KernelAddrLimitGuard wide;
			ret = sys_fcntl(fd, cmd, reinterpret_cast<unsigned long>(&f));
		}
		if (cmd != F_GETLK || ret)
			return ret;
		return put_compat_flock(&f, ufl);
	}
	case F_GETLK64:
	case F_SETLK64:
	case F_SETLKW64:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW: {
		auto *ufl = static_cast<struct compat_flock64 __user *>(uptr);
		struct flock f;
		if (get_compat_flock64(&f, ufl))
			return -EFAULT;
		const unsigned int native_cmd = cmd >= F_GETLK64 && cmd <= F_SETLKW64 ? cmd - F_GETLK64 + F_GETLK : cmd;
		long ret;
		{
			KernelAddrLimitGuard wide;
			ret = sys_fcntl(fd, native_cmd, reinterpret_cast<unsigned long>(&f));
		}
		if ((native_cmd != F_GETLK && native_cmd != F_OFD_GETLK) || ret)
			return ret;
		return put_compat_flock64(&f, ufl);
	}
	default:
		return sys_fcntl(fd, cmd, arg);
	}
}

// The older call knows only the 32-bit lock record.
long compat_sys_fcntl(unsigned int fd, unsigned int cmd, compat_ulong_t arg)
{
	switch (cmd) {
	case F_GETLK64:
	case F_SETLK64:
	case F_SETLKW64:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		return -EINVAL;
	default:
		return compat_sys_fcntl64(fd, cmd, arg);
	}
}

// The 32-bit length of truncate is signed (a negative one is refused
// natively), that of ftruncate unsigned.
long compat_sys_truncate(const char __user *path, compat_off_t length)
{
	return sys_truncate(path, length);
}

long compat_sys_ftruncate(unsigned int fd, compat_ulong_t length)
{
	return sys_ftruncate(fd, length);
}

// The set of a signal descriptor as two 32-bit words; unlike the native
// call, a set that cannot be read is -EFAULT.
long compat_sys_signalfd4(int ufd, const compat_sigset_t __user *sigmask, compat_size_t sigsetsize, int flags)
{
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	compat_sigset_t set32;
	if (copy_from_user(&set32, sigmask, sizeof(set32)))
		return -EFAULT;
	sigset_t set;
	compat_rules::sigset_from_compat(&set, &set32);
	KernelAddrLimitGuard wide;
	return sys_signalfd4(ufd, &set, sizeof(set), flags);
}

long compat_sys_signalfd(int ufd, const compat_sigset_t __user *sigmask, compat_size_t sigsetsize)
{
	return compat_sys_signalfd4(ufd, sigmask, sigsetsize, 0);
}

long compat_sys_timerfd_settime(int ufd, int flags, const struct compat_itimerspec __user *utmr,
				struct compat_itimerspec __user *otmr)
{
	struct itimerspec new_value, old_value;
	if (get_compat_itimerspec(&new_value, utmr))
		return -EFAULT;
	long ret;
	{
		KernelAddrLimitGuard wide;
		ret = sys_timerfd_settime(ufd, flags, &new_value, otmr ? &old_value : nullptr);
	}
	if (!ret && otmr && put_compat_itimerspec(otmr, &old_value))
		return -EFAULT;
	return ret;
}

long compat_sys_timerfd_gettime(int ufd, struct compat_itimerspec __user *otmr)
{
	struct itimerspec value;
	long ret;
	{
		KernelAddrLimitGuard wide;
		ret = sys_timerfd_gettime(ufd, &value);
	}
	if (!ret && put_compat_itimerspec(otmr, &value))
		return -EFAULT;
	return ret;
}

// The cookie comes as two 32-bit halves, low half first.
long compat_sys_lookup_dcookie(u32 w0, u32 w1, char __user *buf, compat_size_t len)
{
	return sys_lookup_dcookie(static_cast<u64>(w0) | (static_cast<u64>(w1) << 32), buf, len);
}

// The 32-bit vector is widened into scratch space below the caller's
// stack, where the native call reads it as any user vector.
long compat_sys_vmsplice(int fd, const struct compat_iovec __user *iov32, unsigned int nr_segs, unsigned int flags)
{
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	auto *iov = static_cast<struct iovec __user *>(compat_alloc_user_space(nr_segs * sizeof(struct iovec)));
	if (!iov)
		return -EFAULT;
	for (unsigned int i = 0; i < nr_segs; i++) {
		compat_iovec v;
		if (copy_from_user(&v, &iov32[i], sizeof(v)))
			return -EFAULT;
		const struct iovec wide = {reinterpret_cast<void __user *>(static_cast<unsigned long>(v.iov_base)),
					   v.iov_len};
		if (copy_to_user(&iov[i], &wide, sizeof(wide)))
			return -EFAULT;
	}
	return sys_vmsplice(fd, iov, nr_segs, flags);
}

// The context is the ring's user address, below 4 GiB for a 32-bit
// program: the native set-up runs on a 64-bit copy of the word.
long compat_sys_io_setup(unsigned int nr_reqs, u32 __user *ctx32p)
{
	u32 ctx32;
	if (get_user(ctx32, ctx32p))
		return -EFAULT;
	aio_context_t ctx64 = ctx32;
	long ret;
	{
		KernelAddrLimitGuard wide;
		ret = sys_io_setup(nr_reqs, &ctx64);
	}
	if (!ret && put_user(static_cast<u32>(ctx64), ctx32p))
		ret = -EFAULT;
	return ret;
}

long compat_sys_io_getevents(compat_aio_context_t ctx_id, compat_long_t min_nr, compat_long_t nr,
			     struct io_event __user *events, struct compat_timespec __user *timeout)
{
	struct timespec __user *ut = nullptr;
	if (timeout) {
		struct timespec t;
		if (__compat_get_timespec(&t, timeout))
			return -EFAULT;
		ut = static_cast<struct timespec __user *>(compat_alloc_user_space(sizeof(t)));
		if (!ut || copy_to_user(ut, &t, sizeof(t)))
			return -EFAULT;
	}
	return sys_io_getevents(ctx_id, min_nr, nr, events, ut);
}

// At most one page of widened pointers is submitted per call.
long compat_sys_io_submit(compat_aio_context_t ctx_id, int nr, u32 __user *iocb)
{
	constexpr int max_nr = static_cast<int>(PAGE_SIZE / sizeof(struct iocb *));
	if (unlikely(nr < 0))
		return -EINVAL;
	if (nr > max_nr)
		nr = max_nr;
	auto *iocb64 = static_cast<struct iocb __user *__user *>(compat_alloc_user_space(nr * sizeof(struct iocb *)));
	if (!iocb64)
		return -EFAULT;
	for (int i = 0; i < nr; i++) {
		compat_uptr_t p;
		if (get_user(p, iocb + i) || put_user(static_cast<struct iocb __user *>(compat_ptr(p)), iocb64 + i))
			return -EFAULT;
	}
	return do_io_submit(ctx_id, nr, iocb64, true);
}

} // extern "C"
