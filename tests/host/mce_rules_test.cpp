// Machine-check grading and polling rules on register values: every row
// of the severity table reached by a record made for it (and the rows
// before it passed over), the kernel-context escalation, the handler's
// bank facts, the "mce" boot option, the adaptive poll period, the CMCI
// storm window and the ring of poisoned frames.
#include <gtest/gtest.h>

#include "../../arch/x86/kernel/cpu/mcheck/mce_rules.h"
#include "../../arch/x86/kernel/cpu/mcheck/mce_severity_rules.h"

using namespace mce_rules;

namespace {

constexpr u64 VAL = MCI_STATUS_VAL;
constexpr u64 OVER = MCI_STATUS_OVER;
constexpr u64 UC = MCI_STATUS_UC;
constexpr u64 EN = MCI_STATUS_EN;
constexpr u64 MISCV = MCI_STATUS_MISCV;
constexpr u64 ADDRV = MCI_STATUS_ADDRV;
constexpr u64 PCC = MCI_STATUS_PCC;
constexpr u64 S = MCI_STATUS_S;
constexpr u64 AR = MCI_STATUS_AR;
constexpr u64 RIPV = MCG_STATUS_RIPV;
constexpr u64 EIPV = MCG_STATUS_EIPV;
constexpr u64 MCIP = MCG_STATUS_MCIP;
constexpr u8 USER_CS = 0x33;
constexpr u8 KERNEL_CS = 0x10;

struct GradeCase {
	const char *what;
	u64 status;
	u64 mcgstatus;
	u8 cs;
	bool ser;
	int severity;
	const char *msg;
};

constexpr u64 LIVE = VAL | EN;
constexpr u64 ALL_MCG = MCIP | RIPV | EIPV;

const GradeCase grade_cases[] = {
	{"no VAL", EN | UC | PCC, ALL_MCG, KERNEL_CS, false, MCE_NO_SEVERITY, "Invalid"},
	{"not enabled", VAL | UC | PCC, ALL_MCG, KERNEL_CS, false, MCE_NO_SEVERITY, "Not enabled"},
	{"context corrupt", LIVE | PCC, ALL_MCG, USER_CS, false, MCE_PANIC_SEVERITY, "Processor context corrupt"},
	{"no MCIP", LIVE, RIPV | EIPV, USER_CS, false, MCE_PANIC_SEVERITY, "MCIP not set in MCA handler"},
	{"no IP at all", LIVE, MCIP, USER_CS, false, MCE_PANIC_SEVERITY, "Neither restart nor error IP"},
	{"kernel without restart IP", LIVE, MCIP | EIPV, KERNEL_CS, false, MCE_PANIC_SEVERITY,
	 "In kernel and no restart IP"},
	{"user without restart IP, corrected", LIVE, MCIP | EIPV, USER_CS, false, MCE_KEEP_SEVERITY,
	 "Corrected error"},
	{"corrected without SER", LIVE, ALL_MCG, KERNEL_CS, false, MCE_KEEP_SEVERITY, "Corrected error"},
	{"corrected with SER is not signalled", LIVE, ALL_MCG, KERNEL_CS, true, MCE_KEEP_SEVERITY,
	 "Non signalled machine check"},
	{"UCNA", LIVE | UC, ALL_MCG, KERNEL_CS, true, MCE_KEEP_SEVERITY, "Uncorrected no action required"},
	{"UCNA with AR", LIVE | UC | AR, ALL_MCG, KERNEL_CS, true, MCE_PANIC_SEVERITY,
	 "Illegal combination (UCNA with AR=1)"},
	{"AR with lost events", LIVE | OVER | UC | S | AR, ALL_MCG, USER_CS, true, MCE_PANIC_SEVERITY,
	 "Action required with lost events"},
	{"AR, thread continuable", LIVE | UC | MISCV | ADDRV | S | AR | 0x134, MCIP | RIPV, USER_CS, true,
	 MCE_KEEP_SEVERITY, "Action required but unaffected thread is continuable"},
	{"AR data load in user", LIVE | UC | MISCV | ADDRV | S | AR | 0x134, MCIP | EIPV, USER_CS, true,
	 MCE_AR_SEVERITY, "Action required: data load error in a user process"},
	{"AR data load, filter bit ignored", LIVE | UC | MISCV | ADDRV | S | AR | 0x1134, ALL_MCG, USER_CS, true,
	 MCE_AR_SEVERITY, "Action required: data load error in a user process"},
	{"AR instruction fetch in user", LIVE | UC | MISCV | ADDRV | S | AR | 0x150, ALL_MCG, USER_CS, true,
	 MCE_AR_SEVERITY, "Action required: instruction fetch error in a user process"},
	{"AR data load in kernel", LIVE | UC | MISCV | ADDRV | S | AR | 0x134, ALL_MCG, KERNEL_CS, true,
	 MCE_PANIC_SEVERITY, "Action required: unknown MCACOD"},
	{"AR unknown code", LIVE | UC | S | AR | 0x999, ALL_MCG, USER_CS, true, MCE_PANIC_SEVERITY,
	 "Action required: unknown MCACOD"},
	{"AO scrub 0xc0", LIVE | UC | S | 0xc0, ALL_MCG, USER_CS, true, MCE_AO_SEVERITY,
	 "Action optional: memory scrubbing error"},
	{"AO scrub 0xcf", LIVE | UC | S | 0xcf, ALL_MCG, USER_CS, true, MCE_AO_SEVERITY,
	 "Action optional: memory scrubbing error"},
	{"AO writeback", LIVE | UC | S | 0x17a, ALL_MCG, USER_CS, true, MCE_AO_SEVERITY,
	 "Action optional: last level cache writeback error"},
	{"AO unknown", LIVE | UC | S | 0xd0, ALL_MCG, USER_CS, true, MCE_SOME_SEVERITY,
	 "Action optional: unknown MCACOD"},
	{"AO lost events", LIVE | OVER | UC | S | 0xc0, ALL_MCG, USER_CS, true, MCE_SOME_SEVERITY,
	 "Action optional with lost events"},
	{"overflowed uncorrected", LIVE | OVER | UC, ALL_MCG, USER_CS, false, MCE_PANIC_SEVERITY,
	 "Overflowed uncorrected"},
	{"uncorrected in user", LIVE | UC, ALL_MCG, USER_CS, false, MCE_UC_SEVERITY, "Uncorrected"},
};

TEST(MceSeverity, EachRowIsReachedByTheRecordMadeForIt)
{
	for (const GradeCase &c : grade_cases) {
		const grade g = grade_record(c.status, c.mcgstatus, c.cs, c.ser, 1, false);
		EXPECT_EQ(g.severity, c.severity) << c.what;
		EXPECT_STREQ(severities[g.row].msg, c.msg) << c.what;
	}
}

TEST(MceSeverity, TheLastRowMatchesWhatNoOtherDoes)
{
	// With software recovery, a signalled error without UC fits no row
	// of its own.
	const grade g = grade_record(LIVE | S, ALL_MCG, USER_CS, true, 1, false);
	EXPECT_STREQ(severities[g.row].msg, "No match");
	EXPECT_EQ(g.severity, MCE_SOME_SEVERITY);
}

TEST(MceSeverity, UncorrectedInKernelIsFatalUnderLowToleranceOrPanicOnOops)
{
	struct Case {
		int tolerant;
		bool panic_on_oops;
		u8 cs;
		int severity;
	};
	const Case cases[] = {
		{1, false, KERNEL_CS, MCE_UC_SEVERITY}, {0, false, KERNEL_CS, MCE_PANIC_SEVERITY},
		{1, true, KERNEL_CS, MCE_PANIC_SEVERITY}, {0, true, USER_CS, MCE_UC_SEVERITY},
		{3, false, KERNEL_CS, MCE_UC_SEVERITY},
	};
	for (const Case &c : cases) {
		const grade g = grade_record(LIVE | UC, ALL_MCG, c.cs, false, c.tolerant, c.panic_on_oops);
		EXPECT_EQ(g.severity, c.severity) << "tolerant " << c.tolerant << " oops " << c.panic_on_oops;
	}
	// A corrected error never escalates.
	EXPECT_EQ(grade_record(LIVE, ALL_MCG, KERNEL_CS, false, 0, true).severity, MCE_KEEP_SEVERITY);
}

TEST(MceSeverity, ContextIsUserOnlyAtPrivilegeThree)
{
	EXPECT_EQ(context_of(0x33), IN_USER);
	EXPECT_EQ(context_of(0x2b), IN_USER);
	EXPECT_EQ(context_of(0x10), IN_KERNEL);
	EXPECT_EQ(context_of(0x11), IN_KERNEL);
	EXPECT_EQ(context_of(0x12), IN_KERNEL);
}

TEST(MceBanks, SignalledMeansSWithRecoveryAndUcWithout)
{
	EXPECT_TRUE(is_signalled(VAL | S, true));
	EXPECT_FALSE(is_signalled(VAL | UC, true));
	EXPECT_TRUE(is_signalled(VAL | UC, false));
	EXPECT_FALSE(is_signalled(VAL | S, false));
}

TEST(MceBanks, ActionOptionalAddressNeedsPhysicalModeAndPageGranularity)
{
	const u64 phys = MCI_MISC_ADDR_PHYS << MCI_MISC_ADDR_MODE_SHIFT;
	EXPECT_TRUE(ao_address_usable(MISCV | ADDRV, phys | 12));
	EXPECT_TRUE(ao_address_usable(MISCV | ADDRV, phys | 6));
	EXPECT_FALSE(ao_address_usable(MISCV | ADDRV, phys | 13));
	EXPECT_FALSE(ao_address_usable(MISCV, phys | 6));
	EXPECT_FALSE(ao_address_usable(ADDRV, phys | 6));
	EXPECT_FALSE(ao_address_usable(MISCV | ADDRV, (1ULL << MCI_MISC_ADDR_MODE_SHIFT) | 6));
}

TEST(MceBanks, AddressBitsBelowTheGranularityAreClearedOnlyWithRecovery)
{
	EXPECT_EQ(trim_address(0x12345fff, MISCV, 12, true), 0x12345000u);
	EXPECT_EQ(trim_address(0x12345fff, MISCV, 12, false), 0x12345fffu);
	EXPECT_EQ(trim_address(0x12345fff, 0, 12, true), 0x12345fffu);
	EXPECT_EQ(trim_address(0x12345fff, MISCV, 0, true), 0x12345fffu);
	EXPECT_EQ(trim_address(~0ULL, MISCV, 63, true), 1ULL << 63);
}

TEST(MceBanks, SandyBridgeQuirkTakesExactlyTheRecoverableFetchOnBankZero)
{
	const u64 fetch = VAL | UC | EN | MISCV | ADDRV | S | AR | 0x150;
	EXPECT_TRUE(sandybridge_ifu_applies(0, fetch, MCIP));
	EXPECT_TRUE(sandybridge_ifu_applies(0, fetch | 0x1000, MCIP)); // filter bit ignored
	EXPECT_FALSE(sandybridge_ifu_applies(1, fetch, MCIP));
	EXPECT_FALSE(sandybridge_ifu_applies(0, fetch, MCIP | RIPV));
	EXPECT_FALSE(sandybridge_ifu_applies(0, fetch | PCC, MCIP));
	EXPECT_FALSE(sandybridge_ifu_applies(0, fetch | OVER, MCIP));
	EXPECT_FALSE(sandybridge_ifu_applies(0, (fetch & ~0xffffULL) | 0x134, MCIP));
}

TEST(MceOption, WordsAndNumbers)
{
	struct Case {
		const char *text;
		OptionWord word;
	};
	const Case cases[] = {
		{"", OptionWord::empty},
		{"=", OptionWord::empty},
		{"=off", OptionWord::off},
		{"off", OptionWord::off},
		{"=no_cmci", OptionWord::no_cmci},
		{"=dont_log_ce", OptionWord::dont_log_ce},
		{"=ignore_ce", OptionWord::ignore_ce},
		{"=bootlog", OptionWord::bootlog},
		{"=nobootlog", OptionWord::nobootlog},
		{"=bios_cmci_threshold", OptionWord::bios_cmci_threshold},
		{"=offx", OptionWord::unknown},
		{"=foo", OptionWord::unknown},
		{"==off", OptionWord::unknown},
		{"=2", OptionWord::numbers},
	};
	for (const Case &c : cases)
		EXPECT_EQ(parse_option(c.text).word, c.word) << c.text;
}

TEST(MceOption, ToleranceAndRendezvousTimeout)
{
	option_value v = parse_option("=2,500000");
	EXPECT_EQ(v.word, OptionWord::numbers);
	EXPECT_EQ(v.tolerant, 2);
	EXPECT_TRUE(v.has_monarch_timeout);
	EXPECT_EQ(v.monarch_timeout, 500000);
	v = parse_option("=3");
	EXPECT_EQ(v.tolerant, 3);
	EXPECT_FALSE(v.has_monarch_timeout);
	// A digit string past int range saturates instead of going negative.
	v = parse_option("=99999999999999999999,99999999999999999999");
	EXPECT_EQ(v.tolerant, 0x7fffffff);
	EXPECT_EQ(v.monarch_timeout, 0x7fffffff);
}

TEST(MceTimer, PeriodHalvesOnErrorsAndDoublesUpToTheInterval)
{
	constexpr unsigned long interval = 300; // seconds
	EXPECT_EQ(next_poll_period(1000, true, interval), 500u);
	EXPECT_EQ(next_poll_period(3, true, interval), MIN_POLL_PERIOD);
	EXPECT_EQ(next_poll_period(2, true, interval), MIN_POLL_PERIOD);
	EXPECT_EQ(next_poll_period(500, false, interval), 1000u);
	EXPECT_EQ(next_poll_period(300 * MCE_HZ, false, interval), 300 * MCE_HZ);
	EXPECT_EQ(next_poll_period(200 * MCE_HZ, false, interval), 300 * MCE_HZ);
	// An interval of 0 caps the period at 0: the timer stops.
	EXPECT_EQ(next_poll_period(500, false, 0), 0u);
}

TEST(MceTimer, TheLongestIntervalNeitherWrapsNorReachesHalfTheJiffiesRange)
{
	const unsigned long cap = round_to_second(MAX_CHECK_INTERVAL * MCE_HZ);
	EXPECT_GE(cap, MAX_CHECK_INTERVAL * MCE_HZ);
	EXPECT_LT(cap, ~0UL >> 1);
	// Doubling the longest period stays at the cap instead of wrapping.
	EXPECT_EQ(next_poll_period(cap, false, MAX_CHECK_INTERVAL), cap);
	EXPECT_EQ(next_poll_period(cap / 2 + 1, false, MAX_CHECK_INTERVAL), cap);
	// One second more would put the expiry past the quarter of the range.
	EXPECT_GT((MAX_CHECK_INTERVAL + 1) * MCE_HZ, ~0UL >> 2);
}

TEST(MceStorm, SixteenInterruptsWithinASecondMakeAStorm)
{
	storm_window w{0, 0};
	const unsigned long start = 10000;
	for (unsigned int i = 1; i <= CMCI_STORM_THRESHOLD; i++)
		EXPECT_FALSE(storm_count(w, start + i)) << i;
	EXPECT_TRUE(storm_count(w, start + 20));
}

TEST(MceStorm, ALateInterruptStartsANewWindow)
{
	storm_window w{0, 0};
	const unsigned long start = 10000;
	for (unsigned int i = 0; i < CMCI_STORM_THRESHOLD; i++)
		EXPECT_FALSE(storm_count(w, start));
	EXPECT_FALSE(storm_count(w, start + CMCI_STORM_INTERVAL + 1));
	EXPECT_EQ(w.count, 1u);
	EXPECT_EQ(w.stamp, start + CMCI_STORM_INTERVAL + 1);
}

TEST(MceRing, HoldsFifteenFramesInOrderAndDropsTheSixteenth)
{
	frame_ring r{};
	EXPECT_TRUE(ring_empty(r));
	for (unsigned long pfn = 1; pfn < MCE_RING_SIZE; pfn++)
		EXPECT_TRUE(ring_add(r, pfn)) << pfn;
	EXPECT_FALSE(ring_add(r, 99));
	unsigned long pfn = 0;
	for (unsigned long want = 1; want < MCE_RING_SIZE; want++) {
		ASSERT_TRUE(ring_get(r, pfn));
		EXPECT_EQ(pfn, want);
	}
	EXPECT_FALSE(ring_get(r, pfn));
	// Wrapping around keeps the order.
	for (unsigned long i = 0; i < 40; i++) {
		ASSERT_TRUE(ring_add(r, i));
		ASSERT_TRUE(ring_get(r, pfn));
		EXPECT_EQ(pfn, i);
	}
}

} // namespace
