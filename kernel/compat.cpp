// The compatibility calls of processes, time, timers, limits and the old
// signal masks, and the record conversions the whole kernel's 32-bit
// entries share.
//
// Where an entry reuses a native system call, it hands it kernel records
// with the address limit widened for that one call; every pointer the call
// is given is then a kernel one, never a pointer the program chose, and
// the program's own pointers are used only through the checked copies
// here.
#include <asm/sigcontext32.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <varno/bug.h>
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/compat_rules.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/posix-timers.h>
#include <varno/restart_block.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sysinfo.h>
#include <uapi/varno/times.h>
#include <uapi/varno/timex.h>

#include "exit.h"
#include "time/time_calls.h"

namespace {

// Copies one record in or out through a compat pointer: 0 or -EFAULT.
template <typename T>
int get_record(T &value, const void __user *uptr)
{
	return copy_from_user(&value, uptr, sizeof(T)) ? -EFAULT : 0;
}

template <typename T>
int put_record(const T &value, void __user *uptr)
{
	return copy_to_user(uptr, &value, sizeof(T)) ? -EFAULT : 0;
}

template <typename T>
T __user *kernel_ptr(T *p)
{
	return reinterpret_cast<T __user *>(p);
}

// Reads the compat record at src and stores its native form in *dst.
template <typename Compat, auto FromCompat, typename Native>
int get_from_compat(Native *dst, const void __user *src)
{
	Compat c;
	if (get_record(c, src))
		return -EFAULT;
	*dst = FromCompat(c);
	return 0;
}

// The same for records whose conversion fills the native record in
// place: *dst is cleared first, so that fields the compat layout lacks
// read as zero.
template <typename Compat, auto FromCompat, typename Native>
int fill_from_compat(Native *dst, const void __user *src)
{
	__builtin_memset(dst, 0, sizeof(*dst));
	Compat c;
	if (get_record(c, src))
		return -EFAULT;
	FromCompat(c, dst);
	return 0;
}

// Stores the compat form of a native record, for conversions that fill
// the compat record in place.
template <typename Compat, auto ToCompat, typename Native>
int put_filled_compat(const Native &src, void __user *dst)
{
	Compat c;
	ToCompat(src, &c);
	return put_record(c, dst);
}

// Runs a native sleep's restart with a kernel remainder record and stores
// the remainder through the compat pointer the sleep saved when it was
// interrupted again.
template <long (*NativeRestart)(struct restart_block *)>
long compat_sleep_restart(struct restart_block *restart)
{
	struct compat_timespec __user *rmtp = restart->nanosleep.compat_rmtp;
	struct timespec rmt;
	restart->nanosleep.rmtp = rmtp ? &rmt : nullptr;
	const long ret = call_on_kernel_record([&] { return NativeRestart(restart); });
	restart->nanosleep.rmtp = nullptr;
	if (ret == -ERESTART_RESTARTBLOCK && rmtp && compat_put_timespec(&rmt, rmtp))
		return -EFAULT;
	return ret;
}

// Reads a limit through the native call and stores it in the compat
// layout, each bound narrowed by ToCompat.
template <u32 (*ToCompat)(unsigned long)>
long getrlimit_to_compat(unsigned int resource, struct compat_rlimit __user *rlim)
{
	struct rlimit r;
	const long ret = call_on_kernel_record([&] { return sys_getrlimit(resource, &r); });
	if (ret)
		return ret;
	const compat_rlimit c = {ToCompat(r.rlim_cur), ToCompat(r.rlim_max)};
	return put_record(c, rlim);
}

constexpr u32 old_rlimit_to_compat(unsigned long value)
{
	return static_cast<u32>(value > 0x7fffffffUL ? 0x7fffffffUL : value);
}

} // namespace

extern "C" {

bool in_x32_syscall(void)
{
	// Outside a system call (a kernel thread's -1) there is no caller.
	const long nr = static_cast<long>(current_pt_regs()->orig_ax);
	return nr >= 0 && (nr & __X32_SYSCALL_BIT);
}

void __user *compat_alloc_user_space(unsigned long len)
{
	if (len > 0x7fffffffUL)
		return nullptr;
	struct pt_regs *regs = current_pt_regs();
	// x32 code may keep data in the 128 bytes below its stack pointer.
	unsigned long sp = static_cast<u32>(in_x32_syscall() ? regs->sp - 128 : regs->sp);
	if (sp < len)
		return nullptr;
	sp = (sp - len) & ~15UL;
	void __user *space = reinterpret_cast<void __user *>(sp);
	if (!access_ok(space, len))
		return nullptr;
	return space;
}

// ------------------------------------------------------------ conversions

int __compat_get_timespec(struct timespec *ts, const struct compat_timespec __user *cts)
{
	return get_from_compat<compat_timespec, compat_rules::timespec_from_compat>(ts, cts);
}

int __compat_put_timespec(const struct timespec *ts, struct compat_timespec __user *cts)
{
	return put_record(compat_rules::timespec_to_compat(*ts), cts);
}

int compat_get_timespec(struct timespec *ts, const void __user *uts)
{
	if (in_x32_syscall())
		return get_record(*ts, uts);
	return __compat_get_timespec(ts, static_cast<const compat_timespec __user *>(uts));
}

int compat_put_timespec(const struct timespec *ts, void __user *uts)
{
	if (in_x32_syscall())
		return put_record(*ts, uts);
	return __compat_put_timespec(ts, static_cast<compat_timespec __user *>(uts));
}

int compat_get_timeval(struct timeval *tv, const void __user *utv)
{
	if (in_x32_syscall())
		return get_record(*tv, utv);
	return get_from_compat<compat_timeval, compat_rules::timeval_from_compat>(tv, utv);
}

int compat_put_timeval(const struct timeval *tv, void __user *utv)
{
	if (in_x32_syscall())
		return put_record(*tv, utv);
	return put_record(compat_rules::timeval_to_compat(*tv), utv);
}

struct timespec __user *compat_convert_timespec(const void __user *uts)
{
	if (!uts || in_x32_syscall())
		return static_cast<struct timespec __user *>(const_cast<void __user *>(uts));
	struct timespec ts;
	if (compat_get_timespec(&ts, uts))
		return nullptr;
	auto *native = static_cast<struct timespec __user *>(compat_alloc_user_space(sizeof(ts)));
	if (!native || put_record(ts, native))
		return nullptr;
	return native;
}

int get_compat_itimerspec(struct itimerspec *dst, const struct compat_itimerspec __user *src)
{
	return get_from_compat<compat_itimerspec, compat_rules::itimerspec_from_compat>(dst, src);
}

int put_compat_itimerspec(struct compat_itimerspec __user *dst, const struct itimerspec *src)
{
	return put_record(compat_rules::itimerspec_to_compat(*src), dst);
}

int get_compat_sigevent(sigevent_t *event, const struct compat_sigevent __user *u_event)
{
	return fill_from_compat<compat_sigevent, compat_rules::sigevent_from_compat>(event, u_event);
}

int put_compat_rusage(const struct rusage *r, struct compat_rusage __user *ru)
{
	return put_filled_compat<compat_rusage, compat_rules::rusage_to_compat>(*r, ru);
}

int compat_get_timex(struct timex *txc, const struct compat_timex __user *utp)
{
	return fill_from_compat<compat_timex, compat_rules::timex_from_compat>(txc, utp);
}

int compat_put_timex(struct compat_timex __user *utp, const struct timex *txc)
{
	return put_filled_compat<compat_timex, compat_rules::timex_to_compat>(*txc, utp);
}

long compat_get_bitmap(unsigned long *mask, const compat_ulong_t __user *umask, unsigned long bitmap_size)
{
	const unsigned long words = compat_rules::bitmap_compat_words(bitmap_size);
	if (!access_ok(umask, words * sizeof(compat_ulong_t)))
		return -EFAULT;
	for (unsigned long i = 0; i < words; i += 2) {
		compat_ulong_t low = 0, high = 0;
		if (get_user(low, umask + i))
			return -EFAULT;
		if (i + 1 < words && get_user(high, umask + i + 1))
			return -EFAULT;
		mask[i / 2] = compat_rules::bitmap_word_from_compat(low, high);
	}
	return 0;
}

long compat_put_bitmap(compat_ulong_t __user *umask, unsigned long *mask, unsigned long bitmap_size)
{
	const unsigned long words = compat_rules::bitmap_compat_words(bitmap_size);
	if (!access_ok(umask, words * sizeof(compat_ulong_t)))
		return -EFAULT;
	for (unsigned long i = 0; i < words; i++) {
		const compat_ulong_t word = static_cast<compat_ulong_t>(mask[i / 2] >> (i % 2 ? 32 : 0));
		if (put_user(word, umask + i))
			return -EFAULT;
	}
	return 0;
}

// ------------------------------------------------------------------ time

long compat_sys_gettimeofday(struct compat_timeval __user *tv, struct timezone __user *tz)
{
	if (tv) {
		struct timeval ktv;
		do_gettimeofday(&ktv);
		if (compat_put_timeval(&ktv, tv))
			return -EFAULT;
	}
	if (tz && put_record(sys_tz, tz))
		return -EFAULT;
	return 0;
}

long compat_sys_settimeofday(struct compat_timeval __user *tv, struct timezone __user *tz)
{
	struct timespec kts;
	struct timezone ktz;
	if (tv) {
		struct timeval ktv;
		if (compat_get_timeval(&ktv, tv))
			return -EFAULT;
		kts.tv_sec = ktv.tv_sec;
		kts.tv_nsec = ktv.tv_usec * 1000;
	}
	if (tz && get_record(ktz, tz))
		return -EFAULT;
	return do_sys_settimeofday(tv ? &kts : nullptr, tz ? &ktz : nullptr);
}

// The native calls with 32-bit seconds.
long compat_sys_time(compat_time_t __user *tloc)
{
	return time_calls::time(tloc);
}

long compat_sys_stime(compat_time_t __user *tptr)
{
	return time_calls::stime(tptr);
}

// The restarts of the two sleeps, installed with the compat remainder
// pointer.
constexpr auto compat_nanosleep_restart = compat_sleep_restart<hrtimer_nanosleep_restart>;
constexpr auto compat_clock_nanosleep_restart = compat_sleep_restart<clock_nanosleep_restart>;

long compat_sys_nanosleep(struct compat_timespec __user *rqtp, struct compat_timespec __user *rmtp)
{
	struct timespec tu;
	if (compat_get_timespec(&tu, rqtp))
		return -EFAULT;
	if (!timespec_valid(&tu))
		return -EINVAL;
	struct timespec rmt;
	const long ret = call_on_kernel_record(
		[&] { return hrtimer_nanosleep(&tu, rmtp ? &rmt : nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC); });
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	struct restart_block *restart = &current_thread_info()->restart_block;
	restart->fn = compat_nanosleep_restart;
	restart->nanosleep.rmtp = nullptr;
	restart->nanosleep.compat_rmtp = rmtp;
	if (rmtp && compat_put_timespec(&rmt, rmtp))
		return -EFAULT;
	return ret;
}

long compat_sys_clock_nanosleep(compat_clockid_t which_clock, int flags, struct compat_timespec __user *rqtp,
				struct compat_timespec __user *rmtp)
{
	struct timespec in;
	if (compat_get_timespec(&in, rqtp))
		return -EFAULT;
	struct timespec out;
	const long err = call_on_kernel_record(
		[&] { return SyS_clock_nanosleep(which_clock, flags, &in, rmtp ? &out : nullptr); });
	if (err != -ERESTART_RESTARTBLOCK)
		return err;
	if (!(flags & TIMER_ABSTIME) && rmtp && compat_put_timespec(&out, rmtp))
		return -EFAULT;
	struct restart_block *restart = &current_thread_info()->restart_block;
	if (restart->fn == clock_nanosleep_restart || restart->fn == hrtimer_nanosleep_restart) {
		// The native sleep left its own restart: keep it, through the
		// compat pointer.
		restart->nanosleep.rmtp = nullptr;
		restart->nanosleep.compat_rmtp = rmtp;
		restart->fn = compat_clock_nanosleep_restart;
	}
	return err;
}

long compat_sys_clock_gettime(compat_clockid_t which_clock, struct compat_timespec __user *tp)
{
	struct timespec ts;
	const long err = call_on_kernel_record([&] { return SyS_clock_gettime(which_clock, &ts); });
	if (!err && compat_put_timespec(&ts, tp))
		return -EFAULT;
	return err;
}

long compat_sys_clock_settime(compat_clockid_t which_clock, struct compat_timespec __user *tp)
{
	struct timespec ts;
	if (compat_get_timespec(&ts, tp))
		return -EFAULT;
	KernelAddrLimitGuard wide;
	return SyS_clock_settime(which_clock, &ts);
}

long compat_sys_clock_getres(compat_clockid_t which_clock, struct compat_timespec __user *tp)
{
	struct timespec ts;
	const long err = call_on_kernel_record([&] { return SyS_clock_getres(which_clock, &ts); });
	if (!err && tp && compat_put_timespec(&ts, tp))
		return -EFAULT;
	return err;
}

long compat_sys_adjtimex(struct compat_timex __user *utp)
{
	struct timex txc;
	if (compat_get_timex(&txc, utp))
		return -EFAULT;
	const long ret = do_adjtimex(&txc);
	if (compat_put_timex(utp, &txc))
		return -EFAULT;
	return ret;
}

long compat_sys_clock_adjtime(compat_clockid_t which_clock, struct compat_timex __user *utp)
{
	struct timex txc;
	if (compat_get_timex(&txc, utp))
		return -EFAULT;
	const long ret = call_on_kernel_record([&] { return SyS_clock_adjtime(which_clock, &txc); });
	if (ret >= 0 && compat_put_timex(utp, &txc))
		return -EFAULT;
	return ret;
}

// ---------------------------------------------------------------- timers

long compat_sys_getitimer(int which, struct compat_itimerval __user *it)
{
	struct itimerval kit;
	const int error = do_getitimer(which, &kit);
	if (!error && put_record(compat_rules::itimerval_to_compat(kit), it))
		return -EFAULT;
	return error;
}

long compat_sys_setitimer(int which, struct compat_itimerval __user *in, struct compat_itimerval __user *out)
{
	// No new value disarms the timer.
	struct itimerval kin = {};
	if (in) {
		compat_itimerval c;
		if (get_record(c, in))
			return -EFAULT;
		kin = compat_rules::itimerval_from_compat(c);
	}
	struct itimerval kout;
	const int error = do_setitimer(which, &kin, out ? &kout : nullptr);
	if (error || !out)
		return error;
	return put_record(compat_rules::itimerval_to_compat(kout), out);
}

long compat_sys_timer_create(compat_clockid_t which_clock, struct compat_sigevent __user *timer_event_spec,
			     compat_timer_t __user *created_timer_id)
{
	sigevent_t event;
	if (timer_event_spec) {
		if (in_x32_syscall() ? get_record(event, timer_event_spec)
				     : get_compat_sigevent(&event, timer_event_spec))
			return -EFAULT;
	}
	__kernel_timer_t id;
	const long err = call_on_kernel_record(
		[&] { return sys_timer_create(which_clock, timer_event_spec ? &event : nullptr, &id); });
	if (err)
		return err;
	if (put_user(id, created_timer_id)) {
		// The program cannot name a timer it was not told of.
		sys_timer_delete(id);
		return -EFAULT;
	}
	return 0;
}

long compat_sys_timer_settime(compat_timer_t timer_id, int flags, struct compat_itimerspec __user *new_setting,
			      struct compat_itimerspec __user *old_setting)
{
	struct itimerspec newts, oldts;
	if (!new_setting)
		return -EINVAL;
	if (get_compat_itimerspec(&newts, new_setting))
		return -EFAULT;
	const long err = call_on_kernel_record(
		[&] { return sys_timer_settime(timer_id, flags, &newts, old_setting ? &oldts : nullptr); });
	if (!err && old_setting && put_compat_itimerspec(old_setting, &oldts))
		return -EFAULT;
	return err;
}

long compat_sys_timer_gettime(compat_timer_t timer_id, struct compat_itimerspec __user *setting)
{
	struct itimerspec ts;
	const long err = call_on_kernel_record([&] { return sys_timer_gettime(timer_id, &ts); });
	if (!err && put_compat_itimerspec(setting, &ts))
		return -EFAULT;
	return err;
}

// ------------------------------------------------------ limits and usage

long compat_sys_getrlimit(unsigned int resource, struct compat_rlimit __user *rlim)
{
	return getrlimit_to_compat<compat_rules::rlimit_to_compat>(resource, rlim);
}

long compat_sys_setrlimit(unsigned int resource, struct compat_rlimit __user *rlim)
{
	compat_rlimit c;
	if (get_record(c, rlim))
		return -EFAULT;
	struct rlimit r = {compat_rules::rlimit_from_compat(c.rlim_cur), compat_rules::rlimit_from_compat(c.rlim_max)};
	KernelAddrLimitGuard wide;
	return sys_setrlimit(resource, &r);
}

// The old call's view: limits clamped to 0x7fffffff.
long compat_sys_old_getrlimit(unsigned int resource, struct compat_rlimit __user *rlim)
{
	return getrlimit_to_compat<old_rlimit_to_compat>(resource, rlim);
}

long compat_sys_getrusage(int who, struct compat_rusage __user *ru)
{
	struct rusage r;
	const long ret = call_on_kernel_record([&] { return sys_getrusage(who, &r); });
	if (ret)
		return ret;
	return put_compat_rusage(&r, ru);
}

long compat_sys_wait4(compat_pid_t pid, int __user *stat_addr, int options, struct compat_rusage __user *ru)
{
	if (!ru)
		return sys_wait4(pid, stat_addr, options, nullptr);
	int status = 0;
	struct rusage r;
	const long ret = call_on_kernel_record(
		[&] { return sys_wait4(pid, stat_addr ? &status : nullptr, options, &r); });
	if (ret > 0) {
		if (put_compat_rusage(&r, ru))
			return -EFAULT;
		if (stat_addr && put_user(status, stat_addr))
			return -EFAULT;
	}
	return ret;
}

long compat_sys_waitid(int which, compat_pid_t pid, struct compat_siginfo __user *uinfo, int options,
		       struct compat_rusage __user *uru)
{
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	struct rusage r;
	long ret = kernel_waitid(which, pid, &info, options, uru ? &r : nullptr);
	// A failed call, or one that found no child to report, writes nothing.
	if (ret < 0 || !info.si_signo)
		return ret;
	if (uru) {
		ret = in_x32_syscall() ? put_record(r, uru) : put_compat_rusage(&r, uru);
		if (ret)
			return ret;
	}
	if (!uinfo)
		return 0;
	// The wait reports a bare child code; the class picks the fields of
	// the 32-bit record.
	BUG_ON(info.si_code & __SI_MASK);
	info.si_code |= __SI_CHLD;
	return copy_siginfo_to_user32(uinfo, &info);
}

long compat_sys_times(struct compat_tms __user *tbuf)
{
	struct tms t;
	const long ticks = call_on_kernel_record([&] { return sys_times(tbuf ? &t : nullptr); });
	if (tbuf) {
		const compat_tms c = {static_cast<compat_clock_t>(t.tms_utime), static_cast<compat_clock_t>(t.tms_stime),
				      static_cast<compat_clock_t>(t.tms_cutime),
				      static_cast<compat_clock_t>(t.tms_cstime)};
		if (put_record(c, tbuf))
			return -EFAULT;
	}
	// The 32-bit clock count, never taken for an error.
	return static_cast<u32>(ticks);
}

long compat_sys_sysinfo(struct compat_sysinfo __user *info)
{
	struct sysinfo s;
	{
		KernelAddrLimitGuard wide;
		if (long ret = sys_sysinfo(&s))
			return ret;
	}
	compat_sysinfo c;
	compat_rules::sysinfo_to_compat(s, PAGE_SIZE, &c);
	return put_record(c, info);
}

// ------------------------------------------------------- old signal masks

long compat_sys_sigpending(compat_ulong_t __user *set)
{
	return do_sigpending(set, sizeof(*set));
}

long compat_sys_sigprocmask(int how, compat_ulong_t __user *nset, compat_ulong_t __user *oset)
{
	const sigset_t old_set = current->blocked;
	if (nset) {
		compat_ulong_t new_word;
		if (get_user(new_word, nset))
			return -EFAULT;
		unsigned long mask = new_word & ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
		sigset_t new_blocked = current->blocked;
		switch (how) {
		case SIG_BLOCK:
			sigaddsetmask(&new_blocked, mask);
			break;
		case SIG_UNBLOCK:
			sigdelsetmask(&new_blocked, mask);
			break;
		case SIG_SETMASK:
			// Only the first 32 signals: the real-time ones stay.
			new_blocked.sig[0] = (new_blocked.sig[0] & ~0xffffffffUL) | mask;
			break;
		default:
			return -EINVAL;
		}
		set_current_blocked(&new_blocked);
	}
	if (oset) {
		const compat_ulong_t old_word = static_cast<compat_ulong_t>(old_set.sig[0]);
		if (put_user(old_word, oset))
			return -EFAULT;
	}
	return 0;
}

// ------------------------------------------------------------ scheduling

// The native mask this system passes: 64 bytes, 512 processors.
static constexpr unsigned int native_affinity_bytes = 64;

long compat_sys_sched_setaffinity(compat_pid_t pid, unsigned int len, compat_ulong_t __user *user_mask_ptr)
{
	unsigned long mask[native_affinity_bytes / sizeof(unsigned long)] = {};
	if (len > native_affinity_bytes)
		len = native_affinity_bytes;
	if (compat_get_bitmap(mask, user_mask_ptr, len * 8UL))
		return -EFAULT;
	KernelAddrLimitGuard wide;
	return sys_sched_setaffinity(pid, native_affinity_bytes, mask);
}

long compat_sys_sched_getaffinity(compat_pid_t pid, unsigned int len, compat_ulong_t __user *user_mask_ptr)
{
	if (len * 8UL < static_cast<unsigned long>(nr_cpu_ids) || (len & 3))
		return -EINVAL;
	unsigned long mask[native_affinity_bytes / sizeof(unsigned long)] = {};
	const long ret = call_on_kernel_record([&] { return sys_sched_getaffinity(pid, native_affinity_bytes, mask); });
	if (ret < 0)
		return ret;
	const unsigned int size = len < native_affinity_bytes ? len : native_affinity_bytes;
	if (compat_put_bitmap(user_mask_ptr, mask, size * 8UL))
		return -EFAULT;
	return size;
}

// ------------------------------------------------------ memory placement

namespace {

// Bits of a 32-bit caller's node mask that the native calls can take:
// maxnode - 1, computed in 32 bits, at most one per node.
compat_ulong_t compat_node_bits(compat_ulong_t maxnode)
{
	const compat_ulong_t bits = maxnode - 1;
	return bits < MAX_NUMNODES ? bits : MAX_NUMNODES;
}

// Bytes of native words that hold nr_bits.
unsigned long native_mask_bytes(unsigned long nr_bits)
{
	return (nr_bits + BITS_PER_LONG - 1) / BITS_PER_LONG * sizeof(unsigned long);
}

// A 32-bit node mask widened into native words at scratch (NULL: no
// room), for a native call with nr_bits + 1 as its maxnode.
long widen_node_mask(unsigned long __user *scratch, const compat_ulong_t __user *nmask, unsigned long nr_bits)
{
	unsigned long bm[MAX_NUMNODES / BITS_PER_LONG] = {};
	if (compat_get_bitmap(bm, nmask, nr_bits))
		return -EFAULT;
	if (!scratch || copy_to_user(scratch, bm, native_mask_bytes(nr_bits)))
		return -EFAULT;
	return 0;
}

// The native copy of a 32-bit caller's node mask, in the task's scratch
// space (*native NULL for no mask); -EFAULT when it cannot be read or
// placed.
long native_node_mask(const compat_ulong_t __user *nmask, unsigned long nr_bits, unsigned long __user **native)
{
	*native = nullptr;
	if (!nmask)
		return 0;
	*native = static_cast<unsigned long __user *>(compat_alloc_user_space(native_mask_bytes(nr_bits)));
	return widen_node_mask(*native, nmask, nr_bits);
}

} // namespace

long compat_sys_get_mempolicy(int __user *policy, compat_ulong_t __user *nmask, compat_ulong_t maxnode,
			      compat_ulong_t addr, compat_ulong_t flags)
{
	const unsigned long nr_bits = compat_node_bits(maxnode);
	const unsigned long alloc_size = native_mask_bytes(nr_bits);
	unsigned long __user *nm = nullptr;
	if (nmask)
		nm = static_cast<unsigned long __user *>(compat_alloc_user_space(alloc_size));
	long err = sys_get_mempolicy(policy, nm, nr_bits + 1, addr, flags);
	if (err || !nmask)
		return err;
	unsigned long bm[MAX_NUMNODES / BITS_PER_LONG] = {};
	// The caller's whole array is cleared, then the bits it can take
	// are written as 32-bit words.
	const compat_ulong_t clear_bytes = (maxnode - 1 + 7) / 8;
	if (!nm || copy_from_user(bm, nm, alloc_size) || clear_user(nmask, clear_bytes) ||
	    compat_put_bitmap(nmask, bm, nr_bits))
		return -EFAULT;
	return 0;
}

long compat_sys_set_mempolicy(int mode, compat_ulong_t __user *nmask, compat_ulong_t maxnode)
{
	const unsigned long nr_bits = compat_node_bits(maxnode);
	unsigned long __user *nm;
	if (native_node_mask(nmask, nr_bits, &nm))
		return -EFAULT;
	return sys_set_mempolicy(mode, nm, nr_bits + 1);
}

long compat_SyS_mbind(compat_ulong_t start, compat_ulong_t len, compat_ulong_t mode, compat_ulong_t __user *nmask,
		      compat_ulong_t maxnode, compat_ulong_t flags)
{
	const unsigned long nr_bits = compat_node_bits(maxnode);
	unsigned long __user *nm;
	if (native_node_mask(nmask, nr_bits, &nm))
		return -EFAULT;
	return sys_mbind(start, len, mode, nm, nr_bits + 1, flags);
}

long compat_sys_migrate_pages(compat_pid_t pid, compat_ulong_t maxnode, const compat_ulong_t __user *old_nodes,
			      const compat_ulong_t __user *new_nodes)
{
	const unsigned long nr_bits = compat_node_bits(maxnode);
	const unsigned long alloc_size = native_mask_bytes(nr_bits);
	unsigned long __user *old = nullptr, *nw = nullptr;
	if (old_nodes || new_nodes) {
		auto *space = static_cast<unsigned long __user *>(compat_alloc_user_space(2 * alloc_size));
		if (!space)
			return -EFAULT;
		if (old_nodes) {
			old = space;
			if (widen_node_mask(old, old_nodes, nr_bits))
				return -EFAULT;
		}
		if (new_nodes) {
			nw = space + alloc_size / sizeof(unsigned long);
			if (widen_node_mask(nw, new_nodes, nr_bits))
				return -EFAULT;
		}
	}
	return sys_migrate_pages(pid, nr_bits + 1, old, nw);
}

long compat_sys_move_pages(pid_t pid, compat_ulong_t nr_pages, compat_uptr_t __user *pages32, const int __user *nodes,
			   int __user *status, int flags)
{
	// The addresses widened into scratch space below the caller's stack.
	auto *pages = static_cast<void __user *__user *>(compat_alloc_user_space(nr_pages * sizeof(void *)));
	for (compat_ulong_t i = 0; i < nr_pages; i++) {
		compat_uptr_t p;
		if (!pages || get_user(p, pages32 + i) || put_user(compat_ptr(p), pages + i))
			return -EFAULT;
	}
	return sys_move_pages(pid, nr_pages, const_cast<const void __user *__user *>(pages), nodes, status, flags);
}

long compat_sys_sched_rr_get_interval(compat_pid_t pid, struct compat_timespec __user *interval)
{
	struct timespec t;
	const long ret = call_on_kernel_record([&] { return sys_sched_rr_get_interval(pid, &t); });
	if (!ret && compat_put_timespec(&t, interval))
		return -EFAULT;
	return ret;
}

} // extern "C"
