// The log buffer: record layout, wrap-around and sequence numbers,
// continuation lines, level markers, truncation and the text form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "printk_host.h"
#include <varno/jiffies.h>
#include <varno/printk.h>

#include "../../kernel/printk/internal.h"

namespace {

struct Record {
	std::string text;
	std::string dict;
	unsigned level;
	unsigned facility;
	unsigned flags;
	u32 idx;
	u32 len;
};

// Every record still held, oldest first, found the way readers walk.
std::vector<Record> records()
{
	std::vector<Record> out;
	u32 idx = log_first_idx;
	for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
		const printk_log *msg = log_from_idx(idx);
		const char *text = log_text(msg);
		out.push_back({std::string(text, msg->text_len),
			       std::string(text + msg->text_len, msg->dict_len), msg->level,
			       msg->facility, msg->flags,
			       static_cast<u32>(reinterpret_cast<const char *>(msg) - log_buf), msg->len});
		idx = log_next(idx);
	}
	return out;
}

std::string text_form(u8 prev, bool syslog, size_t size = 1024);

class Printk : public ::testing::Test {
protected:
	void SetUp() override { printk_host_reset(); }
	void TearDown() override { printk_host_reset(); }
};

TEST(PrintkLog, RecordHeaderKeepsFlagsInLowBitsAndLevelInHighBits)
{
	printk_log msg{};
	msg.flags = LOG_PREFIX | LOG_NEWLINE;
	msg.level = 3;
	unsigned char raw[sizeof(msg)];
	std::memcpy(raw, &msg, sizeof(msg));
	EXPECT_EQ(raw[15], (3 << 5) | LOG_PREFIX | LOG_NEWLINE);
}

TEST_F(Printk, RecordSizeIsHeaderTextAndPaddingToFourBytes)
{
	struct Case {
		size_t text_len;
		u32 record_len;
	} cases[] = {{40, 56}, {41, 60}, {42, 60}, {43, 60}, {44, 60}, {0, 16}};

	for (const Case &c : cases) {
		printk_host_reset();
		std::string text(c.text_len, 'x');
		EXPECT_EQ(printk("%s\n", text.c_str()), static_cast<int>(c.text_len));
		auto recs = records();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(recs[0].len, c.record_len) << c.text_len;
		EXPECT_EQ(log_next_idx, c.record_len);
		for (u32 i = 16 + static_cast<u32>(c.text_len); i < c.record_len; i++)
			EXPECT_EQ(log_buf[i], 0) << "padding byte " << i;
	}
}

// Records of 1,016 bytes: 500 bytes of text and 500 of dictionary.
void store_1016()
{
	std::string text(500, 't');
	std::string dict(500, 'd');
	printk_emit(0, 6, dict.data(), dict.size(), "%s\n", text.c_str());
}

TEST_F(Printk, FullBufferDropsOldestRecordsAndWrapsToIndexZero)
{
	for (int i = 0; i < 128; i++)
		store_1016();
	EXPECT_EQ(log_next_seq, 128u);
	EXPECT_EQ(log_first_seq, 0u);
	EXPECT_EQ(log_next_idx, 130048u);

	store_1016();
	EXPECT_EQ(log_first_seq, 2u);
	EXPECT_EQ(log_first_idx, 2032u);
	EXPECT_EQ(log_next_seq, 129u);
	EXPECT_EQ(log_next_idx, 1016u);

	// The zero header left at the wrap point leads readers to index 0.
	const printk_log *wrap = reinterpret_cast<const printk_log *>(log_buf + 130048);
	EXPECT_EQ(wrap->len, 0);
	EXPECT_EQ(log_next(129032), 130048u);
	EXPECT_EQ(reinterpret_cast<const char *>(log_from_idx(130048)), log_buf);
	EXPECT_EQ(log_next(130048), 1016u);

	auto recs = records();
	ASSERT_EQ(recs.size(), 127u);
	EXPECT_EQ(recs.front().idx, 2032u);
	EXPECT_EQ(recs.back().idx, 0u);
	EXPECT_EQ(recs.back().dict, std::string(500, 'd'));
}

TEST_F(Printk, SequenceNumbersKeepGrowingOverManyWraps)
{
	const std::string filler(100, '.');
	for (int i = 0; i < 5000; i++)
		printk("message %d %s\n", i, filler.c_str());
	EXPECT_EQ(log_next_seq, 5000u);
	EXPECT_GT(log_first_seq, 0u);
	auto recs = records();
	ASSERT_EQ(recs.size(), log_next_seq - log_first_seq);
	EXPECT_EQ(recs.back().text, "message 4999 " + filler);
	EXPECT_EQ(recs.front().text, "message " + std::to_string(log_first_seq) + " " + filler);
}

struct LevelCase {
	const char *name;
	int caller_level;
	const char *message;
	const char *text;
	unsigned level;
	unsigned flags;
};

TEST_F(Printk, LevelMarkerIsStrippedAndSetsLevelUnlessCallerGaveOne)
{
	const LevelCase cases[] = {
		{"digit", -1, "\0013abc\n", "abc", 3, LOG_PREFIX | LOG_NEWLINE},
		{"default", -1, "\001dabc\n", "abc", 4, LOG_PREFIX | LOG_NEWLINE},
		{"not a marker", -1, "\001xabc\n", "\001xabc", 4, LOG_NEWLINE},
		{"no marker", -1, "abc\n", "abc", 4, LOG_NEWLINE},
		{"caller wins", 5, "\0012abc\n", "abc", 5, LOG_PREFIX | LOG_NEWLINE},
		{"lone start byte", -1, "\001\n", "\001", 4, LOG_NEWLINE},
		{"marker only", -1, "\0017\n", "", 7, LOG_PREFIX | LOG_NEWLINE},
		{"empty line", -1, "\n", "", 4, LOG_NEWLINE},
	};
	for (const LevelCase &c : cases) {
		printk_host_reset();
		printk_emit(0, c.caller_level, nullptr, 0, "%s", c.message);
		auto recs = records();
		ASSERT_EQ(recs.size(), 1u) << c.name;
		EXPECT_EQ(recs[0].text, c.text) << c.name;
		EXPECT_EQ(recs[0].level, c.level) << c.name;
		EXPECT_EQ(recs[0].flags, c.flags) << c.name;
	}
}

TEST_F(Printk, MarkerIsTextForOtherFacilities)
{
	printk_emit(1, 6, nullptr, 0, "\0013abc\n");
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text, "\0013abc");
	EXPECT_EQ(recs[0].facility, 1u);
	EXPECT_EQ(recs[0].level, 6u);
}

TEST_F(Printk, DictionaryMakesACompleteLineWithPrefix)
{
	const char dict[] = "SUBSYSTEM=x\0DEVICE=y";
	printk_emit(0, 6, dict, sizeof(dict) - 1, "frag");
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text, "frag");
	EXPECT_EQ(recs[0].dict, std::string(dict, sizeof(dict) - 1));
	EXPECT_EQ(recs[0].flags, unsigned(LOG_PREFIX | LOG_NEWLINE));
}

TEST_F(Printk, FragmentsOfOneTaskMakeOneLine)
{
	printk("abc");
	EXPECT_TRUE(records().empty());
	printk("def\n");
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text, "abcdef");
	EXPECT_EQ(recs[0].flags, unsigned(LOG_NEWLINE));
	EXPECT_EQ(cont.len, 0u);
}

TEST_F(Printk, FragmentsOfTwoTasksStaySeparate)
{
	static const int task_a = 0, task_b = 0;
	host_task = &task_a;
	printk("abc");
	host_task = &task_b;
	printk("def\n");
	auto recs = records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].text, "abc");
	EXPECT_EQ(recs[0].flags, unsigned(LOG_NEWLINE));
	EXPECT_EQ(recs[1].text, "def");
	EXPECT_EQ(recs[1].flags, unsigned(LOG_NEWLINE));
}

TEST_F(Printk, MarkerEndsThePendingLine)
{
	printk("abc");
	printk(KERN_INFO "def\n");
	auto recs = records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].text, "abc");
	EXPECT_EQ(recs[1].text, "def");
	EXPECT_EQ(recs[1].level, 6u);
}

TEST_F(Printk, FragmentThatWouldOverflowTheLineIsStoredOnItsOwn)
{
	std::string first(700, 'a');
	std::string second(300, 'b');
	printk("%s", first.c_str());
	printk("%s", second.c_str());
	auto recs = records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].text, first);
	EXPECT_EQ(recs[0].flags, unsigned(LOG_CONT));
	EXPECT_EQ(recs[1].text, second);
	EXPECT_EQ(recs[1].flags, unsigned(LOG_CONT));
	EXPECT_EQ(cont.len, 0u);
}

TEST_F(Printk, LineCompletedPastTheEarlyFlushPointIsStoredWhole)
{
	std::string first(700, 'a');
	std::string last(100, 'b');
	printk(KERN_INFO "%s", first.c_str());
	printk("%s\n", last.c_str());
	printk(KERN_INFO "next\n");
	auto recs = records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].text, first + last);
	EXPECT_EQ(recs[0].level, 6u);
	EXPECT_EQ(recs[0].flags, unsigned(LOG_NEWLINE));
	EXPECT_EQ(text_form(0, true), "<6>" + first + last + "\n");
}

TEST_F(Printk, LongLineIsFlushedEarlyAsFragment)
{
	std::string text(800, 'a');
	printk("%s", text.c_str());
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].flags, unsigned(LOG_CONT));
	EXPECT_EQ(cont.len, 0u);
}

TEST_F(Printk, OverlongMessageIsCutAtTheFormattingBuffer)
{
	std::string text(5000, 'z');
	int n = printk("%s\n", text.c_str());
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text.size(), LOG_LINE_MAX - 1);
	EXPECT_EQ(n, static_cast<int>(LOG_LINE_MAX - 1));
}

TEST_F(Printk, RecordTooLargeForTheBufferIsTruncated)
{
	char *saved = log_buf;
	alignas(8) static char small[256];
	std::memset(small, 0, sizeof(small));
	log_buf = small;
	log_buf_len = sizeof(small);

	std::string text(250, 'q');
	int n = printk("%s\n", text.c_str());
	auto recs = records();
	log_buf = saved;

	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text, std::string(64, 'q') + "<truncated>");
	EXPECT_EQ(n, 64 + 11);
}

TEST_F(Printk, RecordThatCannotFitTruncatedIsLost)
{
	char *saved = log_buf;
	alignas(8) static char tiny[32];
	std::memset(tiny, 0, sizeof(tiny));
	log_buf = tiny;
	log_buf_len = sizeof(tiny);

	int n = printk("hello\n");
	u64 next = log_next_seq;
	log_buf = saved;

	EXPECT_EQ(n, 0);
	EXPECT_EQ(next, 0u);
}

TEST_F(Printk, TimeStampIsSecondsAndMicroseconds)
{
	printk_time = true;
	struct Case {
		u64 ns;
		const char *text;
	} cases[] = {
		{1500000000, "[    1.500000] "},
		{0, "[    0.000000] "},
		{999999999, "[    0.999999] "},
		{123456000000000ULL, "[123456.000000] "},
	};
	for (const Case &c : cases) {
		char buf[64];
		size_t n = print_time(c.ns, buf, sizeof(buf));
		EXPECT_EQ(std::string(buf, n), c.text);
		EXPECT_EQ(print_time(c.ns, nullptr, 0), n);
	}
	printk_time = false;
	EXPECT_EQ(print_time(1500000000, nullptr, 0), 0u);
}

// The text form of the oldest record held; when the whole form fits, the
// counting mode must give its length.
std::string text_form(u8 prev, bool syslog, size_t size)
{
	std::vector<char> buf(size);
	const printk_log *msg = log_from_idx(log_first_idx);
	size_t n = msg_print_text(msg, prev, syslog, buf.data(), buf.size());
	if (size == 1024) {
		EXPECT_EQ(n, msg_print_text(msg, prev, syslog, nullptr, 0)) << "counted length";
	}
	return std::string(buf.data(), n);
}

TEST_F(Printk, TextFormPrefixesEveryLine)
{
	printk(KERN_INFO "a\nb\n");
	EXPECT_EQ(text_form(0, true), "<6>a\n<6>b\n");
	EXPECT_EQ(text_form(0, false), "a\nb\n");

	printk_host_reset();
	printk_emit(3, 7, nullptr, 0, "x\n");
	EXPECT_EQ(text_form(0, true), "<31>x\n");

	printk_host_reset();
	printk_time = true;
	host_clock_ns = 2000001000;
	printk(KERN_INFO "a\nb\n");
	EXPECT_EQ(text_form(0, true), "<6>[    2.000001] a\n<6>[    2.000001] b\n");
}

TEST_F(Printk, TextFormOfFragmentsJoinsThem)
{
	std::string text(800, 'a');
	printk("%s", text.c_str());
	// A fragment without a newline: no newline after it.
	EXPECT_EQ(text_form(0, true), "<4>" + text);
	// A fragment after an unfinished one: no prefix either.
	EXPECT_EQ(text_form(LOG_CONT, true), text);
}

TEST_F(Printk, TextFormStopsBeforeALineThatDoesNotFit)
{
	printk(KERN_INFO "0123456789\nabc\n");
	// "<6>0123456789\n" takes 14 bytes; the next line needs 3 + 3 + 1 more.
	EXPECT_EQ(text_form(0, true, 20), "<6>0123456789\n");
	EXPECT_EQ(text_form(0, true, 14), "");
	EXPECT_EQ(text_form(0, true, 22), "<6>0123456789\n<6>abc\n");
}

// A message printed from inside the logging code while it holds the log
// lock (here: from the clock read that starts a continuation line).
int nested_result;
void print_nested()
{
	nested_result = printk(KERN_INFO "nested\n");
}

TEST_F(Printk, RecursionLosesTheNestedMessageAndReportsItNext)
{
	nested_result = -1;
	host_clock_hook = print_nested;
	EXPECT_EQ(printk(KERN_INFO "outer"), 5);
	EXPECT_EQ(nested_result, 0);
	EXPECT_TRUE(records().empty());

	EXPECT_EQ(printk(" end\n"), 29 + 4);
	auto recs = records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].text, "BUG: recent printk recursion!");
	EXPECT_EQ(recs[0].level, 2u);
	EXPECT_EQ(recs[0].facility, 0u);
	EXPECT_EQ(recs[0].flags, unsigned(LOG_PREFIX | LOG_NEWLINE));
	EXPECT_EQ(recs[1].text, "outer end");
}

TEST_F(Printk, OopsFreesTheLogLockForANestedMessageAtMostOncePer30Seconds)
{
	// Far from any earlier release of the locks, also when tests repeat.
	static unsigned long start = 100000000;
	start += 100000;
	oops_in_progress = 1;

	struct Step {
		unsigned long at;
		bool gets_through;
	} steps[] = {
		{start, true},
		{start + 10 * HZ, false},
		{start + 30 * HZ, false},
		{start + 30 * HZ + 1, true},
	};
	for (const Step &step : steps) {
		jiffies = step.at;
		nested_result = -1;
		host_clock_hook = print_nested;
		printk(KERN_INFO "outer");
		if (step.gets_through)
			EXPECT_EQ(nested_result, 6) << step.at - start;
		else
			EXPECT_EQ(nested_result, 0) << step.at - start;
		printk("\n");
	}
	jiffies = 0;

	// (A nested message that gets through shares the formatting buffer
	// with the interrupted one: during an oops the outer text is best effort.)
	std::vector<std::string> texts;
	for (const Record &r : records())
		if (r.text == "nested" || r.text[0] == 'B')
			texts.push_back(r.text);
	EXPECT_EQ(texts, (std::vector<std::string>{"nested", "BUG: recent printk recursion!",
						    "BUG: recent printk recursion!", "nested"}));
}

TEST_F(Printk, DeferredMessageCarriesTheSchedDelayedMark)
{
	EXPECT_EQ(printk_deferred("late %d\n", 1), 16 + 6);
	auto recs = records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text, "[sched_delayed] late 1");
	EXPECT_EQ(recs[0].level, 4u);
	EXPECT_EQ(recs[0].flags, unsigned(LOG_PREFIX | LOG_NEWLINE));
}

TEST_F(Printk, LogBufLenOptionAsksForAPowerOfTwoAboveTheCurrentSize)
{
	struct Case {
		const char *value;
		u32 request;
	} cases[] = {
		{"200K", 256 * 1024},
		{"131073", 256 * 1024},
		{"0x30000", 256 * 1024},
		{"1M", 1024 * 1024},
		{"5G", 1U << 30},  // the low 32 bits
		{"128K", 0},       // not above the static buffer
		{"64K", 0},
		{"4G", 0},         // no low bits at all
		{"3G", 0},         // rounds up past 32 bits
		{"0", 0},
		{"junk", 0},
		{"", 0},
		{"18446744073710600192", 0},  // 2^64 + 1 MiB, no longer read as 1 MiB
		{"17179869184G", 0},          // 2^64 through the suffix
	};
	for (const Case &c : cases) {
		new_log_buf_len = 0;
		char value[32];
		std::strcpy(value, c.value);
		log_buf_len_setup(value);
		EXPECT_EQ(new_log_buf_len, c.request) << c.value;
	}
}

TEST_F(Printk, LogBufLenPast64BitsIsRefused)
{
	char value[] = "18446744073710600192";
	new_log_buf_len = 0;
	EXPECT_EQ(log_buf_len_setup(value), -EINVAL);
	EXPECT_EQ(new_log_buf_len, 0u);
}

TEST_F(Printk, LargerBufferThatCannotBeHadKeepsTheStaticOne)
{
	char value[] = "1M";
	log_buf_len_setup(value);
	printk(KERN_INFO "kept\n");
	setup_log_buf(0);
	EXPECT_EQ(log_buf_len, 131072u);
	auto recs = records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].text, "kept");
	EXPECT_EQ(recs[1].text, "log_buf_len: 1048576 bytes not available");
	EXPECT_EQ(recs[1].level, 3u);
}

TEST_F(Printk, LargerBufferFromBootMemoryTakesOverTheRecords)
{
	static char big[256 * 1024];
	host_boot_memory = big;
	host_boot_memory_size = sizeof(big);
	char value[] = "256K";
	log_buf_len_setup(value);
	printk(KERN_INFO "carried over\n");
	char *const static_buf = log_buf;
	setup_log_buf(1);
	EXPECT_EQ(log_buf, big);
	EXPECT_EQ(log_buf_len, sizeof(big));
	EXPECT_EQ(new_log_buf_len, 0u);
	auto recs = records();
	ASSERT_GE(recs.size(), 3u);
	EXPECT_EQ(recs[0].text, "carried over");
	EXPECT_EQ(recs[1].text, "log_buf_len: 262144");
	EXPECT_EQ(recs[2].text.rfind("early log buf free: ", 0), 0u);
	// A second call without a new request changes nothing.
	setup_log_buf(0);
	EXPECT_EQ(log_buf, big);
	log_buf = static_buf;
	log_buf_len = __LOG_BUF_LEN;
	host_boot_memory = nullptr;
}

TEST_F(Printk, StackDumpHeaderNamesProcessorTaskTaintAndRelease)
{
	dump_stack_print_info(KERN_ERR);
	const std::string long_desc(200, 'h');
	dump_stack_set_arch_desc("%s", long_desc.c_str());
	dump_stack_print_info(KERN_DEFAULT);
	dump_stack_arch_desc_str[0] = '\0';

	auto recs = records();
	ASSERT_EQ(recs.size(), 3u);
	EXPECT_EQ(recs[0].text, "CPU: 0 PID: 0 Comm: test Not tainted 0.0 #1");
	EXPECT_EQ(recs[0].level, 3u);
	EXPECT_EQ(recs[1].text, "CPU: 0 PID: 0 Comm: test Not tainted 0.0 #1");
	EXPECT_EQ(recs[1].level, 4u);
	// The description is cut to its 128-byte buffer.
	EXPECT_EQ(recs[2].text, "Hardware name: " + std::string(127, 'h'));
}

TEST_F(Printk, StackDumpFromAWorkerEndsWithItsWorkLine)
{
	host_task_is_worker = true;
	dump_stack_print_info(KERN_ERR);
	host_task_is_worker = false;

	auto recs = records();
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].text, "CPU: 0 PID: 0 Comm: test Not tainted 0.0 #1");
	EXPECT_EQ(recs[1].text, "Workqueue: events test_work_fn");
	EXPECT_EQ(recs[1].level, 3u);
}

TEST_F(Printk, TimedRatelimitAllowsOncePerInterval)
{
	unsigned long stamp = 0;
	jiffies = 1000;
	EXPECT_TRUE(printk_timed_ratelimit(&stamp, 1000));
	EXPECT_EQ(stamp, 1000u);
	jiffies = jiffies + 3; // 12 ms
	EXPECT_FALSE(printk_timed_ratelimit(&stamp, 1000));
	jiffies = jiffies + 250;
	EXPECT_TRUE(printk_timed_ratelimit(&stamp, 1000));
	EXPECT_EQ(stamp, 1253u);
	jiffies = 0;
}

} // namespace
