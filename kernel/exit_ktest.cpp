// What a task's storage traffic leaves behind: the blocks a thread read and
// wrote stay with its group when it is released, and a reaped child's go
// to its parent's cumulative totals and to the usage its wait reports.
#include <uapi/varno/resource.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/signal.h>
#include <varno/completion.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>

#include "exit.h"

namespace {

// Storage traffic of a test task, in 512-byte blocks plus a remainder
// that must not count as a block.
constexpr u64 BLOCKS_READ = 7, BLOCKS_WRITTEN = 3, PARTIAL_BYTES = 100;

void add_storage_traffic(struct task_struct *t)
{
	t->ioac.read_bytes += BLOCKS_READ * 512 + PARTIAL_BYTES;
	t->ioac.write_bytes += BLOCKS_WRITTEN * 512;
}

int traffic_then_exit(void *)
{
	add_storage_traffic(current);
	do_exit(0);
}

struct ThreadTraffic {
	struct completion done;
};

int thread_traffic_then_exit(void *arg)
{
	add_storage_traffic(current);
	complete(&static_cast<ThreadTraffic *>(arg)->done);
	do_exit(0);
}

void usage(struct task_struct *p, int who, struct rusage *r)
{
	memset(r, 0, sizeof(*r));
	k_getrusage(p, who, r);
}

void thread_blocks_are_its_own(struct ktest *__kt, void *)
{
	struct rusage before, after;
	usage(current, RUSAGE_THREAD, &before);
	struct task_io_accounting saved = current->ioac;
	add_storage_traffic(current);
	usage(current, RUSAGE_THREAD, &after);
	struct rusage self;
	usage(current, RUSAGE_SELF, &self);
	current->ioac = saved;
	KT_EXPECT_EQ(after.ru_inblock - before.ru_inblock, static_cast<long>(BLOCKS_READ));
	KT_EXPECT_EQ(after.ru_oublock - before.ru_oublock, static_cast<long>(BLOCKS_WRITTEN));
	// The process total counts its live threads' traffic too.
	KT_EXPECT(self.ru_inblock >= static_cast<long>(BLOCKS_READ));
	KT_EXPECT(self.ru_oublock >= static_cast<long>(BLOCKS_WRITTEN));
}

void released_thread_leaves_blocks_to_its_group(struct ktest *__kt, void *)
{
	struct signal_struct *sig = current->signal;
	const unsigned long inblock = sig->inblock, oublock = sig->oublock;
	ThreadTraffic t;
	init_completion(&t.done);
	long tid = kernel_thread(thread_traffic_then_exit, &t, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM);
	KT_ASSERT(tid > 0);
	wait_for_completion(&t.done);
	// A thread other than the leader is released by its own exit.
	ktest_wait_until([sig] { return __atomic_load_n(&sig->nr_threads, __ATOMIC_ACQUIRE) == 1; });
	KT_EXPECT_EQ(sig->inblock - inblock, BLOCKS_READ);
	KT_EXPECT_EQ(sig->oublock - oublock, BLOCKS_WRITTEN);
	struct rusage self;
	usage(current, RUSAGE_SELF, &self);
	KT_EXPECT(self.ru_inblock >= static_cast<long>(BLOCKS_READ));
}

void reaped_child_blocks_go_to_the_parent(struct ktest *__kt, void *)
{
	struct rusage children_before, children_after, reported;
	usage(current, RUSAGE_CHILDREN, &children_before);
	const u64 read_bytes = current->signal->ioac.read_bytes;
	const u64 write_bytes = current->signal->ioac.write_bytes;

	long child = kernel_thread(traffic_then_exit, nullptr, SIGCHLD);
	KT_ASSERT(child > 0);
	int status = -1;
	memset(&reported, 0, sizeof(reported));
	KT_ASSERT_EQ(kernel_wait4(static_cast<pid_t>(child), &status, 0, &reported), child);
	KT_EXPECT_EQ(status, 0);
	// The wait reports the child's own usage.
	KT_EXPECT_EQ(reported.ru_inblock, static_cast<long>(BLOCKS_READ));
	KT_EXPECT_EQ(reported.ru_oublock, static_cast<long>(BLOCKS_WRITTEN));

	usage(current, RUSAGE_CHILDREN, &children_after);
	KT_EXPECT_EQ(children_after.ru_inblock - children_before.ru_inblock, static_cast<long>(BLOCKS_READ));
	KT_EXPECT_EQ(children_after.ru_oublock - children_before.ru_oublock,
		     static_cast<long>(BLOCKS_WRITTEN));
	// The byte counts of the I/O accounting follow the child too.
	KT_EXPECT_EQ(current->signal->ioac.read_bytes - read_bytes, BLOCKS_READ * 512 + PARTIAL_BYTES);
	KT_EXPECT_EQ(current->signal->ioac.write_bytes - write_bytes, BLOCKS_WRITTEN * 512);
}

} // namespace

KTEST(exit, thread_usage_counts_blocks_read_and_written)
{
	ktest_run_in_process(__kt, thread_blocks_are_its_own);
}

KTEST(exit, released_thread_leaves_its_blocks_to_the_group)
{
	ktest_run_in_process(__kt, released_thread_leaves_blocks_to_its_group);
}

KTEST(exit, reaped_child_adds_its_blocks_to_the_parent)
{
	ktest_run_in_process(__kt, reaped_child_blocks_go_to_the_parent);
}
