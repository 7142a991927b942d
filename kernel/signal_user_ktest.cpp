// The signal calls from real user mode: the errors of kill, tkill and
// tgkill, of rt_sigaction and rt_sigprocmask, queued information that
// reaches rt_sigtimedwait byte for byte, and the alternate stack's limits.
#include <asm/page.h>
#include <asm/user_runner.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/signal.h>
#include <varno/slab.h>

extern "C" const char blob_sigcalls[], blob_sigcalls_end[];

KTEST(signal_user, call_errors_queued_information_and_altstack)
{
	auto *data = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	struct user_run run = user_run_blob(blob_sigcalls, blob_sigcalls_end, data);
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(user_run_word<long>(data, 240), 1L); // reached the end

	static constexpr struct {
		unsigned int offset;
		long value;
	} cases[] = {
		{0, -EINVAL},   // kill with signal 65
		{8, -ESRCH},    // kill of a pid nobody has
		{16, -ESRCH},   // tgkill: the thread is not in that group
		{24, -EINVAL},  // tgkill with tgid 0
		{32, -EINVAL},  // tkill with tid -1
		{40, 0},        // tgkill of oneself with signal 0
		{48, -EINVAL},  // an action for SIGKILL
		{56, 0},        // asking for SIGKILL's action
		{64, -EINVAL},  // set size 4
		{72, -EFAULT},  // action at a kernel address
		{80, 0},        // SIG_BLOCK {SIGKILL, SIGUSR1}
		{88, 0},
		{96, 0x200},    // only SIGUSR1 is blocked
		{104, -EINVAL}, // unknown how
		{112, -EFAULT}, // unmapped set
		{120, -EPERM},  // kernel-looking code to another process
		{128, 0},       // user code to oneself
		{136, 0},
		{144, 0x200},   // SIGUSR1 pending and blocked
		{152, SIGUSR1}, // taken by rt_sigtimedwait
		{160, -1},      // its code and value as sent
		{168, 0x5a5a},
		{176, -EAGAIN}, // nothing left, zero timeout
		{184, -ENOMEM}, // alternate stack below MINSIGSTKSZ
		{192, 0},
		{200, -EINVAL}, // flags 4
		{208, 0},
		{216, static_cast<long>(USER_RUN_DATA + 0x400)},
		{224, 0},       // not on it
		{232, MINSIGSTKSZ},
		{248, -ESRCH},  // kill(INT_MIN): no such process group
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(user_run_word<long>(data, c.offset), c.value);
	kfree(data);
}
