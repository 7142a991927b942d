// The test harness itself: an assertion stops its case, a skip is neither
// a pass nor a failure. Both are manual (one fails on purpose); the boot
// test that runs them reads the report lines.
#include <varno/ktest.h>
#include <varno/printk.h>

namespace {

void assert_in_a_helper(struct ktest *__kt, int value)
{
	KT_ASSERT_EQ(value, 2);
	pr_info("ktest: the helper went on past its assertion\n");
}

} // namespace

KTEST_MANUAL(ktest, assertion_stops_the_case)
{
	// Each assertion reports its file and line; the boot test checks
	// that only the first of the case's statements after it ran.
	assert_in_a_helper(KT_CURRENT, 1);
	pr_info("ktest: the case goes on after a helper's assertion\n");
	KT_ASSERT(1 + 1 == 3);
	pr_info("ktest: the case went on past its assertion\n");
}

KTEST_MANUAL(ktest, skip_says_why)
{
	KT_SKIP("nothing to run here");
	KT_EXPECT(false);
}
