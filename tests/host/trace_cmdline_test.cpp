// The command-name table of the tracing core and the context bits of a
// record header.
#include <gtest/gtest.h>

#include <string>

#include "kapi.h"
#include "trace_kernel.h"

namespace {

std::string name_of(int pid)
{
	char comm[16];
	trace_find_cmdline(pid, comm);
	return comm;
}

struct CmdlineTable : ::testing::Test {
	void SetUp() override { ASSERT_EQ(trace_create_savedcmd(), 0); }
	void TearDown() override { ASSERT_EQ(tracing_resize_saved_cmdlines(128), 0); }
};

TEST_F(CmdlineTable, NamesByPidWithIdleAndUnknown)
{
	EXPECT_TRUE(trace_save_cmdline(42, "worker"));
	EXPECT_EQ(name_of(42), "worker");
	EXPECT_EQ(name_of(0), "<idle>");
	EXPECT_EQ(name_of(43), "<...>");
	// PID 0 and PIDs past the table are never cached.
	EXPECT_FALSE(trace_save_cmdline(0, "swapper"));
	EXPECT_FALSE(trace_save_cmdline(32769, "far"));
	EXPECT_EQ(name_of(32769), "<...>");
	EXPECT_TRUE(trace_save_cmdline(32768, "last"));
	EXPECT_EQ(name_of(32768), "last");
	// A new name for a cached PID replaces it in its slot; a name is
	// at most 15 characters.
	EXPECT_TRUE(trace_save_cmdline(42, "a-very-long-command-name"));
	EXPECT_EQ(name_of(42), "a-very-long-com");
}

TEST_F(CmdlineTable, TheNextDistinctPidEvictsTheOldest)
{
	EXPECT_EQ(tracing_saved_cmdlines_size(), 128U);
	for (int pid = 100; pid < 100 + 128; pid++)
		ASSERT_TRUE(trace_save_cmdline(pid, ("p" + std::to_string(pid)).c_str()));
	EXPECT_EQ(name_of(100), "p100");
	ASSERT_TRUE(trace_save_cmdline(1000, "newcomer"));
	EXPECT_EQ(name_of(100), "<...>");
	EXPECT_EQ(name_of(101), "p101");
	EXPECT_EQ(name_of(1000), "newcomer");
}

TEST_F(CmdlineTable, ResizeBoundsAndAFreshTable)
{
	ASSERT_TRUE(trace_save_cmdline(7, "seven"));
	EXPECT_EQ(tracing_resize_saved_cmdlines(0), -EINVAL);
	EXPECT_EQ(tracing_resize_saved_cmdlines(32769), -EINVAL);
	EXPECT_EQ(name_of(7), "seven");
	ASSERT_EQ(tracing_resize_saved_cmdlines(1), 0);
	EXPECT_EQ(tracing_saved_cmdlines_size(), 1U);
	EXPECT_EQ(name_of(7), "<...>");
	ASSERT_TRUE(trace_save_cmdline(8, "eight"));
	ASSERT_TRUE(trace_save_cmdline(9, "nine"));
	EXPECT_EQ(name_of(8), "<...>");
	EXPECT_EQ(name_of(9), "nine");
}

TEST(TraceEntryFlags, ContextBits)
{
	struct Case {
		unsigned long irq_flags;
		int pc;
		bool need_resched, preempt_resched;
		unsigned char flags;
	};
	const unsigned long on = 0x200, off = 0;
	const Case cases[] = {
		{on, 0, false, false, 0},
		{off, 0, false, false, TRACE_FLAG_IRQS_OFF},
		// A record written in a hard interrupt with interrupts off.
		{off, HARDIRQ_OFFSET, false, false, 9},
		{on, SOFTIRQ_OFFSET, false, false, TRACE_FLAG_SOFTIRQ},
		{on, HARDIRQ_OFFSET + SOFTIRQ_OFFSET + 3, false, false, TRACE_FLAG_HARDIRQ | TRACE_FLAG_SOFTIRQ},
		{on, 1, true, false, TRACE_FLAG_NEED_RESCHED},
		{on, 0, true, true, TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED},
	};
	for (const Case &c : cases)
		EXPECT_EQ(trace_entry_flags(c.irq_flags, c.pc, c.need_resched, c.preempt_resched), c.flags)
			<< c.irq_flags << " " << c.pc;
}

} // namespace
