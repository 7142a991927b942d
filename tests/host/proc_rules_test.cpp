// The pure rules of the per-process proc files: process-id names, state
// letters, the command-name escape of status, signal-set digits, the
// core-dump filter's parse, and the cpuinfo flag text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../arch/x86/kernel/cpu/proc_flags.h"
#include "../../fs/proc/name_rules.h"

namespace {

using proc_name_rules::name_to_int;

struct NameRow {
	const char *name;
	unsigned int expect;
};

TEST(ProcNames, OnlyCanonicalDecimalIdsNameProcesses)
{
	constexpr unsigned int NONE = ~0U;
	const NameRow rows[] = {
		{"1", 1},
		{"0", 0},
		{"", 0},
		{"01", NONE},
		{"00", NONE},
		{"+1", NONE},
		{"-1", NONE},
		{"1a", NONE},
		{" 1", NONE},
		{"4194304", 4194304},
		{"4294967279", 4294967279U}, // 429496727 and one more digit
		{"4294967280", NONE},	  // 429496728 may take no more digits
		{"4294967295", NONE},
		{"4294967296", NONE},
		{"99999999999", NONE},
	};
	for (const NameRow &row : rows)
		EXPECT_EQ(name_to_int(row.name, static_cast<unsigned int>(strlen(row.name))), row.expect) << row.name;
}

TEST(ProcStat, StateIndexIsTheHighestSetBit)
{
	using proc_name_rules::task_state_array;
	using proc_name_rules::task_state_index;
	EXPECT_STREQ(task_state_array[task_state_index(0, 0)], "R (running)");
	EXPECT_STREQ(task_state_array[task_state_index(1, 0)], "S (sleeping)");
	EXPECT_STREQ(task_state_array[task_state_index(2, 0)], "D (disk sleep)");
	EXPECT_STREQ(task_state_array[task_state_index(4, 0)], "T (stopped)");
	EXPECT_STREQ(task_state_array[task_state_index(8, 0)], "t (tracing stop)");
	EXPECT_STREQ(task_state_array[task_state_index(0, 16)], "X (dead)");
	// A zombie still marked sleeping shows as a zombie.
	EXPECT_STREQ(task_state_array[task_state_index(1, 32)], "Z (zombie)");
	// Bits above 0x3f are not states.
	EXPECT_STREQ(task_state_array[task_state_index(0x40, 0)], "R (running)");
}

std::string escaped(const char *name, unsigned int len)
{
	std::string out;
	proc_name_rules::escape_comm(name, len, [&](char c) { out.push_back(c); });
	return out;
}

TEST(ProcStatus, NameEscapesBackslashAndNewlineAndStopsAtNul)
{
	EXPECT_EQ(escaped("plain", 16), "plain");
	EXPECT_EQ(escaped("a\\b\nc", 16), "a\\\\b\\nc");
	EXPECT_EQ(escaped("abc\0def", 16), "abc");
	// A name that fills the buffer without a NUL stops at its length.
	EXPECT_EQ(escaped("0123456789abcdefXYZ", 16), "0123456789abcdef");
}

TEST(ProcStatus, SignalSetDigitsPutSignalOneInTheLastDigit)
{
	char out[17] = {};
	proc_name_rules::render_sigset(0, out);
	EXPECT_STREQ(out, "0000000000000000");
	proc_name_rules::render_sigset(1ULL << 0, out); // signal 1
	EXPECT_STREQ(out, "0000000000000001");
	proc_name_rules::render_sigset((1ULL << 8) | (1ULL << 14), out); // 9 and 15
	EXPECT_STREQ(out, "0000000000004100");
	proc_name_rules::render_sigset(1ULL << 63, out); // signal 64
	EXPECT_STREQ(out, "8000000000000000");
}

struct FilterRow {
	const char *text;
	bool ok;
	unsigned long value;
	size_t consumed;
};

TEST(ProcCoredumpFilter, ValueAndOneNewlineAreConsumed)
{
	const FilterRow rows[] = {
		{"0x33\n", true, 0x33, 5},
		{"0x33", true, 0x33, 4},
		{"\n", true, 0, 1},
		{"17", true, 17, 2},
		{"017\n", true, 15, 4},
		{"12\n\n", true, 12, 3},
		{"x", false, 0, 0},
		{"", false, 0, 0},
		{"0x", true, 0, 1}, // the 0, then an unparsed x
	};
	for (const FilterRow &row : rows) {
		unsigned long value = 99;
		size_t consumed = 99;
		bool ok = proc_name_rules::parse_coredump_filter(row.text, strlen(row.text), &value, &consumed);
		EXPECT_EQ(ok, row.ok) << row.text;
		if (ok && row.ok) {
			EXPECT_EQ(value, row.value) << row.text;
			EXPECT_EQ(consumed, row.consumed) << row.text;
		}
	}
}

TEST(Cpuinfo, FlagsNameEverySetNamedBitInOrder)
{
	const char *names[64] = {};
	names[0] = "fpu";
	names[4] = "tsc";
	names[33] = "second";
	// Bit 5 is set but has no name: it is never printed.
	const unsigned int caps[2] = {(1U << 0) | (1U << 4) | (1U << 5), 1U << 1};
	std::string out;
	cpuinfo_text::flags(caps, 2, names, [&](const char *s) { out += s; });
	EXPECT_EQ(out, " fpu tsc second");
}

TEST(Cpuinfo, PowerBitsWithoutNamesShowTheirNumber)
{
	const char *names[32] = {"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate", "", "cpb", "eff_freq_ro"};
	std::string out;
	cpuinfo_text::power_flags((1U << 8) | (1U << 12), names, [&](const char *s) { out += s; });
	EXPECT_EQ(out, " [12]");
	out.clear();
	cpuinfo_text::power_flags((1U << 0) | (1U << 9) | (1U << 31), names, [&](const char *s) { out += s; });
	EXPECT_EQ(out, " ts cpb [31]");
}

} // namespace

#include "../../fs/proc/page_flags.h"

namespace {

using namespace kpageflags;

// A small made-up numbering of the manager's flags: slab 3, head 4, tail 5,
// locked 0 and lru 1, copied to the stable bits.
constexpr Copy copies[] = {{0, KPF_LOCKED}, {1, KPF_LRU}, {3, KPF_SLAB}, {4, KPF_COMPOUND_HEAD},
			   {5, KPF_COMPOUND_TAIL}};

u64 word(unsigned long flags, int mapcount, unsigned long low_bits = 0, bool huge = false, bool head_lru = false)
{
	PageState s{flags, mapcount, low_bits, huge, head_lru};
	return stable_flags(s, copies, 3, 4, 5);
}

TEST(Kpageflags, StableBitsFromThePageState)
{
	// Unmapped, no flags: nothing.
	EXPECT_EQ(word(0, -1), 0u);
	// Mapped once, anonymous, locked and on an LRU list.
	EXPECT_EQ(word(0b11, 0, 1), (1ULL << KPF_MMAP) | (1ULL << KPF_ANON) | (1ULL << KPF_LOCKED) | (1ULL << KPF_LRU));
	// A slab page: its map-count field means nothing, so no mmap bit.
	EXPECT_EQ(word(1UL << 3, 5), 1ULL << KPF_SLAB);
	// A free page of the buddy allocator.
	EXPECT_EQ(word(0, -128), 1ULL << KPF_BUDDY);
	// KSM pages carry both mapping marks.
	EXPECT_EQ(word(0, 0, 3), (1ULL << KPF_MMAP) | (1ULL << KPF_ANON) | (1ULL << KPF_KSM));
	// A compound page whose head is on an LRU list is a transparent huge
	// page; a hugetlb one is not.
	EXPECT_EQ(word(1UL << 5, -1, 0, false, true), (1ULL << KPF_COMPOUND_TAIL) | (1ULL << KPF_THP));
	EXPECT_EQ(word(1UL << 4, -1, 0, true, true), (1ULL << KPF_COMPOUND_HEAD) | (1ULL << KPF_HUGE));
}

} // namespace
