// The signal calls of 32-bit and x32 programs: their action records and
// queued signal information converted, then the native operations.
#include <asm/sigcontext32.h>
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/compat_rules.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uaccess.h>

// The real-time action record of 32-bit programs (20 bytes): 32-bit
// handler, flags and restorer, the mask low word first.
struct compat_sigaction {
	u32 sa_handler;
	u32 sa_flags;
	u32 sa_restorer;
	compat_sigset_t sa_mask;
};
static_assert(sizeof(compat_sigaction) == 20);
static_assert(__builtin_offsetof(compat_sigaction, sa_mask) == 12);

// The old action record (16 bytes) with a 32-bit mask.
struct compat_old_sigaction {
	u32 sa_handler;
	u32 sa_mask;
	u32 sa_flags;
	u32 sa_restorer;
};
static_assert(sizeof(compat_old_sigaction) == 16);

namespace {

template <typename P> P *widen(u32 v)
{
	return reinterpret_cast<P *>(static_cast<unsigned long>(v));
}

template <typename P> u32 narrow(P *p)
{
	return static_cast<u32>(reinterpret_cast<unsigned long>(p));
}

} // namespace

extern "C" {

// The 8-byte set of a 32-bit program has the native set's layout: two
// 32-bit words, low first.
long compat_sys_rt_sigpending(compat_sigset_t __user *uset, compat_size_t sigsetsize)
{
	static_assert(sizeof(compat_sigset_t) == sizeof(sigset_t));
	return sys_rt_sigpending(reinterpret_cast<sigset_t __user *>(uset), sigsetsize);
}

long compat_sys_rt_sigprocmask(int how, compat_sigset_t __user *nset, compat_sigset_t __user *oset,
			       compat_size_t sigsetsize)
{
	return sys_rt_sigprocmask(how, reinterpret_cast<sigset_t __user *>(nset), reinterpret_cast<sigset_t __user *>(oset),
				  sigsetsize);
}

long compat_sys_rt_sigsuspend(compat_sigset_t __user *unewset, compat_size_t sigsetsize)
{
	return sys_rt_sigsuspend(reinterpret_cast<sigset_t __user *>(unewset), sigsetsize);
}

} // extern "C"

namespace {

// The mask of a 32-bit sigaction record, in and out: two 32-bit words in
// the real-time record, one in the old one.
void mask_from_compat(const struct compat_sigaction &in, sigset_t *mask)
{
	compat_rules::sigset_from_compat(mask, &in.sa_mask);
}

void mask_to_compat(const sigset_t &mask, struct compat_sigaction *out)
{
	compat_rules::sigset_to_compat(&out->sa_mask, &mask);
}

void mask_from_compat(const struct compat_old_sigaction &in, sigset_t *mask)
{
	mask->sig[0] = in.sa_mask;
}

void mask_to_compat(const sigset_t &mask, struct compat_old_sigaction *out)
{
	out->sa_mask = static_cast<u32>(mask.sig[0]);
}

// sigaction and rt_sigaction of a 32-bit program: the record read and
// widened, the native action changed, the old one narrowed and written.
template <typename Record>
long compat_sigaction_record(int sig, const Record __user *act, Record __user *oact)
{
	struct k_sigaction new_ka, old_ka;
	if (act) {
		Record in;
		if (!access_ok(act, sizeof(*act)) || copy_from_user(&in, act, sizeof(in)))
			return -EFAULT;
		memset(&new_ka, 0, sizeof(new_ka));
		new_ka.sa.sa_handler = widen<void(int)>(in.sa_handler);
		new_ka.sa.sa_flags = in.sa_flags;
		new_ka.sa.sa_restorer = widen<void()>(in.sa_restorer);
		mask_from_compat(in, &new_ka.sa.sa_mask);
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		Record out;
		out.sa_handler = narrow(old_ka.sa.sa_handler);
		out.sa_flags = static_cast<u32>(old_ka.sa.sa_flags);
		out.sa_restorer = narrow(old_ka.sa.sa_restorer);
		mask_to_compat(old_ka.sa.sa_mask, &out);
		if (!access_ok(oact, sizeof(*oact)) || copy_to_user(oact, &out, sizeof(out)))
			return -EFAULT;
	}
	return ret;
}

} // namespace

extern "C" {

long compat_sys_rt_sigaction(int sig, const struct compat_sigaction __user *act, struct compat_sigaction __user *oact,
			     unsigned int sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	return compat_sigaction_record(sig, act, oact);
}

long compat_sys_sigaction(int sig, const struct compat_old_sigaction __user *act,
			  struct compat_old_sigaction __user *oact)
{
	return compat_sigaction_record(sig, act, oact);
}

long compat_sys_rt_sigqueueinfo(int pid, int sig, const struct compat_siginfo __user *uinfo)
{
	siginfo_t info;
	if (copy_siginfo_from_user32(&info, uinfo))
		return -EFAULT;
	return do_rt_sigqueueinfo(pid, sig, &info);
}

long compat_sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, const struct compat_siginfo __user *uinfo)
{
	siginfo_t info;
	if (copy_siginfo_from_user32(&info, uinfo))
		return -EFAULT;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}

// The timeout is a 32-bit timespec (a native one for x32 callers) and the
// signal's information goes out in the 32-bit layout.
long compat_sys_rt_sigtimedwait(const compat_sigset_t __user *uthese, struct compat_siginfo __user *uinfo,
				const struct compat_timespec __user *uts, compat_size_t sigsetsize)
{
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	compat_sigset_t set32;
	if (copy_from_user(&set32, uthese, sizeof(set32)))
		return -EFAULT;
	sigset_t these;
	compat_rules::sigset_from_compat(&these, &set32);
	struct timespec ts;
	if (uts && compat_get_timespec(&ts, uts))
		return -EFAULT;

	siginfo_t info;
	int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	// The signal is taken even when its record cannot be written.
	if (ret > 0 && uinfo && copy_siginfo_to_user32(uinfo, &info))
		ret = -EFAULT;
	return ret;
}

} // extern "C"
