// The trace sequence buffer: all-or-nothing appends, the sticky full flag
// and the one byte of the page that never holds content.
#include <gtest/gtest.h>

#include <string>

#include "kapi.h"
#include "trace_kernel.h"

namespace {

struct TraceSeq : ::testing::Test {
	void SetUp() override { trace_seq_init(&s); }
	std::string text() const { return std::string(reinterpret_cast<const char *>(s.buffer), s.len); }
	void fill_to(unsigned len)
	{
		while (s.len < len)
			ASSERT_EQ(trace_seq_putc(&s, 'x'), 1);
	}
	struct trace_seq s;
};

TEST_F(TraceSeq, AppendsReturnWhatThePartSays)
{
	EXPECT_EQ(trace_seq_printf(&s, "%d-%s", 12, "ab"), 1);
	EXPECT_EQ(trace_seq_puts(&s, "cd"), 2);
	EXPECT_EQ(trace_seq_puts(&s, ""), 0);
	EXPECT_EQ(trace_seq_putc(&s, '!'), 1);
	EXPECT_EQ(trace_seq_putmem(&s, "xyz", 3), 3);
	const u32 value = 0x1234abcd;
	EXPECT_EQ(trace_seq_putmem_hex(&s, &value, 4), 9);
	EXPECT_EQ(text(), "12-abcd!xyz1234abcd ");
	char *r = static_cast<char *>(trace_seq_reserve(&s, 2));
	ASSERT_NE(r, nullptr);
	r[0] = 'o';
	r[1] = 'k';
	EXPECT_EQ(text(), "12-abcd!xyz1234abcd ok");
	const unsigned long mask = 0x5;
	EXPECT_EQ(trace_seq_bitmask(&s, &mask, 8), 1);
	EXPECT_EQ(text(), "12-abcd!xyz1234abcd ok05");
	EXPECT_FALSE(s.full);
}

TEST_F(TraceSeq, PrintfThatNeedsExactlyTheRoomFailsAndSetsFull)
{
	fill_to(TRACE_SEQ_CAPACITY - 5);
	EXPECT_EQ(trace_seq_printf(&s, "%s", "12345"), 0);
	EXPECT_TRUE(s.full);
	EXPECT_EQ(s.len, TRACE_SEQ_CAPACITY - 5);
	// Sticky: even a small append fails now.
	EXPECT_EQ(trace_seq_putc(&s, 'y'), 0);
	EXPECT_EQ(trace_seq_puts(&s, "y"), 0);
	trace_seq_init(&s);
	fill_to(TRACE_SEQ_CAPACITY - 5);
	EXPECT_NE(trace_seq_printf(&s, "%s", "1234"), 0);
	EXPECT_EQ(s.len, TRACE_SEQ_CAPACITY - 1);
}

TEST_F(TraceSeq, AtTheLastByteOnlyPutcSetsFull)
{
	fill_to(TRACE_SEQ_CAPACITY);
	EXPECT_EQ(trace_seq_printf(&s, "x"), 0);
	EXPECT_FALSE(s.full);
	EXPECT_EQ(trace_seq_putc(&s, 'x'), 0);
	EXPECT_TRUE(s.full);
	EXPECT_EQ(s.len, TRACE_SEQ_CAPACITY);
}

TEST_F(TraceSeq, TooLongPutsAndReserveSetFull)
{
	fill_to(TRACE_SEQ_CAPACITY - 2);
	EXPECT_EQ(trace_seq_reserve(&s, 3), nullptr);
	EXPECT_TRUE(s.full);
	trace_seq_init(&s);
	fill_to(TRACE_SEQ_CAPACITY - 2);
	EXPECT_EQ(trace_seq_puts(&s, "abc"), 0);
	EXPECT_TRUE(s.full);
	EXPECT_EQ(s.len, TRACE_SEQ_CAPACITY - 2);
}

} // namespace
