// Creation, exit and waiting driven from user mode: what fork returns on
// each side, the status words and waitid records of exits and kills,
// vfork's wait, and the errors of bad flag words and PIDs.
#include <asm/page.h>
#include <asm/user_runner.h>
#include <uapi/varno/signal.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" const char blob_fork_wait[], blob_fork_wait_end[];
extern "C" const char blob_bad_input[], blob_bad_input_end[];
extern "C" const char blob_fork_bench[], blob_fork_bench_end[];

namespace {

int status_at(const unsigned long *data, int offset)
{
	return static_cast<int>(data[offset / 8] & 0xffffffff);
}

} // namespace

// The child sees 0 from fork and its parent's PID from getppid; the parent
// sees the child's PID, and wait4 and waitid report exits and kills.
KTEST(fork_user, fork_returns_and_wait_status_words)
{
	static unsigned long data[PAGE_SIZE / sizeof(unsigned long)];
	memset(data, 0, sizeof(data));
	KT_ASSERT_EQ(run_blob_for_exit_code(blob_fork_wait, blob_fork_wait_end, 0, data), 0);

	long parent = static_cast<long>(data[0]);
	long child = static_cast<long>(data[1]);
	KT_EXPECT(parent > 0);
	KT_EXPECT(child > 0 && child != parent);
	KT_EXPECT_EQ(static_cast<long>(data[2]), child);
	// exit(42) from a child that saw 0 and its parent's PID.
	KT_EXPECT_EQ(status_at(data, 24), 42 << 8);

	// Killed by SIGKILL.
	KT_EXPECT(static_cast<long>(data[4]) > 0);
	KT_EXPECT_EQ(static_cast<long>(data[5]), static_cast<long>(data[4]));
	KT_EXPECT_EQ(status_at(data, 48), SIGKILL);

	// vfork: the child wrote its PID into the shared memory before the
	// parent went on; exit(5).
	long vchild = static_cast<long>(data[7]);
	KT_EXPECT(vchild > 0);
	KT_EXPECT_EQ(static_cast<long>(data[8]), vchild);
	KT_EXPECT_EQ(static_cast<long>(data[9]), vchild);
	KT_EXPECT_EQ(status_at(data, 80), 5 << 8);

	// waitid of exit(3): CLD_EXITED with status 3.
	KT_EXPECT_EQ(static_cast<long>(data[11]), 0);
	const auto *info = reinterpret_cast<const siginfo_t *>(reinterpret_cast<const char *>(data) + 0x200);
	KT_EXPECT_EQ(info->si_signo, SIGCHLD);
	KT_EXPECT_EQ(info->si_errno, 0);
	KT_EXPECT_EQ(info->si_code, CLD_EXITED);
	KT_EXPECT_EQ(info->si_status, 3);
	KT_EXPECT_EQ(static_cast<long>(info->si_pid), static_cast<long>(data[12]));

	// No children left.
	KT_EXPECT_EQ(static_cast<long>(data[13]), -ECHILD);
}

// Refused flag words and PIDs give the calls' errors; set_tid_address
// takes any pointer.
KTEST(fork_user, bad_flags_and_pids_are_refused)
{
	static unsigned long data[PAGE_SIZE / sizeof(unsigned long)];
	memset(data, 0, sizeof(data));
	KT_ASSERT_EQ(run_blob_for_exit_code(blob_bad_input, blob_bad_input_end, 0, data), 0);
	KT_EXPECT_EQ(static_cast<long>(data[0]), -EINVAL);
	KT_EXPECT_EQ(static_cast<long>(data[1]), -EINVAL);
	KT_EXPECT_EQ(static_cast<long>(data[2]), -EINVAL);
	KT_EXPECT_EQ(static_cast<long>(data[3]), -EINVAL);
	KT_EXPECT_EQ(static_cast<long>(data[4]), -EINVAL);
	KT_EXPECT_EQ(static_cast<long>(data[5]), -EINVAL);
	KT_EXPECT_EQ(static_cast<long>(data[6]), -ECHILD);
	KT_EXPECT_EQ(static_cast<long>(data[7]), -EFAULT);
	KT_EXPECT_EQ(static_cast<long>(data[8]), static_cast<long>(data[9]));
}

// Guest instructions per fork + exit + wait from user mode (under
// -icount, where the time-stamp counter counts instructions).
KTEST(fork_bench, fork_exit_wait)
{
	constexpr unsigned long rounds = 200;
	static unsigned long data[PAGE_SIZE / sizeof(unsigned long)];
	memset(data, 0, sizeof(data));
	KT_ASSERT_EQ(run_blob_for_exit_code(blob_fork_bench, blob_fork_bench_end, rounds, data), 0);
	printk(KERN_INFO "bench: fork+exit+wait from user mode: %lu instructions\n", data[0] / rounds);
	KT_EXPECT(data[0] > 0);
}
