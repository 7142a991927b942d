// The kernel side of 32-bit and x32 programs: their pointers, how a call
// tells who made it, and the conversions every subsystem's compatibility
// entries share.
#pragma once

#include <varno/compat_abi.h>
#include <varno/compiler.h>
#include <varno/types.h>

struct timespec;
struct timeval;
struct itimerspec;
struct rusage;
struct timex;
struct iovec;
struct flock;
struct sigevent;
typedef struct sigevent sigevent_t;

// A 32-bit user pointer widened: zero extension, never sign extension.
static inline void __user *compat_ptr(compat_uptr_t uptr)
{
	return reinterpret_cast<void __user *>(static_cast<unsigned long>(uptr));
}

static inline compat_uptr_t ptr_to_compat(const void __user *uptr)
{
	return static_cast<compat_uptr_t>(reinterpret_cast<unsigned long>(uptr));
}

extern "C" {
// The current call came through the x32 slots of the 64-bit table: its
// pointers are 32 bits wide but its time records are the native ones.
bool in_x32_syscall(void);

// Scratch space of len bytes on the caller's user stack, below its stack
// pointer (and the x32 red zone), 16-byte aligned; NULL when len is above
// 0x7fffffff or the range is not user memory.
void __user *compat_alloc_user_space(unsigned long len);

// The conversions: 0 or -EFAULT.
int __compat_get_timespec(struct timespec *ts, const struct compat_timespec __user *cts);
int __compat_put_timespec(const struct timespec *ts, struct compat_timespec __user *cts);
int compat_get_timespec(struct timespec *ts, const void __user *uts);
int compat_put_timespec(const struct timespec *ts, void __user *uts);
int compat_get_timeval(struct timeval *tv, const void __user *utv);
int compat_put_timeval(const struct timeval *tv, void __user *utv);
int get_compat_itimerspec(struct itimerspec *dst, const struct compat_itimerspec __user *src);
int put_compat_itimerspec(struct compat_itimerspec __user *dst, const struct itimerspec *src);
int get_compat_sigevent(sigevent_t *event, const struct compat_sigevent __user *u_event);
int put_compat_rusage(const struct rusage *r, struct compat_rusage __user *ru);
int compat_get_timex(struct timex *txc, const struct compat_timex __user *utp);
int compat_put_timex(struct compat_timex __user *utp, const struct timex *txc);
long compat_get_bitmap(unsigned long *mask, const compat_ulong_t __user *umask, unsigned long bitmap_size);
long compat_put_bitmap(compat_ulong_t __user *umask, unsigned long *mask, unsigned long bitmap_size);
// A native timespec pointer for a compat one: NULL and x32 callers pass
// through, others get the value converted into scratch space.
struct timespec __user *compat_convert_timespec(const void __user *uts);

// A 32-bit program's I/O vector copied into iov (fast_pointer when it
// holds nr_segs, else a kmalloc'd array the caller frees): the total
// length, cut to MAX_RW_COUNT, or -EINVAL, -EFAULT, -ENOMEM. type is READ
// or WRITE, or negative when the buffers are not checked.
ssize_t compat_rw_copy_check_uvector(int type, const struct compat_iovec __user *uvector, unsigned long nr_segs,
				     unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);

// The 32-bit lock records to and from the native one: 0 or -EFAULT, and
// -EOVERFLOW from put_compat_flock for a start past 31 bits (a length
// past them is cut).
int get_compat_flock(struct flock *kfl, const struct compat_flock __user *ufl);
int put_compat_flock(const struct flock *kfl, struct compat_flock __user *ufl);
int get_compat_flock64(struct flock *kfl, const struct compat_flock64 __user *ufl);
int put_compat_flock64(const struct flock *kfl, struct compat_flock64 __user *ufl);

// compat_printk's switch (sysctl "compat-log").
extern int compat_log;
int compat_printk(const char *fmt, ...);
}

// The same copy-in under the native name, chosen by the vector's layout, so
// that code written once for native and 32-bit callers has one call. (The
// native one is declared in <varno/fs.h>.)
inline ssize_t rw_copy_check_uvector(int type, const struct compat_iovec __user *uvector, unsigned long nr_segs,
				     unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer)
{
	return compat_rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, fast_pointer, ret_pointer);
}
