// The cost of an epoll_wait that finds one ready item among 1000, asked for
// by name (ktest=epoll_bench.wait_one_ready_of_1000) and printed, never
// judged: under QEMU's -icount the time-stamp counter advances one tick per
// guest instruction, so a delta counts instructions.
#include <varno/errno.h>
#include <varno/eventpoll.h>
#include <varno/file.h>
#include <varno/poll.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/printk.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>

namespace {
constexpr int watched = 1000;
constexpr unsigned long rounds = 2000;
} // namespace

KTEST_MANUAL(epoll_bench, wait_one_ready_of_1000)
{
	KernelAddrLimitGuard kds;
	static int fds[watched];
	const long ep = sys_epoll_create1(0);
	KT_ASSERT(ep >= 0);
	int made = 0;
	for (; made < watched; made++) {
		// Only the last one is readable (its counter starts at 1).
		const long fd = sys_eventfd2(made == watched - 1 ? 1 : 0, 0);
		if (fd < 0)
			break;
		fds[made] = static_cast<int>(fd);
		struct epoll_event ev = {POLLIN, static_cast<u64>(made)};
		KT_ASSERT_EQ(sys_epoll_ctl(static_cast<int>(ep), EPOLLOP_ADD, fds[made], &ev), 0);
	}
	KT_ASSERT_EQ(made, watched);

	struct epoll_event out[16];
	// Level-triggered: the ready item is reported by every call.
	KT_ASSERT_EQ(sys_epoll_wait(static_cast<int>(ep), out, 16, 0), 1);
	const unsigned long long cost =
		ktest_bench_cost([&] { sys_epoll_wait(static_cast<int>(ep), out, 16, 0); }, rounds);
	KT_EXPECT_EQ(sys_epoll_wait(static_cast<int>(ep), out, 16, 0), 1);
	KT_EXPECT_EQ(out[0].data, static_cast<u64>(watched - 1));
	printk("bench: epoll_wait with 1 of %d items ready: %llu instructions per call\n", watched, cost);

	for (int i = 0; i < made; i++)
		sys_close(static_cast<unsigned int>(fds[i]));
	sys_close(static_cast<unsigned int>(ep));
	task_work_run();
	flush_delayed_fput();
}
