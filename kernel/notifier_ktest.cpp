// Notifier chains: call order by priority, the stop bit, counted calls,
// unregistering, and the four kinds of chain.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/rwsem.h>

namespace {

// Each block records its tag in the call log and returns its result.
struct logging_block {
	struct notifier_block nb;
	int tag;
	int result;
};

int call_log[8];
int call_len;

int log_call(struct notifier_block *nb, unsigned long, void *)
{
	auto *b = container_of(nb, struct logging_block, nb);
	if (call_len < 8)
		call_log[call_len++] = b->tag;
	return b->result;
}

void reset_log()
{
	call_len = 0;
	for (int &e : call_log)
		e = 0;
}

struct logging_block make_block(int tag, int priority, int result = NOTIFY_OK)
{
	return {{log_call, nullptr, priority}, tag, result};
}

} // namespace

KTEST(notifier, higher_priority_first_equal_in_registration_order)
{
	RAW_NOTIFIER_HEAD(chain);
	struct logging_block b[4] = {make_block(1, 0), make_block(2, 10), make_block(3, 0), make_block(4, 5)};
	for (auto &blk : b)
		KT_EXPECT_EQ(raw_notifier_chain_register(&chain, &blk.nb), 0);
	reset_log();
	KT_EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
	KT_ASSERT_EQ(call_len, 4);
	KT_EXPECT_EQ(call_log[0], 2);
	KT_EXPECT_EQ(call_log[1], 4);
	KT_EXPECT_EQ(call_log[2], 1);
	KT_EXPECT_EQ(call_log[3], 3);
}

KTEST(notifier, stop_bit_ends_the_walk_with_that_result)
{
	ATOMIC_NOTIFIER_HEAD(chain);
	struct logging_block b[3] = {make_block(1, 3), make_block(2, 2, NOTIFY_STOP_MASK | 0x0d),
				     make_block(3, 1)};
	for (auto &blk : b)
		atomic_notifier_chain_register(&chain, &blk.nb);
	reset_log();
	KT_EXPECT_EQ(atomic_notifier_call_chain(&chain, 0, nullptr), NOTIFY_STOP_MASK | 0x0d);
	KT_EXPECT_EQ(call_len, 2);
	for (auto &blk : b)
		KT_EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &blk.nb), 0);
}

KTEST(notifier, counted_call_stops_after_nr_to_call)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	struct logging_block b[5] = {make_block(1, 5), make_block(2, 4), make_block(3, 3), make_block(4, 2),
				     make_block(5, 1)};
	for (auto &blk : b)
		blocking_notifier_chain_register(&chain, &blk.nb);
	reset_log();
	int nr_calls = 0;
	KT_EXPECT_EQ(__blocking_notifier_call_chain(&chain, 0, nullptr, 2, &nr_calls), NOTIFY_OK);
	KT_EXPECT_EQ(nr_calls, 2);
	KT_EXPECT_EQ(call_len, 2);
	// A further counted call adds to the count.
	KT_EXPECT_EQ(__blocking_notifier_call_chain(&chain, 0, nullptr, -1, &nr_calls), NOTIFY_OK);
	KT_EXPECT_EQ(nr_calls, 7);
}

KTEST(notifier, unregistering_a_stranger_changes_nothing)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	struct logging_block member = make_block(1, 0), stranger = make_block(2, 0);
	blocking_notifier_chain_register(&chain, &member.nb);
	KT_EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &stranger.nb), -ENOENT);
	reset_log();
	blocking_notifier_call_chain(&chain, 0, nullptr);
	KT_EXPECT_EQ(call_len, 1);
	KT_EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &member.nb), 0);
	KT_EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &member.nb), -ENOENT);
}

KTEST(notifier, cond_register_of_a_member_leaves_the_chain)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	struct logging_block b = make_block(1, 0);
	KT_EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &b.nb), 0);
	KT_EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &b.nb), 0);
	reset_log();
	blocking_notifier_call_chain(&chain, 0, nullptr);
	KT_EXPECT_EQ(call_len, 1);
	KT_EXPECT(b.nb.next == nullptr);
}

// The semaphore is held for writing here: a call that took it would never
// return.
KTEST(notifier, empty_blocking_chain_is_called_without_the_semaphore)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	down_write(&chain.rwsem);
	KT_EXPECT_EQ(blocking_notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
	up_write(&chain.rwsem);
}

KTEST(notifier, srcu_chain_calls_and_unregisters)
{
	struct srcu_notifier_head chain;
	srcu_init_notifier_head(&chain);
	struct logging_block b[2] = {make_block(1, 1), make_block(2, 2)};
	for (auto &blk : b)
		KT_EXPECT_EQ(srcu_notifier_chain_register(&chain, &blk.nb), 0);
	reset_log();
	int nr_calls = 0;
	KT_EXPECT_EQ(__srcu_notifier_call_chain(&chain, 0, nullptr, -1, &nr_calls), NOTIFY_OK);
	KT_EXPECT_EQ(nr_calls, 2);
	KT_EXPECT_EQ(call_log[0], 2);
	KT_EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &b[1].nb), 0);
	KT_EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &b[1].nb), -ENOENT);
	reset_log();
	srcu_notifier_call_chain(&chain, 0, nullptr);
	KT_EXPECT_EQ(call_len, 1);
	KT_EXPECT_EQ(call_log[0], 1);
	srcu_notifier_chain_unregister(&chain, &b[0].nb);
	cleanup_srcu_struct(&chain.srcu);
}

KTEST(notifier, errno_round_trip)
{
	static const int errors[] = {0, -ENOMEM, -EINVAL, -EBUSY, -EIO};
	for (int err : errors)
		KT_EXPECT_EQ(notifier_to_errno(notifier_from_errno(err)), err);
	KT_EXPECT_EQ(notifier_from_errno(-ENOMEM), 0x800d);
	KT_EXPECT_EQ(notifier_to_errno(NOTIFY_DONE), 0);
	KT_EXPECT_EQ(notifier_to_errno(NOTIFY_OK), 0);
}
