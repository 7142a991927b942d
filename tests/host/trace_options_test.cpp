// The option words of the tracing core: core options by name with "no" to
// clear, white space stripped, then the current tracer's own options.
#include <gtest/gtest.h>

#include <string>

#include "kapi.h"
#include "trace_kernel.h"

namespace {

int refuse_second(struct trace_array *, u32, u32 bit, int) { return bit == 2 ? -EINVAL : 0; }

struct tracer_opt opts[] = {{"mine", 1}, {"stuck", 2}, {nullptr, 0}};
struct tracer_flags flags = {0, opts};

struct TraceOptions : ::testing::Test {
	void SetUp() override
	{
		saved_flags = trace_flags;
		tr = {};
		tr.trace_buffer.buffer = ring_buffer_alloc(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
		ASSERT_NE(tr.trace_buffer.buffer, nullptr);
		tracer = {};
		tracer.name = "opt-test";
		tracer.set_flag = refuse_second;
		tracer.flags = &flags;
		flags.val = 0;
		tr.current_trace = &tracer;
	}
	void TearDown() override
	{
		ring_buffer_free(tr.trace_buffer.buffer);
		trace_flags = saved_flags;
	}
	int set(const char *word)
	{
		std::string copy = word;
		return trace_set_options(&tr, copy.data());
	}
	unsigned long saved_flags;
	struct trace_array tr;
	struct tracer tracer;
};

TEST_F(TraceOptions, CoreOptionsByName)
{
	struct Case {
		const char *word;
		int ret;
		bool sym_offset;
	};
	const Case cases[] = {
		{"sym-offset", 0, true},	  {"sym-offset", 0, true},	{" \tnosym-offset\n", 0, false},
		{"nosym-offset", 0, false},	  {"sym-offsets", -EINVAL, false}, {"no", -EINVAL, false},
		{"", -EINVAL, false},		  {"SYM-OFFSET", -EINVAL, false},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(set(c.word), c.ret) << c.word;
		EXPECT_EQ(!!(trace_flags & TRACE_ITER_SYM_OFFSET), c.sym_offset) << c.word;
	}
}

TEST_F(TraceOptions, EveryCoreOptionHasItsBit)
{
	ASSERT_EQ(TRACE_NR_OPTIONS, 26);
	EXPECT_STREQ(trace_options[0], "print-parent");
	EXPECT_STREQ(trace_options[21], "overwrite");
	EXPECT_STREQ(trace_options[25], "function-trace");
	for (int i = 0; i < TRACE_NR_OPTIONS; i++) {
		if (i == 21) // overwrite changes the buffer too: below
			continue;
		const unsigned long bit = 1UL << i;
		const bool was = trace_flags & bit;
		EXPECT_EQ(set((std::string(was ? "no" : "") + trace_options[i]).c_str()), 0) << trace_options[i];
		EXPECT_EQ(!!(trace_flags & bit), !was) << trace_options[i];
	}
}

TEST_F(TraceOptions, OverwriteOffDropsNewEvents)
{
	ASSERT_EQ(set("nooverwrite"), 0);
	u64 word = 0;
	int refused = 0;
	for (int i = 0; i < 2000; i++)
		refused += ring_buffer_write(tr.trace_buffer.buffer, sizeof(word), &word) != 0;
	EXPECT_GT(refused, 0);
	EXPECT_EQ(ring_buffer_overrun_cpu(tr.trace_buffer.buffer, 0), 0UL);
	EXPECT_EQ(set("overwrite"), 0);
}

TEST_F(TraceOptions, TracerOptionsAfterTheCoreOnes)
{
	EXPECT_EQ(set("mine"), 0);
	EXPECT_EQ(flags.val, 1U);
	EXPECT_EQ(set("nomine"), 0);
	EXPECT_EQ(flags.val, 0U);
	// The tracer refuses: its error, and nothing changed.
	EXPECT_EQ(set("stuck"), -EINVAL);
	EXPECT_EQ(flags.val, 0U);
	EXPECT_EQ(set("yours"), -EINVAL);
}

TEST_F(TraceOptions, TracerThatKeepsOverwrite)
{
	tracer.flag_changed = [](struct trace_array *t, u32 mask, int set_) {
		return trace_keep_overwrite(t->current_trace, mask, set_);
	};
	tracer.enabled = 1;
	EXPECT_EQ(set("nooverwrite"), -EINVAL);
	EXPECT_TRUE(trace_flags & TRACE_ITER_OVERWRITE);
	tracer.enabled = 0;
	EXPECT_EQ(set("nooverwrite"), 0);
	EXPECT_EQ(set("overwrite"), 0);
}

} // namespace
