// The cost of a poll over 64 pipes of which one is readable, asked for by
// name (ktest=poll_bench.one_ready_of_64_pipes) and printed, never judged:
// under QEMU's -icount the time-stamp counter advances one tick per guest
// instruction, so a delta counts instructions.
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>

namespace {
constexpr int watched = 64;
constexpr unsigned long rounds = 2000;
} // namespace

KTEST_MANUAL(poll_bench, one_ready_of_64_pipes)
{
	KernelAddrLimitGuard kds;
	static int pipes[watched][2];
	static struct pollfd fds[watched];
	int made = 0;
	for (; made < watched; made++) {
		if (sys_pipe2(pipes[made], 0) < 0)
			break;
		fds[made] = {pipes[made][0], POLLIN, 0};
	}
	KT_ASSERT_EQ(made, watched);
	// Only the last pipe holds a byte.
	KT_ASSERT_EQ(sys_write(static_cast<unsigned int>(pipes[watched - 1][1]), "x", 1), 1);

	KT_ASSERT_EQ(sys_poll(fds, watched, 0), 1);
	const unsigned long long cost = ktest_bench_cost([&] { sys_poll(fds, watched, 0); }, rounds);
	KT_EXPECT_EQ(sys_poll(fds, watched, 0), 1);
	KT_EXPECT(fds[watched - 1].revents & POLLIN);
	printk("bench: poll of %d pipes with 1 ready: %llu instructions per call\n", watched, cost);

	for (int i = 0; i < made; i++) {
		sys_close(static_cast<unsigned int>(pipes[i][0]));
		sys_close(static_cast<unsigned int>(pipes[i][1]));
	}
	task_work_run();
	flush_delayed_fput();
}
