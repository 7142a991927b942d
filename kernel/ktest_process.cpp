// Runs an in-kernel test body in a process of its own: a kernel thread with
// its own copy of the signal actions and limits, so that the test runner's
// own state is never touched; the thread is reaped before the test goes on.
#include <uapi/varno/wait.h>
#include <varno/completion.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/uaccess.h>

#include "exit.h"

namespace {

struct KtestProcessBody {
	void (*fn)(struct ktest *kt, void *arg);
	struct ktest *kt;
	void *arg;
	bool kernel_addresses;
	struct completion done;
};

int ktest_process_body(void *p)
{
	auto *b = static_cast<KtestProcessBody *>(p);
	if (b->kernel_addresses) {
		KernelAddrLimitGuard ds;
		b->fn(b->kt, b->arg);
	} else {
		b->fn(b->kt, b->arg);
	}
	complete(&b->done);
	// A kernel thread ends by exiting: it has no user program to return to.
	do_exit(0);
}

} // namespace

extern "C" void ktest_run_in_process(struct ktest *kt, void (*fn)(struct ktest *, void *), void *arg,
				     bool kernel_addresses)
{
	KtestProcessBody b{fn, kt, arg, kernel_addresses, {}};
	init_completion(&b.done);
	long pid = kernel_thread(ktest_process_body, &b, 0);
	if (pid <= 0) {
		ktest_fail(kt, __FILE__, __LINE__, "kernel_thread");
		return;
	}
	wait_for_completion(&b.done);
	int status;
	kernel_wait4(static_cast<pid_t>(pid), &status, __WALL, nullptr);
}
