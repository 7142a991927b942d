// The tag allocator's sleeping wait ends for a signal its sleep state
// lets in, and only for such a signal.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/percpu_ida.h>
#include <varno/sched.h>

#include "../kernel/sched/sync_ktest.h"

using sync_ktest::PendingSignal;

KTEST(percpu_ida, interruptible_wait_ends_for_a_pending_signal)
{
	struct percpu_ida pool;
	KT_ASSERT_EQ(__percpu_ida_init(&pool, 1, 1, 1), 0);
	int tag = percpu_ida_alloc(&pool, TASK_RUNNING);
	KT_EXPECT_EQ(tag, 0);
	KT_EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);
	{
		// Every tag is taken: a waiter that may be interrupted returns
		// at once with the signal pending, an ordinary one would sleep.
		PendingSignal sig(SIGUSR1);
		KT_EXPECT_EQ(percpu_ida_alloc(&pool, TASK_INTERRUPTIBLE), -ERESTARTSYS);
		KT_EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);
	}
	{
		// A killable wait ends only for a fatal signal.
		PendingSignal kill(SIGKILL);
		KT_EXPECT_EQ(percpu_ida_alloc(&pool, TASK_KILLABLE), -ERESTARTSYS);
	}
	percpu_ida_free(&pool, static_cast<unsigned>(tag));
	// Back to normal: the freed tag is handed out again.
	KT_EXPECT_EQ(percpu_ida_alloc(&pool, TASK_INTERRUPTIBLE), 0);
	percpu_ida_destroy(&pool);
}
