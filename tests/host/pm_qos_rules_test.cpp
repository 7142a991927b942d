// Quality-of-service decisions: which value a set of requests settles on,
// what a flag query answers, how a user flags request changes, and how a
// write to a class device is read.
#include <gtest/gtest.h>

#include <varno/pm_qos_rules.h>

namespace {

using namespace pm_qos_rules;

struct AggregateCase {
	const char *name;
	enum pm_qos_type type;
	bool empty;
	s32 smallest, largest, no_constraint;
	s32 expected;
};

TEST(PmQosAggregate, TheSmallestOrLargestRequestOrNoConstraint)
{
	const AggregateCase cases[] = {
		{"minimum with requests", PM_QOS_MIN, false, 50, 100, 2000000000, 50},
		{"maximum with requests", PM_QOS_MAX, false, 50, 100, 0, 100},
		{"minimum without requests", PM_QOS_MIN, true, 0, 0, 2000000000, 2000000000},
		{"maximum without requests", PM_QOS_MAX, true, 0, 0, 0, 0},
		{"tolerance without requests", PM_QOS_MIN, true, 0, 0, -1, -1},
		{"negative request wins a minimum", PM_QOS_MIN, false, -5, 7, 0, -5},
	};
	for (const auto &c : cases) {
		const Aggregate a = aggregate(c.type, c.empty, c.smallest, c.largest, c.no_constraint);
		EXPECT_TRUE(a.known) << c.name;
		EXPECT_EQ(a.value, c.expected) << c.name;
	}
}

TEST(PmQosAggregate, AnUnknownTypeHasNoAnswer)
{
	EXPECT_FALSE(aggregate(PM_QOS_UNITIALIZED, false, 1, 2, 3).known);
	// An empty set answers whatever its type.
	EXPECT_TRUE(aggregate(PM_QOS_UNITIALIZED, true, 1, 2, 3).known);
}

TEST(PmQosRequestedValue, MinusOneStandsForTheDefault)
{
	EXPECT_EQ(requested_value(-1, 2000000000), 2000000000);
	EXPECT_EQ(requested_value(-1, 0), 0);
	EXPECT_EQ(requested_value(0, 2000000000), 0);
	EXPECT_EQ(requested_value(-2, 7), -2);
}

TEST(PmQosFlagsStatus, NoneSomeOrAllOfTheMask)
{
	struct {
		s32 effective, mask;
		enum pm_qos_flags_status expected;
	} const cases[] = {
		{0x3, 0x3, PM_QOS_FLAGS_ALL},
		{0x3, 0x1, PM_QOS_FLAGS_ALL},
		{0x1, 0x3, PM_QOS_FLAGS_SOME},
		{0x2, 0x1, PM_QOS_FLAGS_NONE},
		{0x0, 0x3, PM_QOS_FLAGS_NONE},
	};
	for (const auto &c : cases)
		EXPECT_EQ(flags_status(c.effective, c.mask), c.expected) << c.effective << " " << c.mask;
}

TEST(PmQosChangedFlags, SetAndClearOnlyTheMask)
{
	EXPECT_EQ(changed_flags(0x1, DEVQOS_FLAG_REMOTE_WAKEUP, true), 0x3);
	EXPECT_EQ(changed_flags(0x3, DEVQOS_FLAG_NO_POWER_OFF, false), 0x2);
	EXPECT_EQ(changed_flags(0x0, DEVQOS_FLAG_NO_POWER_OFF, false), 0x0);
	EXPECT_EQ(changed_flags(0x2, DEVQOS_FLAG_REMOTE_WAKEUP, true), 0x2);
}

TEST(PmQosWriteForm, OnlyFourBytesAreTakenRaw)
{
	EXPECT_EQ(write_form(4), WriteForm::raw);
	// "14" and "0x14\n" are text; a four-character text is a raw value.
	for (unsigned long count : {0UL, 1UL, 2UL, 3UL, 5UL, 11UL})
		EXPECT_EQ(write_form(count), WriteForm::hex_text) << count;
}

} // namespace
