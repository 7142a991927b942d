// The taint mask, its string, and the lock-debugging switch it may turn off.
#include <gtest/gtest.h>

#include <string>

#include <varno/debug_locks.h>
#include <varno/panic.h>

extern "C" {
extern unsigned long tainted_mask;
// The console levels debug_locks_off() raises, unless the log is linked in.
__attribute__((weak)) int console_printk[4] = {7, 4, 1, 7};
}

namespace {

class Taint : public ::testing::Test {
protected:
	void SetUp() override
	{
		tainted_mask = 0;
		debug_locks = 1;
		debug_locks_silent = 0;
	}
	void TearDown() override
	{
		tainted_mask = 0;
		debug_locks = 1;
	}
};

std::string taint_string(std::initializer_list<unsigned> bits)
{
	tainted_mask = 0;
	for (unsigned b : bits)
		add_taint(b, LOCKDEP_STILL_OK);
	return print_tainted();
}

struct TaintCase {
	std::initializer_list<unsigned> bits;
	const char *expected;
};

TEST_F(Taint, StringHasOneColumnPerReasonInTableOrder)
{
	const TaintCase cases[] = {
		{{}, "Not tainted"},
		{{TAINT_WARN}, "Tainted:         W    "},
		{{TAINT_DIE, TAINT_WARN}, "Tainted:       D W    "},
		{{TAINT_FORCED_MODULE}, "Tainted: F            "},
		{{TAINT_UNSIGNED_MODULE}, "Tainted:             E"},
		{{TAINT_MACHINE_CHECK, TAINT_BAD_PAGE, TAINT_USER},
		 "Tainted:    MBU       "},
		{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, "Tainted: FSRMBUDAWCIOE"},
		// Bit 0 has no column: tainted, but no letter shows.
		{{0}, "Tainted:              "},
	};
	for (const TaintCase &c : cases)
		EXPECT_EQ(taint_string(c.bits), c.expected);
}

TEST_F(Taint, StringFitsItsBufferWithEveryBitSet)
{
	tainted_mask = ~0UL;
	EXPECT_EQ(std::string(print_tainted()).size(), 22U);
}

TEST_F(Taint, BitsAreOnlyAddedAndTestedOneByOne)
{
	add_taint(TAINT_DIE, LOCKDEP_STILL_OK);
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	EXPECT_EQ(get_taint(), (1UL << TAINT_DIE) | (1UL << TAINT_WARN));
	EXPECT_TRUE(test_taint(TAINT_DIE));
	EXPECT_TRUE(test_taint(TAINT_WARN));
	EXPECT_FALSE(test_taint(TAINT_USER));
}

TEST_F(Taint, BitOutsideTheMaskIsIgnored)
{
	add_taint(64, LOCKDEP_STILL_OK);
	add_taint(1000, LOCKDEP_STILL_OK);
	EXPECT_EQ(get_taint(), 0UL);
	EXPECT_FALSE(test_taint(64));
}

TEST_F(Taint, UnreliableLockdepTurnsLockDebuggingOffOnce)
{
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	EXPECT_EQ(debug_locks, 1);

	console_printk[0] = 4;
	add_taint(TAINT_USER, LOCKDEP_NOW_UNRELIABLE);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(console_printk[0], 15);
	EXPECT_TRUE(test_taint(TAINT_USER));

	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_TRUE(test_taint(TAINT_DIE));
	console_printk[0] = 7;
}

TEST_F(Taint, DebugLocksOffAnswersOnlyTheFirstCaller)
{
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(debug_locks_off(), 0);
	EXPECT_EQ(debug_locks_off(), 0);

	debug_locks = 1;
	debug_locks_silent = 1;
	console_printk[0] = 4;
	EXPECT_EQ(debug_locks_off(), 0);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(console_printk[0], 4); // silent: console level untouched
	debug_locks_silent = 0;
	console_printk[0] = 7;
}

TEST_F(Taint, QuietConsoleStaysQuiet)
{
	console_printk[0] = 0;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(console_printk[0], 0);
	console_printk[0] = 7;
}

} // namespace
