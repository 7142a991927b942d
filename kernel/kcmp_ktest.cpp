// kcmp between the current task and itself or its children.
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/sched.h>

#include "exit.h"

namespace {

constexpr int KCMP_FILE = 0, KCMP_VM = 1, KCMP_SIGHAND = 4;

int wait_then_exit(void *arg)
{
	wait_for_completion(static_cast<struct completion *>(arg));
	do_exit(0);
}

} // namespace

// The same object compares equal, different ones give a consistent
// order, and bad types, descriptors and PIDs their errors.
KTEST(kcmp, orders_objects_and_refuses_bad_arguments)
{
	pid_t self = task_pid_vnr(current);
	KT_EXPECT_EQ(sys_kcmp(self, self, KCMP_VM, 0, 0), 0);
	KT_EXPECT_EQ(sys_kcmp(self, self, KCMP_SIGHAND, 0, 0), 0);
	KT_EXPECT_EQ(sys_kcmp(self, self, 7, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_kcmp(self, self, -1, 0, 0), -EINVAL);
	// A descriptor that is not open names no file, on either side.
	KT_EXPECT_EQ(sys_kcmp(self, self, KCMP_FILE, 1, 1000), -EBADF);
	KT_EXPECT_EQ(sys_kcmp(self, self, KCMP_FILE, 1000, 1), -EBADF);
	KT_EXPECT_EQ(sys_kcmp(self, self, KCMP_FILE, 1, ~0UL), -EBADF);
	KT_EXPECT_EQ(sys_kcmp(self, 0x7fffffff, KCMP_VM, 0, 0), -ESRCH);

	struct completion go;
	init_completion(&go);
	// A child with its own handler table (no CLONE_SIGHAND).
	long child = kernel_thread(wait_then_exit, &go, 17);
	KT_ASSERT(child > 0);
	long ab = sys_kcmp(self, static_cast<pid_t>(child), KCMP_SIGHAND, 0, 0);
	long ba = sys_kcmp(static_cast<pid_t>(child), self, KCMP_SIGHAND, 0, 0);
	KT_EXPECT(ab == 1 || ab == 2);
	KT_EXPECT_EQ(ab + ba, 3L);
	KT_EXPECT_EQ(sys_kcmp(self, static_cast<pid_t>(child), KCMP_SIGHAND, 0, 0), ab);
	complete(&go);
	int status;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(child), &status, 0, nullptr), child);
}
