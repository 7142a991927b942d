// The clock tree over test clocks registered by the cases: counting along
// the tree, orphans and their adoption, rate changes with notifiers and
// vetoes, reparenting, the unused sweep, unregistration, the debugfs view,
// and each basic type over registers held in memory.
#include <varno/clk-provider.h>
#include <varno/clk.h>
#include <varno/clkdev.h>

#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/ktest_debugfs.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/platform_device.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>

#include "clk.h"

namespace {

// A provider that counts what the framework asks of it.
struct TestClock {
	struct clk_hw hw;
	unsigned long rate;  // what recalc_rate answers; 0 means "the parent's"
	int prepared, enabled; // hardware state
	int fail_prepare;
	u8 parent_index;
	int fail_set_parent;
};

TestClock *test_of(struct clk_hw *hw) { return clk_hw_container<TestClock>(hw); }

int t_prepare(struct clk_hw *hw)
{
	if (test_of(hw)->fail_prepare)
		return -EIO;
	test_of(hw)->prepared++;
	return 0;
}
void t_unprepare(struct clk_hw *hw) { test_of(hw)->prepared--; }
int t_is_prepared(struct clk_hw *hw) { return test_of(hw)->prepared > 0; }
int t_enable(struct clk_hw *hw)
{
	test_of(hw)->enabled++;
	return 0;
}
void t_disable(struct clk_hw *hw) { test_of(hw)->enabled--; }
int t_is_enabled(struct clk_hw *hw) { return test_of(hw)->enabled > 0; }
unsigned long t_recalc(struct clk_hw *hw, unsigned long parent_rate)
{
	return test_of(hw)->rate ? test_of(hw)->rate : parent_rate;
}
long t_round(struct clk_hw *, unsigned long rate, unsigned long *) { return static_cast<long>(rate); }
int t_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long)
{
	test_of(hw)->rate = rate;
	return 0;
}
u8 t_get_parent(struct clk_hw *hw) { return test_of(hw)->parent_index; }
int t_set_parent(struct clk_hw *hw, u8 index)
{
	if (test_of(hw)->fail_set_parent)
		return -EIO;
	test_of(hw)->parent_index = index;
	return 0;
}

constinit const struct clk_ops gate_like_ops = {
	.prepare = t_prepare,
	.unprepare = t_unprepare,
	.is_prepared = t_is_prepared,
	.enable = t_enable,
	.disable = t_disable,
	.is_enabled = t_is_enabled,
	.recalc_rate = t_recalc,
};

constinit const struct clk_ops settable_ops = {
	.recalc_rate = t_recalc,
	.round_rate = t_round,
	.set_rate = t_set_rate,
};

constinit const struct clk_ops mux_like_ops = {
	.prepare = t_prepare,
	.unprepare = t_unprepare,
	.enable = t_enable,
	.disable = t_disable,
	.recalc_rate = t_recalc,
	.set_parent = t_set_parent,
	.get_parent = t_get_parent,
};

// A set of clocks a case registers; unregistered newest first, with their
// provider records freed, when the case ends.
class TestTree {
public:
	~TestTree()
	{
		for (int i = count_ - 1; i >= 0; i--) {
			clk_unregister(clks_[i]);
			kfree(records_[i]);
		}
	}
	struct clk *add(struct clk *clk, void *record)
	{
		if (IS_ERR_OR_NULL(clk) || count_ == MAX)
			return clk;
		clks_[count_] = clk;
		records_[count_++] = record;
		return clk;
	}
	// A test clock with ops, flags and parents.
	struct clk *test(const char *name, const struct clk_ops *ops, unsigned long flags,
			 const char *const *parents, u8 num_parents, unsigned long rate, TestClock **out = nullptr)
	{
		auto *t = static_cast<TestClock *>(kzalloc(sizeof(TestClock), GFP_KERNEL));
		if (!t)
			return ERR_PTR<struct clk>(-ENOMEM);
		t->rate = rate;
		struct clk_init_data init = {name, ops, parents, num_parents, flags};
		t->hw.init = &init;
		struct clk *clk = clk_register(nullptr, &t->hw);
		if (IS_ERR(clk)) {
			kfree(t);
			return clk;
		}
		if (out)
			*out = t;
		return add(clk, t);
	}
	// A basic clock whose record is the hw the framework knows.
	struct clk *basic(struct clk *clk) { return add(clk, IS_ERR_OR_NULL(clk) ? nullptr : __clk_get_hw(clk)); }
	// Forgets a clock the case unregistered itself.
	void forget(struct clk *clk)
	{
		for (int i = 0; i < count_; i++)
			if (clks_[i] == clk)
				clks_[i] = nullptr;
	}

private:
	static constexpr int MAX = 16;
	struct clk *clks_[MAX] = {};
	void *records_[MAX] = {};
	int count_ = 0;
};

// The basic types embed hw first, so the hw is the record to free.
static_assert(__builtin_offsetof(struct clk_divider, hw) == 0);
static_assert(__builtin_offsetof(struct clk_mux, hw) == 0);
static_assert(__builtin_offsetof(struct clk_gate, hw) == 0);
static_assert(__builtin_offsetof(struct clk_fixed_rate, hw) == 0);
static_assert(__builtin_offsetof(struct clk_fixed_factor, hw) == 0);
static_assert(__builtin_offsetof(struct clk_fractional_divider, hw) == 0);
static_assert(__builtin_offsetof(struct clk_composite, hw) == 0);

constexpr unsigned long MHZ = 1000000;

// A rate notifier that records what it is told and may refuse.
struct RateWatch {
	struct notifier_block nb;
	unsigned long msgs[8];
	unsigned long old_rate, new_rate;
	int count;
	bool veto;
};

int rate_watch_call(struct notifier_block *nb, unsigned long msg, void *data)
{
	RateWatch *w = container_of(nb, RateWatch, nb);
	auto *cnd = static_cast<struct clk_notifier_data *>(data);
	if (w->count < 8)
		w->msgs[w->count] = msg;
	w->count++;
	if (msg == PRE_RATE_CHANGE || msg == POST_RATE_CHANGE) {
		w->old_rate = cnd->old_rate;
		w->new_rate = cnd->new_rate;
	}
	return (w->veto && msg == PRE_RATE_CHANGE) ? NOTIFY_BAD : NOTIFY_OK;
}

} // namespace

KTEST(clk, null_clock_is_accepted_everywhere)
{
	KT_EXPECT_EQ(clk_prepare(nullptr), 0);
	KT_EXPECT_EQ(clk_enable(nullptr), 0);
	clk_disable(nullptr);
	clk_unprepare(nullptr);
	KT_EXPECT_EQ(clk_prepare_enable(nullptr), 0);
	clk_disable_unprepare(nullptr);
	KT_EXPECT_EQ(clk_get_rate(nullptr), 0UL);
	KT_EXPECT_EQ(clk_round_rate(nullptr, 5), 0L);
	KT_EXPECT_EQ(clk_set_rate(nullptr, 5), 0);
	KT_EXPECT(clk_get_parent(nullptr) == nullptr);
	KT_EXPECT_EQ(clk_set_parent(nullptr, nullptr), 0);
	KT_EXPECT_EQ(clk_get_accuracy(nullptr), 0L);
	KT_EXPECT_EQ(clk_notifier_register(nullptr, nullptr), -EINVAL);
	KT_EXPECT_EQ(clk_notifier_unregister(nullptr, nullptr), -EINVAL);
	KT_EXPECT(__clk_get_name(nullptr) == nullptr);
	KT_EXPECT(__clk_lookup(nullptr) == nullptr);
	// Error pointers are ignored by the releasing calls.
	clk_disable(ERR_PTR<struct clk>(-ENOENT));
	clk_unprepare(ERR_PTR<struct clk>(-ENOENT));
}

KTEST(clk, prepare_and_enable_count_along_the_tree)
{
	TestTree tree;
	TestClock *root_hw, *leaf_hw;
	struct clk *root = tree.test("kt_cnt_root", &gate_like_ops, CLK_ROOT, nullptr, 0, 10 * MHZ, &root_hw);
	const char *const parents[] = {"kt_cnt_root"};
	struct clk *leaf = tree.test("kt_cnt_leaf", &gate_like_ops, 0, parents, 1, 0, &leaf_hw);
	KT_ASSERT(!IS_ERR(root) && !IS_ERR(leaf));
	KT_EXPECT(clk_get_parent(leaf) == root);
	KT_EXPECT_EQ(clk_get_rate(leaf), 10 * MHZ);

	// Enabling an unprepared clock fails and changes nothing.
	KT_EXPECT_EQ(clk_enable(leaf), -ESHUTDOWN);
	KT_EXPECT_EQ(__clk_get_enable_count(leaf), 0U);
	KT_EXPECT_EQ(__clk_get_enable_count(root), 0U);

	KT_ASSERT_EQ(clk_prepare_enable(leaf), 0);
	KT_ASSERT_EQ(clk_prepare_enable(leaf), 0);
	KT_EXPECT_EQ(__clk_get_prepare_count(leaf), 2U);
	KT_EXPECT_EQ(__clk_get_prepare_count(root), 1U);
	KT_EXPECT_EQ(__clk_get_enable_count(root), 1U);
	KT_EXPECT_EQ(root_hw->prepared, 1);
	KT_EXPECT_EQ(leaf_hw->enabled, 1);
	KT_EXPECT(__clk_is_enabled(leaf));

	clk_disable_unprepare(leaf);
	KT_EXPECT_EQ(leaf_hw->enabled, 1);
	clk_disable_unprepare(leaf);
	KT_EXPECT_EQ(leaf_hw->enabled, 0);
	KT_EXPECT_EQ(root_hw->enabled, 0);
	KT_EXPECT_EQ(root_hw->prepared, 0);
	KT_EXPECT_EQ(__clk_get_prepare_count(root), 0U);

	// Underflow warns and changes nothing.
	clk_disable(leaf);
	clk_unprepare(leaf);
	KT_EXPECT_EQ(__clk_get_enable_count(leaf), 0U);
	KT_EXPECT_EQ(__clk_get_prepare_count(leaf), 0U);

	// A provider's prepare failure unprepares the parent again.
	leaf_hw->fail_prepare = 1;
	KT_EXPECT_EQ(clk_prepare(leaf), -EIO);
	KT_EXPECT_EQ(root_hw->prepared, 0);
	KT_EXPECT_EQ(__clk_get_prepare_count(root), 0U);
}

KTEST(clk, registration_refuses_duplicates_and_incomplete_ops)
{
	TestTree tree;
	KT_ASSERT(!IS_ERR(tree.test("kt_dup", &gate_like_ops, CLK_ROOT, nullptr, 0, 1)));
	KT_EXPECT_EQ(PTR_ERR(tree.test("kt_dup", &gate_like_ops, CLK_ROOT, nullptr, 0, 1)), -EEXIST);

	static const struct clk_ops set_rate_alone = {.set_rate = t_set_rate};
	static const struct clk_ops set_parent_alone = {.set_parent = t_set_parent};
	static const struct clk_ops both_without_set_parent = {
		.recalc_rate = t_recalc, .round_rate = t_round, .get_parent = t_get_parent,
		.set_rate = t_set_rate, .set_rate_and_parent = [](struct clk_hw *, unsigned long, unsigned long,
								  u8) { return 0; }};
	const struct clk_ops *refused[] = {&set_rate_alone, &set_parent_alone, &both_without_set_parent};
	for (const struct clk_ops *ops : refused)
		KT_EXPECT_EQ(PTR_ERR(tree.test("kt_bad_ops", ops, CLK_ROOT, nullptr, 0, 1)), -EINVAL);
	KT_EXPECT(__clk_lookup("kt_bad_ops") == nullptr);
}

KTEST(clk, orphan_waits_for_its_parent_and_is_adopted)
{
	TestTree tree;
	static u32 reg = 1; // divisor 2
	struct clk *div =
		tree.basic(clk_register_divider(nullptr, "kt_orphan_div", "kt_late_osc", 0, &reg, 0, 2, 0, nullptr));
	KT_ASSERT(!IS_ERR(div));
	KT_EXPECT(clk_get_parent(div) == nullptr);
	KT_EXPECT_EQ(clk_get_rate(div), 0UL);
	if (div->dentry)
		KT_EXPECT_STREQ(reinterpret_cast<const char *>(div->dentry->d_parent->d_name.name), "orphans");

	struct clk *osc = tree.basic(clk_register_fixed_rate(nullptr, "kt_late_osc", nullptr, CLK_ROOT, 48 * MHZ));
	KT_ASSERT(!IS_ERR(osc));
	KT_EXPECT(clk_get_parent(div) == osc);
	KT_EXPECT_EQ(clk_get_rate(div), 24 * MHZ);
	if (div->dentry)
		KT_EXPECT_STREQ(reinterpret_cast<const char *>(div->dentry->d_parent->d_name.name), "kt_late_osc");
}

KTEST(clk, clock_naming_itself_as_parent_stays_an_orphan)
{
	TestTree tree;
	// One parent, and several with get_parent answering the own name.
	const char *const self[] = {"kt_self"};
	struct clk *one = tree.test("kt_self", &gate_like_ops, 0, self, 1, 0);
	const char *const self_mux[] = {"kt_self_mux", "kt_self"};
	struct clk *mux = tree.test("kt_self_mux", &mux_like_ops, 0, self_mux, 2, 0);
	KT_ASSERT(!IS_ERR(one) && !IS_ERR(mux));
	KT_EXPECT(clk_get_parent(one) == nullptr);
	KT_EXPECT(clk_get_parent(mux) == nullptr);
	KT_EXPECT_EQ(clk_get_rate(one), 0UL);
	// The walks of the tree still end.
	KT_EXPECT(__clk_lookup("kt_no_such_clock") == nullptr);
	KT_ASSERT_EQ(clk_prepare(one), 0);
	clk_unprepare(one);
}

KTEST(clk, rate_change_propagates_with_notifications)
{
	TestTree tree;
	static u32 reg = 0;
	reg = 0;
	struct clk *osc = tree.basic(clk_register_fixed_rate(nullptr, "kt_rate_osc", nullptr, CLK_ROOT, 48 * MHZ));
	struct clk *div = tree.basic(clk_register_divider(nullptr, "kt_rate_div", "kt_rate_osc", 0, &reg, 0, 4, 0, nullptr));
	struct clk *dbl = tree.basic(clk_register_fixed_factor(nullptr, "kt_rate_dbl", "kt_rate_div", 0, 2, 1));
	KT_ASSERT(!IS_ERR(osc) && !IS_ERR(div) && !IS_ERR(dbl));
	KT_EXPECT_EQ(clk_get_rate(dbl), 96 * MHZ);

	RateWatch watch = {};
	watch.nb.notifier_call = rate_watch_call;
	KT_ASSERT_EQ(clk_notifier_register(dbl, &watch.nb), 0);
	KT_EXPECT_EQ(dbl->notifier_count, 1U);

	KT_ASSERT_EQ(clk_set_rate(div, 12 * MHZ), 0);
	KT_EXPECT_EQ(reg, 3U);
	KT_EXPECT_EQ(clk_get_rate(div), 12 * MHZ);
	KT_EXPECT_EQ(clk_get_rate(dbl), 24 * MHZ);
	KT_ASSERT_EQ(watch.count, 2);
	KT_EXPECT_EQ(watch.msgs[0], static_cast<unsigned long>(PRE_RATE_CHANGE));
	KT_EXPECT_EQ(watch.msgs[1], static_cast<unsigned long>(POST_RATE_CHANGE));
	KT_EXPECT_EQ(watch.old_rate, 96 * MHZ);
	KT_EXPECT_EQ(watch.new_rate, 24 * MHZ);

	// A veto: -EBUSY, the abort message, nothing changed.
	watch = {watch.nb, {}, 0, 0, 0, true};
	KT_EXPECT_EQ(clk_set_rate(div, 16 * MHZ), -EBUSY);
	KT_ASSERT_EQ(watch.count, 2);
	KT_EXPECT_EQ(watch.msgs[0], static_cast<unsigned long>(PRE_RATE_CHANGE));
	KT_EXPECT_EQ(watch.msgs[1], static_cast<unsigned long>(ABORT_RATE_CHANGE));
	KT_EXPECT_EQ(reg, 3U);
	KT_EXPECT_EQ(clk_get_rate(dbl), 24 * MHZ);

	// The same rate again is no change at all.
	watch.count = 0;
	KT_EXPECT_EQ(clk_set_rate(div, 12 * MHZ), 0);
	KT_EXPECT_EQ(watch.count, 0);

	KT_EXPECT_EQ(clk_notifier_unregister(dbl, &watch.nb), 0);
	KT_EXPECT_EQ(dbl->notifier_count, 0U);
	KT_EXPECT_EQ(clk_notifier_unregister(dbl, &watch.nb), -ENOENT);

	// A rate that may change only while unprepared.
	dbl->flags |= CLK_RATE_NEEDS_UNPREPARED;
	KT_ASSERT_EQ(clk_prepare(dbl), 0);
	KT_EXPECT_EQ(clk_set_rate(dbl, 48 * MHZ), -EBUSY);
	clk_unprepare(dbl);
}

KTEST(clk, rate_request_passes_through_to_the_parent)
{
	TestTree tree;
	static u32 div_reg, gate_reg;
	div_reg = 0;
	gate_reg = 0;
	tree.basic(clk_register_fixed_rate(nullptr, "kt_pass_osc", nullptr, CLK_ROOT, 100 * MHZ));
	struct clk *div = tree.basic(clk_register_divider(nullptr, "kt_pass_div", "kt_pass_osc", 0, &div_reg, 0, 3, 0, nullptr));
	struct clk *gate = tree.basic(
		clk_register_gate(nullptr, "kt_pass_gate", "kt_pass_div", CLK_RATE_TO_PARENT, &gate_reg, 0, 0, nullptr));
	KT_ASSERT(!IS_ERR(div) && !IS_ERR(gate));
	KT_EXPECT_EQ(clk_round_rate(gate, 25 * MHZ), static_cast<long>(25 * MHZ));
	KT_ASSERT_EQ(clk_set_rate(gate, 25 * MHZ), 0);
	KT_EXPECT_EQ(div_reg, 3U);
	KT_EXPECT_EQ(clk_get_rate(div), 25 * MHZ);
	KT_EXPECT_EQ(clk_get_rate(gate), 25 * MHZ);

	// Without the flag the gate keeps its rate and nothing moves.
	gate->flags &= ~CLK_RATE_TO_PARENT;
	KT_EXPECT_EQ(clk_set_rate(gate, 50 * MHZ), -EINVAL);
	KT_EXPECT_EQ(clk_get_rate(gate), 25 * MHZ);
}

KTEST(clk, reparenting_moves_counts_rates_and_register)
{
	TestTree tree;
	static u32 mux_reg;
	mux_reg = 0;
	TestClock *a_hw, *b_hw;
	tree.test("kt_mux_a", &gate_like_ops, CLK_ROOT, nullptr, 0, 10 * MHZ, &a_hw);
	tree.test("kt_mux_b", &gate_like_ops, CLK_ROOT, nullptr, 0, 30 * MHZ, &b_hw);
	const char *const parents[] = {"kt_mux_a", "kt_mux_b"};
	struct clk *mux = tree.basic(clk_register_mux(nullptr, "kt_mux", parents, 2, 0, &mux_reg, 4, 1, 0, nullptr));
	const char *const child_parent[] = {"kt_mux"};
	struct clk *child = tree.test("kt_mux_child", &gate_like_ops, 0, child_parent, 1, 0);
	KT_ASSERT(!IS_ERR(mux) && !IS_ERR(child));
	struct clk *a = __clk_lookup("kt_mux_a"), *b = __clk_lookup("kt_mux_b");
	KT_EXPECT(clk_get_parent(mux) == a);
	KT_EXPECT_EQ(clk_get_rate(child), 10 * MHZ);

	// A prepared, enabled mux moves its counts to the new parent.
	KT_ASSERT_EQ(clk_prepare_enable(child), 0);
	KT_EXPECT_EQ(a_hw->enabled, 1);
	KT_ASSERT_EQ(clk_set_parent(mux, b), 0);
	KT_EXPECT_EQ(mux_reg, 1U << 4);
	KT_EXPECT(clk_get_parent(mux) == b);
	KT_EXPECT_EQ(clk_get_rate(child), 30 * MHZ);
	KT_EXPECT_EQ(a_hw->enabled, 0);
	KT_EXPECT_EQ(a_hw->prepared, 0);
	KT_EXPECT_EQ(b_hw->enabled, 1);
	KT_EXPECT_EQ(b_hw->prepared, 1);
	KT_EXPECT_EQ(__clk_get_enable_count(b), 1U);
	KT_EXPECT_EQ(__clk_get_enable_count(mux), 1U);

	// A parent that may change only while unprepared.
	mux->flags |= CLK_PARENT_NEEDS_UNPREPARED;
	KT_EXPECT_EQ(clk_set_parent(mux, a), -EBUSY);
	mux->flags &= ~CLK_PARENT_NEEDS_UNPREPARED;
	clk_disable_unprepare(child);
	KT_EXPECT_EQ(b_hw->prepared, 0);

	// A clock that is not among the mux's parents.
	KT_EXPECT_EQ(clk_set_parent(mux, child), -EINVAL);

	// The mux's own choice: the best parent rate not above the request.
	KT_EXPECT_EQ(clk_round_rate(mux, 20 * MHZ), static_cast<long>(10 * MHZ));
	KT_ASSERT_EQ(clk_set_rate(mux, 20 * MHZ), 0);
	KT_EXPECT(clk_get_parent(mux) == a);
	KT_EXPECT_EQ(mux_reg, 0U);
	KT_EXPECT_EQ(clk_get_rate(child), 10 * MHZ);
}

KTEST(clk, failed_set_parent_rolls_back_and_veto_is_returned)
{
	TestTree tree;
	TestClock *mux_hw;
	tree.test("kt_sp_a", &gate_like_ops, CLK_ROOT, nullptr, 0, 1 * MHZ);
	tree.test("kt_sp_b", &gate_like_ops, CLK_ROOT, nullptr, 0, 2 * MHZ);
	const char *const parents[] = {"kt_sp_a", "kt_sp_b"};
	struct clk *mux = tree.test("kt_sp_mux", &mux_like_ops, 0, parents, 2, 0, &mux_hw);
	KT_ASSERT(!IS_ERR(mux));
	struct clk *a = __clk_lookup("kt_sp_a"), *b = __clk_lookup("kt_sp_b");
	KT_ASSERT(clk_get_parent(mux) == a);
	KT_ASSERT_EQ(clk_prepare_enable(mux), 0);

	mux_hw->fail_set_parent = 1;
	KT_EXPECT_EQ(clk_set_parent(mux, b), -EIO);
	KT_EXPECT(clk_get_parent(mux) == a);
	KT_EXPECT_EQ(__clk_get_prepare_count(b), 0U);
	KT_EXPECT_EQ(__clk_get_enable_count(b), 0U);
	KT_EXPECT_EQ(__clk_get_enable_count(mux), 1U);
	KT_EXPECT_EQ(clk_get_rate(mux), 1 * MHZ);
	mux_hw->fail_set_parent = 0;

	RateWatch watch = {};
	watch.nb.notifier_call = rate_watch_call;
	watch.veto = true;
	KT_ASSERT_EQ(clk_notifier_register(mux, &watch.nb), 0);
	const int ret = clk_set_parent(mux, b);
	KT_EXPECT(ret & NOTIFY_STOP_MASK);
	KT_EXPECT(clk_get_parent(mux) == a);
	KT_EXPECT_EQ(clk_notifier_unregister(mux, &watch.nb), 0);
	clk_disable_unprepare(mux);
}

KTEST(clk, unused_sweep_switches_off_only_unclaimed_clocks)
{
	TestTree tree;
	TestClock *idle_hw, *kept_hw, *used_hw, *silent_hw;
	tree.test("kt_unused_root", &settable_ops, CLK_ROOT, nullptr, 0, 1 * MHZ);
	const char *const parents[] = {"kt_unused_root"};
	tree.test("kt_unused_idle", &gate_like_ops, 0, parents, 1, 0, &idle_hw);
	tree.test("kt_unused_kept", &gate_like_ops, CLK_KEEP_UNUSED, parents, 1, 0, &kept_hw);
	struct clk *used = tree.test("kt_unused_used", &gate_like_ops, 0, parents, 1, 0, &used_hw);
	static const struct clk_ops no_query_ops = {.enable = t_enable, .disable = t_disable};
	tree.test("kt_unused_silent", &no_query_ops, 0, parents, 1, 0, &silent_hw);
	KT_ASSERT(!IS_ERR(used));
	// Left on by the firmware: prepared and enabled in hardware only.
	TestClock *const left_on[] = {idle_hw, kept_hw, silent_hw};
	for (TestClock *t : left_on) {
		t->prepared = 1;
		t->enabled = 1;
	}
	KT_ASSERT_EQ(clk_prepare_enable(used), 0);

	const bool old = clk_ignore_unused_set(true);
	clk_disable_unused_run();
	KT_EXPECT_EQ(idle_hw->enabled, 1);
	KT_EXPECT_EQ(idle_hw->prepared, 1);

	clk_ignore_unused_set(false);
	clk_disable_unused_run();
	clk_ignore_unused_set(old);
	KT_EXPECT_EQ(idle_hw->enabled, 0);
	KT_EXPECT_EQ(idle_hw->prepared, 0);
	KT_EXPECT_EQ(kept_hw->enabled, 1);
	KT_EXPECT_EQ(kept_hw->prepared, 1);
	KT_EXPECT_EQ(used_hw->enabled, 1);
	KT_EXPECT_EQ(used_hw->prepared, 1);
	// Without is_enabled the sweep cannot tell, and leaves it alone.
	KT_EXPECT_EQ(silent_hw->enabled, 1);
	clk_disable_unprepare(used);
}

KTEST(clk, unregistered_clock_orphans_children_and_refuses_work)
{
	TestTree tree;
	struct clk *root = tree.test("kt_unreg_root", &gate_like_ops, CLK_ROOT, nullptr, 0, 5 * MHZ);
	const char *const parents[] = {"kt_unreg_root"};
	struct clk *child = tree.test("kt_unreg_child", &gate_like_ops, 0, parents, 1, 0);
	KT_ASSERT(!IS_ERR(root) && !IS_ERR(child));
	KT_ASSERT_EQ(__clk_get(root), 1);
	clk_unregister(root);
	tree.forget(root);
	KT_EXPECT(clk_get_parent(child) == nullptr);
	KT_EXPECT_EQ(clk_get_rate(child), 0UL);
	KT_EXPECT(__clk_lookup("kt_unreg_root") == nullptr);
	// The record lives on through the reference, answering -ENXIO.
	KT_EXPECT_EQ(clk_prepare(root), -ENXIO);
	KT_EXPECT(clk_set_rate(root, 1) < 0);
	clk_unregister(root); // logged, nothing else
	void *record = __clk_get_hw(root);
	__clk_put(root);
	kfree(test_of(static_cast<struct clk_hw *>(record)));

	// A re-registered parent adopts the orphan again.
	struct clk *again = tree.test("kt_unreg_root", &gate_like_ops, CLK_ROOT, nullptr, 0, 7 * MHZ);
	KT_ASSERT(!IS_ERR(again));
	KT_EXPECT(clk_get_parent(child) == again);
	KT_EXPECT_EQ(clk_get_rate(child), 7 * MHZ);
}

KTEST(clk, unregistered_parent_is_forgotten_by_a_multiplexer)
{
	TestTree tree;
	TestClock *b_hw = nullptr;
	tree.test("kt_ev_a", &gate_like_ops, CLK_ROOT, nullptr, 0, 10 * MHZ);
	struct clk *b = tree.test("kt_ev_b", &gate_like_ops, CLK_ROOT, nullptr, 0, 30 * MHZ, &b_hw);
	static u32 reg;
	reg = 0;
	const char *const parents[] = {"kt_ev_a", "kt_ev_b"};
	struct clk *mux = tree.basic(clk_register_mux(nullptr, "kt_ev_mux", parents, 2, 0, &reg, 0, 1, 0, nullptr));
	KT_ASSERT(!IS_ERR(b) && !IS_ERR(mux));
	KT_EXPECT(clk_get_parent_by_index(mux, 1) == b);
	KT_EXPECT_EQ(clk_round_rate(mux, 50 * MHZ), static_cast<long>(30 * MHZ));

	// Kept alive by a reference, so that a stale cache would show.
	KT_ASSERT_EQ(__clk_get(b), 1);
	clk_unregister(b);
	tree.forget(b);
	KT_EXPECT(clk_get_parent_by_index(mux, 1) == nullptr);
	KT_EXPECT_EQ(clk_round_rate(mux, 50 * MHZ), static_cast<long>(10 * MHZ));
	__clk_put(b);
	kfree(b_hw);

	// The name is looked up again: a new clock of that name serves.
	struct clk *again = tree.test("kt_ev_b", &gate_like_ops, CLK_ROOT, nullptr, 0, 20 * MHZ);
	KT_ASSERT(!IS_ERR(again));
	KT_EXPECT(clk_get_parent_by_index(mux, 1) == again);
	KT_EXPECT_EQ(clk_round_rate(mux, 50 * MHZ), static_cast<long>(20 * MHZ));
}

KTEST(clk, accuracy_follows_the_parent)
{
	TestTree tree;
	struct clk *osc = tree.basic(
		clk_register_fixed_rate_with_accuracy(nullptr, "kt_acc_osc", nullptr, CLK_ROOT, 32768, 20000));
	static u32 reg;
	struct clk *gate = tree.basic(clk_register_gate(nullptr, "kt_acc_gate", "kt_acc_osc", 0, &reg, 1, 0, nullptr));
	KT_ASSERT(!IS_ERR(osc) && !IS_ERR(gate));
	KT_EXPECT_EQ(clk_get_accuracy(osc), 20000L);
	KT_EXPECT_EQ(clk_get_accuracy(gate), 20000L);
	KT_EXPECT_EQ(__clk_get_flags(gate), CLK_BASIC);
}

KTEST(clk, debugfs_shows_the_tree)
{
	TestTree tree;
	struct clk *osc = tree.basic(clk_register_fixed_rate(nullptr, "kt_dbg_osc", nullptr, CLK_ROOT, 1000));
	static u32 reg;
	tree.basic(clk_register_gate(nullptr, "kt_dbg_gate", "kt_dbg_osc", 0, &reg, 0, 0, nullptr));
	KT_ASSERT(!IS_ERR(osc));
	if (!osc->dentry)
		KT_SKIP("debugfs did not come up at boot");

	KtestDebugfs debugfs("/kclkdbg");
	KT_ASSERT(debugfs.ok());
	static char text[1024];
	KT_EXPECT(debugfs.read("clk/kt_dbg_osc/kt_dbg_gate/clk_rate", text, sizeof(text)) > 0);
	KT_EXPECT_STREQ(text, "1000\n");
	KT_EXPECT(debugfs.read("clk/kt_dbg_osc/clk_flags", text, sizeof(text)) > 0);
	KT_EXPECT_STREQ(text, "0x00000030\n");
	KT_EXPECT(debugfs.read("clk/clk_dump", text, sizeof(text)) > 0);
	KT_EXPECT(strstr(text, "\"kt_dbg_osc\": { \"enable_count\": 0,\"prepare_count\": 0,\"rate\": 1000,"
			       "\"accuracy\": 0,\"kt_dbg_gate\": { \"enable_count\": 0,\"prepare_count\": 0,"
			       "\"rate\": 1000,\"accuracy\": 0}}") != nullptr);
	KT_EXPECT(text[0] == '{');
	KT_EXPECT(debugfs.read("clk/clk_summary", text, sizeof(text)) > 0);
	static const char header[] = "   clock                         enable_cnt  prepare_cnt        rate   accuracy\n"
				     "----------------------------------------"
				     "----------------------------------------\n";
	KT_EXPECT(strncmp(text, header, sizeof(header) - 1) == 0);
	KT_EXPECT(strstr(text, " kt_dbg_osc                               0            0        1000          0\n"
			       "    kt_dbg_gate                           0            0        1000          0\n") !=
		  nullptr);
}

KTEST(clk_basic, divider_cases)
{
	TestTree tree;
	tree.basic(clk_register_fixed_rate(nullptr, "kt_div_osc", nullptr, CLK_ROOT, 120 * MHZ));
	static u32 reg;
	reg = 0;
	struct clk *plain = tree.basic(clk_register_divider(nullptr, "kt_div_plain", "kt_div_osc", 0, &reg, 0, 2, 0, nullptr));
	KT_ASSERT(!IS_ERR(plain));
	KT_ASSERT_EQ(clk_set_rate(plain, 40 * MHZ), 0);
	KT_EXPECT_EQ(reg, 2U);
	KT_EXPECT_EQ(clk_get_rate(plain), 40 * MHZ);

	static const struct clk_div_table table[] = {{0, 1}, {1, 3}, {2, 7}, {0, 0}};
	static u32 treg;
	treg = 0;
	struct clk *tab = tree.basic(
		clk_register_divider_table(nullptr, "kt_div_table", "kt_div_osc", 0, &treg, 4, 2, 0, table, nullptr));
	KT_ASSERT(!IS_ERR(tab));
	KT_EXPECT_EQ(clk_round_rate(tab, 60 * MHZ), static_cast<long>(40 * MHZ));
	KT_EXPECT_EQ(clk_divider_ops.set_rate(__clk_get_hw(tab), 60 * MHZ, 120 * MHZ), -EINVAL);
	KT_ASSERT_EQ(clk_set_rate(tab, 40 * MHZ), 0);
	KT_EXPECT_EQ(treg, 1U << 4);

	// One-based, zero allowed: register 0 reads as the parent rate.
	static u32 zreg;
	zreg = 0;
	struct clk *zero = tree.basic(clk_register_divider(nullptr, "kt_div_zero", "kt_div_osc", 0, &zreg, 0, 3,
							   CLK_DIVIDER_ONE_BASED | CLK_DIVIDER_ALLOW_ZERO, nullptr));
	KT_ASSERT(!IS_ERR(zero));
	KT_EXPECT_EQ(clk_get_rate(zero), 120 * MHZ);

	// Write-mask registers keep the field in the low half.
	static u32 wreg;
	KT_EXPECT_EQ(PTR_ERR(clk_register_divider(nullptr, "kt_div_wide", "kt_div_osc", 0, &wreg, 12, 5,
						  CLK_DIVIDER_WRITE_MASK, nullptr)),
		     -EINVAL);
	struct clk *wm = tree.basic(clk_register_divider(nullptr, "kt_div_wm", "kt_div_osc", 0, &wreg, 4, 3,
							 CLK_DIVIDER_WRITE_MASK, nullptr));
	KT_ASSERT(!IS_ERR(wm));
	wreg = 0xdead0000;
	KT_ASSERT_EQ(clk_set_rate(wm, 30 * MHZ), 0);
	KT_EXPECT_EQ(wreg, (0x7U << 20) | (3U << 4));

	// Read only: rounding reports the register's divisor, never changes it.
	static u32 rreg = 1;
	struct clk *ro = tree.basic(clk_register_divider(nullptr, "kt_div_ro", "kt_div_osc", 0, &rreg, 0, 2,
							 CLK_DIVIDER_READ_ONLY, nullptr));
	KT_ASSERT(!IS_ERR(ro));
	KT_EXPECT_EQ(clk_round_rate(ro, 10 * MHZ), static_cast<long>(60 * MHZ));
	// Asked to set a rate (as a rate change passing down the tree does),
	// it leaves its register alone.
	KT_EXPECT_EQ(clk_divider_ops.set_rate(__clk_get_hw(ro), 40 * MHZ, 120 * MHZ), 0);
	KT_EXPECT_EQ(rreg, 1U);
}

KTEST(clk_basic, mux_gate_and_fixed_factor_registers)
{
	TestTree tree;
	tree.basic(clk_register_fixed_rate(nullptr, "kt_bm_p0", nullptr, CLK_ROOT, 1 * MHZ));
	tree.basic(clk_register_fixed_rate(nullptr, "kt_bm_p1", nullptr, CLK_ROOT, 2 * MHZ));
	tree.basic(clk_register_fixed_rate(nullptr, "kt_bm_p2", nullptr, CLK_ROOT, 3 * MHZ));
	tree.basic(clk_register_fixed_rate(nullptr, "kt_bm_p3", nullptr, CLK_ROOT, 4 * MHZ));
	const char *const parents[] = {"kt_bm_p0", "kt_bm_p1", "kt_bm_p2", "kt_bm_p3"};

	// One bit per parent: parent 3 is value 8, and 8 reads back as 3.
	static u32 bits;
	bits = 1;
	struct clk *bmux = tree.basic(
		clk_register_mux(nullptr, "kt_bm_bits", parents, 4, 0, &bits, 0, 4, CLK_MUX_BIT_PER_PARENT, nullptr));
	KT_ASSERT(!IS_ERR(bmux));
	KT_ASSERT_EQ(clk_set_parent(bmux, __clk_lookup("kt_bm_p3")), 0);
	KT_EXPECT_EQ(bits, 8U);
	KT_EXPECT_EQ(clk_mux_ops.get_parent(__clk_get_hw(bmux)), 3);

	// Index from one: register 0 still reads as parent 0.
	static u32 one;
	one = 0;
	struct clk *omux = tree.basic(
		clk_register_mux(nullptr, "kt_bm_one", parents, 4, 0, &one, 0, 2, CLK_MUX_INDEX_ONE, nullptr));
	KT_ASSERT(!IS_ERR(omux));
	KT_EXPECT(clk_get_parent(omux) == __clk_lookup("kt_bm_p0"));
	KT_ASSERT_EQ(clk_set_parent(omux, __clk_lookup("kt_bm_p2")), 0);
	KT_EXPECT_EQ(one, 3U);

	// A table mux whose register holds no table value stays an orphan.
	static const u32 table[] = {5, 9, 12, 14};
	static u32 treg;
	treg = 7;
	struct clk *tmux = tree.basic(
		clk_register_mux_table(nullptr, "kt_bm_table", parents, 4, 0, &treg, 0, 0xf, 0, table, nullptr));
	KT_ASSERT(!IS_ERR(tmux));
	KT_EXPECT(clk_get_parent(tmux) == nullptr);
	KT_EXPECT_EQ(PTR_ERR(clk_register_mux(nullptr, "kt_bm_wide", parents, 4, 0, &treg, 14, 3,
					      CLK_MUX_WRITE_MASK, nullptr)),
		     -EINVAL);
	static u32 roreg = 1;
	struct clk *romux = tree.basic(
		clk_register_mux(nullptr, "kt_bm_ro", parents, 4, 0, &roreg, 0, 2, CLK_MUX_READ_ONLY, nullptr));
	KT_ASSERT(!IS_ERR(romux));
	KT_EXPECT(clk_get_parent(romux) == __clk_lookup("kt_bm_p1"));
	KT_EXPECT_EQ(clk_set_parent(romux, __clk_lookup("kt_bm_p0")), -ENOSYS);

	// Gates: set-to-disable inverts, write-mask writes bit and mask.
	static u32 inv, wm;
	inv = 0x4;
	wm = 0;
	struct clk *ginv = tree.basic(
		clk_register_gate(nullptr, "kt_bm_inv", "kt_bm_p0", 0, &inv, 2, CLK_GATE_SET_TO_DISABLE, nullptr));
	struct clk *gwm = tree.basic(
		clk_register_gate(nullptr, "kt_bm_wm", "kt_bm_p0", 0, &wm, 3, CLK_GATE_WRITE_MASK, nullptr));
	KT_ASSERT(!IS_ERR(ginv) && !IS_ERR(gwm));
	KT_EXPECT(!__clk_is_enabled(ginv));
	KT_ASSERT_EQ(clk_prepare_enable(ginv), 0);
	KT_EXPECT_EQ(inv, 0U);
	KT_EXPECT(__clk_is_enabled(ginv));
	clk_disable_unprepare(ginv);
	KT_EXPECT_EQ(inv, 0x4U);
	KT_ASSERT_EQ(clk_prepare_enable(gwm), 0);
	KT_EXPECT_EQ(wm, 0x00080008U);
	clk_disable_unprepare(gwm);
	KT_EXPECT_EQ(wm, 0x00080000U);
	KT_EXPECT_EQ(PTR_ERR(clk_register_gate(nullptr, "kt_bm_g16", "kt_bm_p0", 0, &wm, 16, CLK_GATE_WRITE_MASK,
					       nullptr)),
		     -EINVAL);

	// Fixed factor asks its parent for (rate / mult) * div.
	struct clk *ff = tree.basic(clk_register_fixed_factor(nullptr, "kt_bm_ff", "kt_bm_p3", 0, 3, 2));
	KT_ASSERT(!IS_ERR(ff));
	KT_EXPECT_EQ(clk_get_rate(ff), 6 * MHZ);
	KT_EXPECT_EQ(clk_round_rate(ff, 9 * MHZ), static_cast<long>(6 * MHZ));
	KT_EXPECT_EQ(clk_set_rate(ff, 6 * MHZ), 0);
}

KTEST(clk_basic, fractional_divider_and_composite)
{
	TestTree tree;
	tree.basic(clk_register_fixed_rate(nullptr, "kt_fd_osc", nullptr, CLK_ROOT, 48 * MHZ));
	static u32 reg;
	reg = 0x80000000; // a bit outside both fields
	// m in bits 0..7, n in bits 8..15 (n limit 256).
	struct clk *fd = tree.basic(
		clk_register_fractional_divider(nullptr, "kt_fd", "kt_fd_osc", 0, &reg, 0, 8, 8, 8, 0, nullptr));
	KT_ASSERT(!IS_ERR(fd));
	KT_EXPECT_EQ(clk_get_rate(fd), 0UL); // n = 0 has no rate
	KT_EXPECT_EQ(clk_round_rate(fd, 115200), 921600L);
	KT_EXPECT_EQ(clk_round_rate(fd, 0), static_cast<long>(48 * MHZ));
	KT_ASSERT_EQ(clk_set_rate(fd, 12 * MHZ), 0);
	KT_EXPECT_EQ(reg, 0x80000000U | (4U << 8) | 1U);
	KT_EXPECT_EQ(clk_get_rate(fd), 12 * MHZ);

	// A composite of a gate only: no rate operations, the parent's rate.
	static struct clk_gate gate_part;
	gate_part = {};
	struct clk_gate *gate = &gate_part;
	static u32 greg;
	greg = 0;
	gate->reg = &greg;
	gate->bit_idx = 5;
	const char *const parents[] = {"kt_fd_osc"};
	struct clk *cg = tree.basic(clk_register_composite(nullptr, "kt_comp_gate", parents, 1, nullptr, nullptr,
							   nullptr, nullptr, &gate->hw, &clk_gate_ops, 0));
	KT_ASSERT(!IS_ERR(cg));
	KT_EXPECT(cg->ops->recalc_rate == nullptr && cg->ops->set_rate == nullptr);
	KT_EXPECT_EQ(__clk_get_flags(cg), CLK_BASIC);
	KT_EXPECT_EQ(clk_get_rate(cg), 48 * MHZ);
	KT_EXPECT(gate->hw.clk == cg);
	KT_ASSERT_EQ(clk_prepare_enable(cg), 0);
	KT_EXPECT_EQ(greg, 1U << 5);
	clk_disable_unprepare(cg);
	KT_EXPECT_EQ(greg, 0U);

	// A composite of a divider: its rate follows the divider's register.
	static struct clk_divider div_part;
	div_part = {};
	struct clk_divider *div = &div_part;
	static u32 dreg;
	dreg = 1;
	div->reg = &dreg;
	div->width = 3;
	struct clk *cd = tree.basic(clk_register_composite(nullptr, "kt_comp_div", parents, 1, nullptr, nullptr,
							   &div->hw, &clk_divider_ops, nullptr, nullptr, 0));
	KT_ASSERT(!IS_ERR(cd));
	KT_EXPECT_EQ(clk_get_rate(cd), 24 * MHZ);
	KT_ASSERT_EQ(clk_set_rate(cd, 8 * MHZ), 0);
	KT_EXPECT_EQ(dreg, 5U);

	// A gate part without is_enabled is refused.
	static const struct clk_ops half_gate = {.enable = t_enable, .disable = t_disable};
	struct clk_gate other = {};
	KT_EXPECT_EQ(PTR_ERR(clk_register_composite(nullptr, "kt_comp_bad", parents, 1, nullptr, nullptr, nullptr,
						    nullptr, &other.hw, &half_gate, 0)),
		     -EINVAL);
}

// Run by the boot that gives "clk_ignore_unused": the option was taken,
// and the late sweep (which has run by now) said it switched nothing off.
KTEST(clk_ignore_unused, option_keeps_the_sweep_off)
{
	const bool given = clk_ignore_unused_set(true);
	clk_ignore_unused_set(given);
	if (!given)
		KT_SKIP("booted without clk_ignore_unused");
	TestTree tree;
	TestClock *left_hw;
	tree.test("kt_ignore_root", &settable_ops, CLK_ROOT, nullptr, 0, 1 * MHZ);
	const char *const parents[] = {"kt_ignore_root"};
	KT_ASSERT(!IS_ERR(tree.test("kt_ignore_left", &gate_like_ops, 0, parents, 1, 0, &left_hw)));
	left_hw->prepared = 1;
	left_hw->enabled = 1;
	clk_disable_unused_run();
	KT_EXPECT_EQ(left_hw->enabled, 1);
	KT_EXPECT_EQ(left_hw->prepared, 1);
}

// A clock whose record and names the provider keeps: registered without
// copies, and on unregistration nothing of the provider's is freed.
KTEST(clk, provider_owned_record_survives_unregistration)
{
	static const char *const parents[] = {"kt_own_root"};
	static const struct clk_init_data init = {"kt_own_leaf", &gate_like_ops, parents, 1, 0};
	static TestClock leaf;
	static struct clk record;
	leaf = {};
	record = {};
	leaf.hw.init = &init;
	leaf.hw.clk = &record;
	TestTree tree;
	struct clk *root = tree.test("kt_own_root", &gate_like_ops, CLK_ROOT, nullptr, 0, 3 * MHZ);
	KT_ASSERT(!IS_ERR(root));
	KT_ASSERT_EQ(__clk_register(nullptr, &leaf.hw), 0);
	KT_EXPECT(__clk_lookup("kt_own_leaf") == &record);
	KT_EXPECT(record.name == init.name);
	KT_EXPECT(clk_get_parent(&record) == root);
	KT_EXPECT_EQ(clk_get_rate(&record), 3 * MHZ);
	clk_unregister(&record);
	KT_EXPECT(__clk_lookup("kt_own_leaf") == nullptr);
	KT_EXPECT(record.name == init.name);
	KT_EXPECT(record.parent_names == const_cast<const char **>(init.parent_names));
}

namespace {

// A provider that calls back into the framework from its own operations:
// the locks are re-entrant for the thread holding them.
int reentrant_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
	// A rate query under the prepare lock held by clk_set_rate.
	test_of(hw)->prepared = static_cast<int>(clk_get_rate(__clk_get_parent(hw->clk)) == parent_rate);
	test_of(hw)->rate = rate;
	return 0;
}

struct clk *reentrant_sibling;

int reentrant_enable(struct clk_hw *hw)
{
	// An enable of another clock under the enable lock held by clk_enable.
	test_of(hw)->enabled = clk_enable(reentrant_sibling) == 0 ? 1 : -1;
	return 0;
}

void reentrant_disable(struct clk_hw *hw)
{
	clk_disable(reentrant_sibling);
	test_of(hw)->enabled = 0;
}

constinit const struct clk_ops reentrant_ops = {
	.enable = reentrant_enable,
	.disable = reentrant_disable,
	.recalc_rate = t_recalc,
	.round_rate = t_round,
	.set_rate = reentrant_set_rate,
};

constexpr int HAMMER_ROUNDS = 2000;

struct Hammer {
	struct clk *clk;
	atomic_t done;
	int failures;
};

int hammer_thread(void *arg)
{
	auto *h = static_cast<Hammer *>(arg);
	for (int i = 0; i < HAMMER_ROUNDS; i++) {
		if (clk_prepare_enable(h->clk))
			h->failures++;
		else
			clk_disable_unprepare(h->clk);
		if (!(i % 64))
			cond_resched();
	}
	atomic_set(&h->done, 1);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST(clk, provider_operations_may_call_back_into_the_framework)
{
	TestTree tree;
	tree.test("kt_re_root", &gate_like_ops, CLK_ROOT, nullptr, 0, 8 * MHZ);
	const char *const parents[] = {"kt_re_root"};
	TestClock *re_hw, *sib_hw;
	reentrant_sibling = tree.test("kt_re_sibling", &gate_like_ops, 0, parents, 1, 0, &sib_hw);
	struct clk *re = tree.test("kt_re", &reentrant_ops, 0, parents, 1, 0, &re_hw);
	KT_ASSERT(!IS_ERR(re) && !IS_ERR(reentrant_sibling));
	KT_ASSERT_EQ(clk_set_rate(re, 2 * MHZ), 0);
	KT_EXPECT_EQ(re_hw->prepared, 1);
	KT_EXPECT_EQ(clk_get_rate(re), 2 * MHZ);

	KT_ASSERT_EQ(clk_prepare(reentrant_sibling), 0);
	KT_ASSERT_EQ(clk_prepare_enable(re), 0);
	KT_EXPECT_EQ(re_hw->enabled, 1);
	KT_EXPECT_EQ(sib_hw->enabled, 1);
	clk_disable_unprepare(re);
	KT_EXPECT_EQ(sib_hw->enabled, 0);
	clk_unprepare(reentrant_sibling);
}

// Two processors prepare, enable, disable and unprepare sibling clocks of
// one parent at once: the shared parent's counts end where they began.
KTEST(clk, concurrent_counting_on_shared_parent_balances)
{
	const int other = ktest_other_online_cpu();
	if (other < 0)
		KT_SKIP("needs a second processor");
	TestTree tree;
	TestClock *root_hw;
	struct clk *root = tree.test("kt_par_root", &gate_like_ops, CLK_ROOT, nullptr, 0, 1 * MHZ, &root_hw);
	const char *const parents[] = {"kt_par_root"};
	struct clk *a = tree.test("kt_par_a", &gate_like_ops, 0, parents, 1, 0);
	struct clk *b = tree.test("kt_par_b", &gate_like_ops, 0, parents, 1, 0);
	KT_ASSERT(!IS_ERR(root) && !IS_ERR(a) && !IS_ERR(b));

	Hammer h = {a, ATOMIC_INIT(0), 0};
	struct task_struct *t = ktest_start_bound_thread(hammer_thread, &h, "kt_clk_hammer", other);
	KT_ASSERT(!IS_ERR(t));
	int failures = 0;
	for (int i = 0; i < HAMMER_ROUNDS; i++) {
		if (clk_prepare_enable(b))
			failures++;
		else
			clk_disable_unprepare(b);
		if (!(i % 64))
			cond_resched();
	}
	const bool finished = ktest_wait_bounded([&h] { return atomic_read(&h.done) != 0; });
	kthread_stop(t);
	put_task_struct(t);
	KT_ASSERT(finished);
	KT_EXPECT_EQ(failures, 0);
	KT_EXPECT_EQ(h.failures, 0);
	KT_EXPECT_EQ(__clk_get_prepare_count(root), 0U);
	KT_EXPECT_EQ(__clk_get_enable_count(root), 0U);
	KT_EXPECT_EQ(root_hw->prepared, 0);
	KT_EXPECT_EQ(root_hw->enabled, 0);
}

// A consumer that leaves its rate notifier on a clock: the entry goes
// with the clock's record, so the same record registered again does not
// call the old callback.
KTEST(clk, notifiers_left_on_an_unregistered_clock_go_with_it)
{
	static const struct clk_init_data init = {"kt_stale_nb", &settable_ops, nullptr, 0, CLK_ROOT};
	static TestClock provider;
	static struct clk record;
	provider = {};
	record = {};
	provider.rate = 1 * MHZ;
	provider.hw.init = &init;
	provider.hw.clk = &record;
	KT_ASSERT_EQ(__clk_register(nullptr, &provider.hw), 0);
	RateWatch old_watch = {};
	old_watch.nb.notifier_call = rate_watch_call;
	KT_ASSERT_EQ(clk_notifier_register(&record, &old_watch.nb), 0);
	clk_unregister(&record); // the last reference

	record = {};
	provider.hw.clk = &record;
	KT_ASSERT_EQ(__clk_register(nullptr, &provider.hw), 0);
	RateWatch new_watch = {};
	new_watch.nb.notifier_call = rate_watch_call;
	KT_ASSERT_EQ(clk_notifier_register(&record, &new_watch.nb), 0);
	KT_EXPECT_EQ(clk_set_rate(&record, 2 * MHZ), 0);
	KT_EXPECT_EQ(new_watch.count, 2);
	KT_EXPECT_EQ(old_watch.count, 0);
	KT_EXPECT_EQ(clk_notifier_unregister(&record, &new_watch.nb), 0);
	clk_unregister(&record);
}
