// Address spaces across fork, driven from user mode: each side of a fork
// writes its own copy of private memory, and many forks leave no pages
// behind.
#include <asm/page.h>
#include <asm/user_runner.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mmzone.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>

extern "C" const char blob_fork_cow[], blob_fork_cow_end[];
extern "C" const char blob_fork_many[], blob_fork_many_end[];

namespace {

// The free count once every release already under way has finished: task
// structures and stacks of exited tasks go back after a grace period, some
// through a work item; on a slow machine neither is done when the last
// child has been waited for.
long free_pages_now()
{
	rcu_barrier();
	flush_scheduled_work();
	lru_add_drain();
	drain_all_pages();
	return static_cast<long>(global_page_state(NR_FREE_PAGES));
}

} // namespace

// Both sides write the same private page after the fork: each sees its own
// value, and the child still sees what the parent wrote before it.
KTEST(fork_mm_user, both_sides_write_their_own_copy)
{
	static unsigned long data[PAGE_SIZE / sizeof(unsigned long)];
	memset(data, 0, sizeof(data));
	KT_ASSERT_EQ(run_blob_for_exit_code(blob_fork_cow, blob_fork_cow_end, 0, data), 0);
	KT_EXPECT_EQ(data[0], 0x3333UL);
	KT_EXPECT_EQ(data[1], 0x2222UL);
	KT_EXPECT_EQ(data[2], 0x5555UL);
	KT_EXPECT(static_cast<long>(data[3]) > 0);
	KT_EXPECT_EQ(data[4] & 0xffffffff, 0UL);
}

// 1000 forks whose children copy a page and exit, each waited for: every
// page the children took comes back.
KTEST(fork_mm_user, thousand_forks_leave_no_pages_behind)
{
	static unsigned long data[PAGE_SIZE / sizeof(unsigned long)];
	// A first run fills the object caches that later runs reuse.
	memset(data, 0, sizeof(data));
	KT_ASSERT_EQ(run_blob_for_exit_code(blob_fork_many, blob_fork_many_end, 50, data), 0);
	KT_ASSERT_EQ(data[0], 50UL);

	constexpr unsigned long rounds = 1000;
	memset(data, 0, sizeof(data));
	long before = free_pages_now();
	KT_ASSERT_EQ(run_blob_for_exit_code(blob_fork_many, blob_fork_many_end, rounds, data), 0);
	long after = free_pages_now();
	KT_EXPECT_EQ(data[0], rounds);
	KT_EXPECT_EQ(data[1], 0UL);
	printk(KERN_INFO "fork_mm_user: free pages before %ld, after %ld\n", before, after);
	// Slab pages may stay with their caches; a page per fork may not.
	KT_EXPECT(before - after < 128);
}
