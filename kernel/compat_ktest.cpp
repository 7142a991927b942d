// The compatibility calls of 32-bit programs on the running kernel: the
// scratch space below the user stack, zero extension of 32-bit pointers,
// and the calls whose answers differ from the native ones. The records
// live in kernel memory, passed with the address limit widened as a
// caller's user memory would be.
#include <asm/syscall.h>
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/posix-timers.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/uaccess.h>
#include <uapi/varno/resource.h>

namespace {

// Sets the saved stack pointer and call number the scratch space is
// computed from, and puts them back afterwards.
class SavedEntry {
public:
	SavedEntry(unsigned long sp, unsigned long nr) : regs_(current_pt_regs()), sp_(regs_->sp), nr_(regs_->orig_ax)
	{
		regs_->sp = sp;
		regs_->orig_ax = nr;
	}
	~SavedEntry()
	{
		regs_->sp = sp_;
		regs_->orig_ax = nr_;
	}
	SavedEntry(const SavedEntry &) = delete;
	SavedEntry &operator=(const SavedEntry &) = delete;

private:
	struct pt_regs *regs_;
	unsigned long sp_, nr_;
};

} // namespace

KTEST(compat, scratch_space_below_the_user_stack)
{
	const struct {
		unsigned long sp;
		bool x32;
		unsigned long len;
		unsigned long expect; // 0: none
	} rows[] = {
		{0x10000, false, 100, (0x10000 - 100) & ~15UL},
		{0x10000, false, 16, 0x10000 - 16},
		{0x10000, true, 16, 0x10000 - 128 - 16},     // below the x32 red zone
		{0x100010000UL, false, 16, 0x10000 - 16},    // only the low 32 bits count
		{0xffffffffUL, false, 1, 0xfffffff0UL},      // the top of a 32-bit stack
		{0x40, false, 0x80, 0},                      // more than lies below
		{0x10000, false, 0x80000000UL, 0},           // too long to ask for
	};
	for (const auto &r : rows) {
		SavedEntry entry(r.sp, r.x32 ? __X32_SYSCALL_BIT | 1 : 1);
		KT_EXPECT_EQ(reinterpret_cast<unsigned long>(compat_alloc_user_space(r.len)), r.expect);
	}
}

KTEST(compat, pointers_are_zero_extended)
{
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(compat_ptr(0xffffffffu)), 0xffffffffUL);
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(compat_ptr(0x80000000u)), 0x80000000UL);
	KT_EXPECT_EQ(ptr_to_compat(reinterpret_cast<void *>(0x1234567890UL)), 0x34567890u);
}

KTEST(compat, bitmap_of_33_bits_takes_two_words)
{
	KernelAddrLimitGuard wide;
	compat_ulong_t words[3] = {0x80000001u, 0x1u, 0xdeadbeefu};
	unsigned long mask[2] = {~0UL, ~0UL};
	KT_ASSERT_EQ(compat_get_bitmap(mask, words, 33), 0L);
	KT_EXPECT_EQ(mask[0], 0x180000001UL);
	KT_EXPECT_EQ(mask[1], ~0UL); // the third word was not read
	compat_ulong_t out[3] = {0, 0, 7};
	KT_ASSERT_EQ(compat_put_bitmap(out, mask, 33), 0L);
	KT_EXPECT_EQ(out[0], 0x80000001u);
	KT_EXPECT_EQ(out[1], 0x1u);
	KT_EXPECT_EQ(out[2], 7u);
}

KTEST(compat, sched_getaffinity_lengths)
{
	KernelAddrLimitGuard wide;
	compat_ulong_t mask[32] = {};
	KT_EXPECT_EQ(compat_sys_sched_getaffinity(0, 3, mask), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(compat_sys_sched_getaffinity(0, 6, mask), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(compat_sys_sched_getaffinity(0, 128, mask), 64L);
	// The running processor is in the mask.
	const int cpu = raw_smp_processor_id();
	KT_EXPECT(mask[cpu / 32] & (1u << (cpu % 32)));
}

KTEST(compat, limits_report_and_take_infinity)
{
	KernelAddrLimitGuard wide;
	const struct rlimit saved = current->signal->rlim[RLIMIT_CORE];
	current->signal->rlim[RLIMIT_CORE] = {RLIM_INFINITY, RLIM_INFINITY};
	compat_rlimit r = {};
	KT_EXPECT_EQ(compat_sys_getrlimit(RLIMIT_CORE, &r), 0L);
	KT_EXPECT_EQ(r.rlim_cur, 0xffffffffu);
	KT_EXPECT_EQ(compat_sys_old_getrlimit(RLIMIT_CORE, &r), 0L);
	KT_EXPECT_EQ(r.rlim_cur, 0x7fffffffu);
	r = {4096, 0xffffffffu};
	KT_EXPECT_EQ(compat_sys_setrlimit(RLIMIT_CORE, &r), 0L);
	KT_EXPECT_EQ(current->signal->rlim[RLIMIT_CORE].rlim_cur, 4096UL);
	KT_EXPECT_EQ(current->signal->rlim[RLIMIT_CORE].rlim_max, RLIM_INFINITY);
	KT_EXPECT_EQ(compat_sys_getrlimit(RLIMIT_CORE, reinterpret_cast<compat_rlimit *>(0x1000UL)),
		     -static_cast<long>(EFAULT));
	current->signal->rlim[RLIMIT_CORE] = saved;
}

KTEST(compat, sigprocmask_setmask_keeps_realtime_signals)
{
	KernelAddrLimitGuard wide;
	const sigset_t saved = current->blocked;
	sigset_t start;
	// Signals 33 and up are beyond the 32-bit mask.
	siginitset(&start, sigmask(SIGUSR1) | sigmask(33) | sigmask(SIGRTMIN + 5));
	set_current_blocked(&start);

	compat_ulong_t none = 0, old = 0;
	KT_EXPECT_EQ(compat_sys_sigprocmask(SIG_SETMASK, &none, &old), 0L);
	KT_EXPECT_EQ(old, static_cast<compat_ulong_t>(sigmask(SIGUSR1)));
	KT_EXPECT(!sigismember(&current->blocked, SIGUSR1));
	KT_EXPECT(sigismember(&current->blocked, 33));
	KT_EXPECT(sigismember(&current->blocked, SIGRTMIN + 5));

	// SIGKILL and SIGSTOP are never blocked; an unknown how is refused.
	compat_ulong_t kill_stop = static_cast<compat_ulong_t>(sigmask(SIGKILL) | sigmask(SIGSTOP) | sigmask(SIGUSR2));
	KT_EXPECT_EQ(compat_sys_sigprocmask(SIG_BLOCK, &kill_stop, nullptr), 0L);
	KT_EXPECT(sigismember(&current->blocked, SIGUSR2));
	KT_EXPECT(!sigismember(&current->blocked, SIGKILL));
	KT_EXPECT(!sigismember(&current->blocked, SIGSTOP));
	KT_EXPECT_EQ(compat_sys_sigprocmask(3, &none, nullptr), -static_cast<long>(EINVAL));

	set_current_blocked(const_cast<sigset_t *>(&saved));
}

KTEST(compat, setitimer_without_a_value_disarms)
{
	KernelAddrLimitGuard wide;
	compat_itimerval arm = {{0, 0}, {100, 0}};
	KT_ASSERT_EQ(compat_sys_setitimer(ITIMER_REAL, &arm, nullptr), 0L);
	compat_itimerval old = {};
	KT_EXPECT_EQ(compat_sys_setitimer(ITIMER_REAL, nullptr, &old), 0L);
	KT_EXPECT(old.it_value.tv_sec > 0);
	compat_itimerval now = {{1, 1}, {1, 1}};
	KT_EXPECT_EQ(compat_sys_getitimer(ITIMER_REAL, &now), 0L);
	KT_EXPECT_EQ(now.it_value.tv_sec, 0);
	KT_EXPECT_EQ(now.it_value.tv_usec, 0);
}

KTEST(compat, time_calls_agree_with_the_native_clock)
{
	KernelAddrLimitGuard wide;
	// The seconds of the last tick, then the clock read to the
	// nanosecond: never ahead of it.
	compat_time_t t = 0;
	const long seconds = compat_sys_time(&t);
	KT_EXPECT_EQ(seconds, static_cast<long>(t));
	compat_timespec ts = {};
	KT_ASSERT_EQ(compat_sys_clock_gettime(CLOCK_REALTIME, &ts), 0L);
	KT_EXPECT(t <= ts.tv_sec && ts.tv_sec - t < 5);
	KT_EXPECT_EQ(compat_sys_clock_gettime(-100, &ts), -static_cast<long>(EINVAL));
	// A negative second count is refused before any sleep.
	compat_timespec bad = {-1, 0};
	KT_EXPECT_EQ(compat_sys_nanosleep(&bad, nullptr), -static_cast<long>(EINVAL));
	compat_timespec zero = {0, 0};
	KT_EXPECT_EQ(compat_sys_nanosleep(&zero, nullptr), 0L);
}

KTEST(compat, stime_without_the_time_capability_is_refused)
{
	KernelAddrLimitGuard wide;
	struct cred *unprivileged = prepare_creds();
	KT_ASSERT(unprivileged);
	cap_lower(unprivileged->cap_effective, CAP_SYS_TIME);
	const struct cred *saved = override_creds(unprivileged);
	compat_time_t now = 0;
	compat_sys_time(&now);
	const long result = compat_sys_stime(&now);
	revert_creds(saved);
	put_cred(unprivileged);
	KT_EXPECT_EQ(result, -static_cast<long>(EPERM));
}

// As the native call: a time the clock refuses changes nothing, and the
// call answers 0 all the same.
KTEST(compat, stime_before_the_epoch_leaves_the_clock)
{
	KernelAddrLimitGuard wide;
	compat_time_t before = 0;
	compat_sys_time(&before);
	compat_time_t early = -1;
	KT_EXPECT_EQ(compat_sys_stime(&early), static_cast<long>(-EINVAL));
	compat_time_t after = 0;
	compat_sys_time(&after);
	KT_EXPECT(after >= before && after - before < 5);
}

KTEST(compat, ipc_multiplexer_refusals)
{
	KernelAddrLimitGuard wide;
	const struct {
		u32 call;
		int first, second;
		u32 third, ptr;
		long result;
	} rows[] = {
		{99, 0, 0, 0, 0, -ENOSYS},            // no such call
		{3, 0, 0, 0, 0, -EINVAL},             // SEMCTL without its argument
		{11, -1, 0, 0, 0, -EINVAL},           // MSGSND to a negative id
		{11, 0, -1, 0, 0, -EINVAL},           // MSGSND of a negative size
		{12, 0, 10, 0, 0, -EINVAL},           // MSGRCV, version 0, no kludge
		{(1u << 16) | 21, 0, 0, 0, 0, -EINVAL}, // SHMAT, version 1
		{14, 0, 99, 0, 0, -EINVAL},           // MSGCTL, unknown command
		{24, 0, 99 | 0x100, 0, 0, -EINVAL},   // SHMCTL, unknown command
	};
	for (const auto &r : rows)
		KT_EXPECT_EQ(compat_sys_ipc(r.call, r.first, r.second, r.third, r.ptr, 0), r.result);
}
