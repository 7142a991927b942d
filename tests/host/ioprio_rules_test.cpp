// I/O priorities: the value encoding, the checks ioprio_set makes before
// it looks for a task, and the rule that keeps the better of two.
#include <gtest/gtest.h>

#include "kapi.h"

#include "../../block/ioprio-rules.h"

namespace {

TEST(IoprioEncoding, ClassAndLevelSplit)
{
	EXPECT_EQ(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7), 0x4007);
	EXPECT_EQ(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0), 0x2000);
	EXPECT_EQ(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0x1FFF), 0x7FFF);
	EXPECT_EQ(IOPRIO_PRIO_CLASS(0x4007), IOPRIO_CLASS_BE);
	EXPECT_EQ(IOPRIO_PRIO_DATA(0x4007), 7);
	EXPECT_EQ(IOPRIO_PRIO_CLASS(0x7FFF), IOPRIO_CLASS_IDLE);
	EXPECT_EQ(IOPRIO_PRIO_DATA(0x7FFF), 0x1FFF);
}

struct CheckCase {
	const char *name;
	int ioprio;
	bool admin;
	int want;
};

TEST(IoprioCheck, ByClassLevelAndCapability)
{
	const CheckCase cases[] = {
		{"rt 0 with admin", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0), true, 0},
		{"rt 7 with admin", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 7), true, 0},
		{"rt 0 without admin", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0), false, -EPERM},
		// The capability is asked before the level.
		{"rt 8 without admin", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 8), false, -EPERM},
		{"rt 8 with admin", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 8), true, -EINVAL},
		{"be 0", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0), false, 0},
		{"be 7", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7), false, 0},
		{"be 8", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 8), false, -EINVAL},
		{"be top level bits", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0x1FFF), true, -EINVAL},
		{"idle 0", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), false, 0},
		{"idle 5000", IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 5000), false, 0},
		{"none 0", 0, false, 0},
		{"none 4", 4, false, -EINVAL},
		{"class 4", IOPRIO_PRIO_VALUE(4, 0), true, -EINVAL},
		{"class 7", IOPRIO_PRIO_VALUE(7, 0), true, -EINVAL},
		{"above sixteen bits", 0x10000 | IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1), true, -EINVAL},
		{"negative", -1, true, -EINVAL},
		{"most negative", INT32_MIN, true, -EINVAL},
	};
	for (const CheckCase &c : cases)
		EXPECT_EQ(ioprio_rules::check_value(c.ioprio, c.admin), c.want) << c.name;
}

TEST(IoprioCheck, Selectors)
{
	EXPECT_FALSE(ioprio_rules::known_selector(0));
	EXPECT_TRUE(ioprio_rules::known_selector(IOPRIO_WHO_PROCESS));
	EXPECT_TRUE(ioprio_rules::known_selector(IOPRIO_WHO_PGRP));
	EXPECT_TRUE(ioprio_rules::known_selector(IOPRIO_WHO_USER));
	EXPECT_FALSE(ioprio_rules::known_selector(4));
	EXPECT_FALSE(ioprio_rules::known_selector(-1));
}

struct BestCase {
	int a, b, want;
};

TEST(IoprioBest, ClassThenLevel)
{
	constexpr int be_norm = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4);
	const BestCase cases[] = {
		// Real-time beats best-effort whatever the levels.
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 6),
		 IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 6)},
		// Within a class the lower level.
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1),
		 IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 1)},
		// Best-effort beats idle.
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7),
		 IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7)},
		// Class none stands as best-effort level 4 and comes back so.
		{0, 4, be_norm},
		{4, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 5), be_norm},
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3), 4, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3)},
		{4, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), be_norm},
		{IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 7), 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 7)},
	};
	for (const BestCase &c : cases) {
		EXPECT_EQ(ioprio_rules::best(static_cast<unsigned short>(c.a), static_cast<unsigned short>(c.b)), c.want)
			<< c.a << " vs " << c.b;
		EXPECT_EQ(ioprio_rules::best(static_cast<unsigned short>(c.b), static_cast<unsigned short>(c.a)), c.want)
			<< c.b << " vs " << c.a;
	}
}

} // namespace
