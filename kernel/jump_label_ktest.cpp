// Static keys in the image: reference counts, the branch each site takes
// as keys turn on and off, deferred disabling, and the table of reserved
// text.
#include <varno/jiffies.h>
#include <varno/jump_label.h>
#include <varno/ktest.h>
#include <varno/workqueue.h>

namespace {

constinit struct static_key ktest_false_key = STATIC_KEY_INIT_FALSE;
constinit struct static_key ktest_true_key = STATIC_KEY_INIT_TRUE;
constinit struct static_key_deferred ktest_deferred_key = {STATIC_KEY_INIT_FALSE, 0, {}};

// 1 when the site takes the key's "on" branch.
noinline int false_key_branch()
{
	if (static_key_false(&ktest_false_key))
		return 1;
	return 0;
}

noinline int true_key_branch()
{
	if (static_key_true(&ktest_true_key))
		return 1;
	return 0;
}

noinline int deferred_key_branch()
{
	if (static_key_false(&ktest_deferred_key.key))
		return 1;
	return 0;
}

// The site of false_key_branch: its one entry in the image's table.
const struct jump_entry *site_of(const struct static_key *key)
{
	return reinterpret_cast<const struct jump_entry *>(key->entries & ~JUMP_TYPE_TRUE);
}

} // namespace

KTEST(jump_label, counted_switching_changes_the_branch_taken)
{
	KT_ASSERT(static_key_initialized);
	KT_EXPECT_EQ(false_key_branch(), 0);
	KT_EXPECT_EQ(true_key_branch(), 1);
	KT_EXPECT(site_of(&ktest_false_key) != nullptr);

	enum class Op { inc, dec };
	struct Step {
		struct static_key *key;
		Op op;
		int count, branch; // after the step
		int (*branch_now)();
	};
	const Step steps[] = {
		// Two increments and one decrement leave a key on.
		{&ktest_false_key, Op::inc, 1, 1, false_key_branch},
		{&ktest_false_key, Op::inc, 2, 1, false_key_branch},
		{&ktest_false_key, Op::dec, 1, 1, false_key_branch},
		{&ktest_false_key, Op::dec, 0, 0, false_key_branch},
		// A key declared true runs its likely branch while on.
		{&ktest_true_key, Op::dec, 0, 0, true_key_branch},
		{&ktest_true_key, Op::inc, 1, 1, true_key_branch},
	};
	for (const Step &s : steps) {
		if (s.op == Op::inc)
			static_key_slow_inc(s.key);
		else
			static_key_slow_dec(s.key);
		KT_EXPECT_EQ(static_key_count(s.key), s.count);
		KT_EXPECT_EQ(s.branch_now(), s.branch);
	}
}

KTEST(jump_label, deferred_key_reenabled_within_its_delay_stays_on)
{
	// A delay far longer than the test: only the flush runs the work.
	jump_label_rate_limit(&ktest_deferred_key, 1000 * HZ);
	static_key_slow_inc(&ktest_deferred_key.key);
	KT_EXPECT_EQ(deferred_key_branch(), 1);
	static_key_slow_dec_deferred(&ktest_deferred_key);
	KT_EXPECT_EQ(static_key_count(&ktest_deferred_key.key), 1);
	KT_EXPECT_EQ(deferred_key_branch(), 1);
	static_key_slow_inc(&ktest_deferred_key.key);
	flush_delayed_work(&ktest_deferred_key.work);
	KT_EXPECT_EQ(static_key_count(&ktest_deferred_key.key), 1);
	KT_EXPECT_EQ(deferred_key_branch(), 1);

	static_key_slow_dec_deferred(&ktest_deferred_key);
	KT_EXPECT_EQ(deferred_key_branch(), 1);
	flush_delayed_work(&ktest_deferred_key.work);
	KT_EXPECT_EQ(static_key_count(&ktest_deferred_key.key), 0);
	KT_EXPECT_EQ(deferred_key_branch(), 0);
}

KTEST(jump_label, text_reserved_covers_each_site)
{
	const struct jump_entry *e = site_of(&ktest_false_key);
	KT_ASSERT(e != nullptr);
	auto *code = reinterpret_cast<char *>(e->code);
	struct Case {
		long start, end; // relative to the site
		int reserved;
	};
	const Case cases[] = {{0, 0, 1}, {4, 10, 1}, {-10, 0, 1}, {5, 9, 0}};
	for (const Case &c : cases)
		KT_EXPECT_EQ(jump_label_text_reserved(code + c.start, code + c.end), c.reserved);
}

// A decrement below zero warns and leaves the count and the sites alone.
KTEST_MANUAL(jump_label, negative_count_warns_and_changes_nothing)
{
	static_key_slow_dec(&ktest_false_key);
	KT_EXPECT_EQ(static_key_count(&ktest_false_key), 0);
	KT_EXPECT_EQ(false_key_branch(), 0);
	static_key_slow_inc(&ktest_false_key);
	KT_EXPECT_EQ(false_key_branch(), 1);
	static_key_slow_dec(&ktest_false_key);
	KT_EXPECT_EQ(false_key_branch(), 0);
}
