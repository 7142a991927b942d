// Futexes from real user mode: the refusals of bad words, commands and
// times, wake-op and compare-requeue on a single thread, robust-list
// registration, wait, wake and requeue between two threads, and a robust
// lock left by a thread that exits.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/user_runner.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/futex.h>
#include <varno/ktest.h>
#include <varno/slab.h>

extern "C" const char blob_futex[], blob_futex_end[];

namespace {

// In the user task: private futexes are keyed by its address space, which
// the threads it makes share.
long give_task_an_address_space(struct user_run *)
{
	return user_run_take_address_space();
}

} // namespace

KTEST(futex_user, refusals_wake_op_requeue_and_two_threads)
{
	auto *data = static_cast<char *>(kzalloc(2 * PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	struct user_run run = {};
	run.code = blob_futex;
	run.code_len = static_cast<unsigned long>(blob_futex_end - blob_futex);
	run.data_pages = 2;
	run.data_out = data;
	run.before_user = give_task_an_address_space;
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.before_user_result, 0L);
	KT_EXPECT_EQ(user_run_word<long>(data, 240), 1L); // reached the end

	static constexpr struct {
		unsigned int offset;
		long value;
	} single[] = {
		{0, -EAGAIN},     // the word differs
		{8, -ETIMEDOUT},  // zero timeout
		{16, -EINVAL},    // misaligned
		{24, -ENOSYS},    // FUTEX_WAIT with the real-time clock
		{32, -ENOSYS},    // command 2
		{40, -ENOSYS},    // command 13
		{48, 0},          // nobody to wake
		{56, 0},          // wake-op, nobody waiting
		{64, 8},          // 5 + 3
		{72, -ENOSYS},    // comparison 6 ...
		{80, 9},          // ... after the operation was applied
		{88, -EAGAIN},    // compare-requeue mismatch
		{96, -EINVAL},    // robust list of 16 bytes
		{104, 0},         // of 24
		{112, 0},         // get_robust_list
		{128, 24},
		{136, -EFAULT},   // kernel address
		{144, -EINVAL},   // nanoseconds out of range
	};
	for (const auto &c : single)
		KT_EXPECT_EQ(user_run_word<long>(data, c.offset), c.value);
	KT_EXPECT_EQ(static_cast<unsigned long>(user_run_word<long>(data, 120)), USER_RUN_DATA + 0x860);

	// Two threads: a wait woken by a wake, and one requeued and then
	// woken at its new word.
	KT_EXPECT(user_run_word<long>(data, 152) > 0);
	KT_EXPECT_EQ(user_run_word<long>(data, 168), 1L);
	KT_EXPECT_EQ(user_run_word<long>(data, 160), 0L);
	KT_EXPECT_EQ(user_run_word<long>(data, 184), 1L);
	KT_EXPECT_EQ(user_run_word<long>(data, 192), 0L);
	KT_EXPECT_EQ(user_run_word<long>(data, 200), 1L);
	KT_EXPECT_EQ(user_run_word<long>(data, 208), 0L);
	// A thread that exits holding a robust lock leaves it marked as
	// abandoned, the waiters bit kept and no owner.
	KT_EXPECT_EQ(user_run_word<long>(data, 224), static_cast<long>(FUTEX_WAITERS | FUTEX_OWNER_DIED));
	kfree(data);
}
