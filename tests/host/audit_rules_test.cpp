// The audit record path's decisions: the rate limit and its window, the
// report of lost records, the backlog and its reserve, the hold queue,
// who may send which control message, and the checks of a status change.
#include <gtest/gtest.h>

#include <cstring>

#include "../../kernel/audit_rules.h"

namespace {

using namespace audit_rules;

TEST(AuditRate, NoLimitPassesEverythingAndCountsNothing)
{
	RateWindow w;
	for (int i = 0; i < 1000; i++)
		EXPECT_TRUE(rate_pass(w, 0, 5));
	EXPECT_EQ(w.messages, 0u);
}

TEST(AuditRate, AfterTheResetNineMorePassThenTheWindowIsFull)
{
	RateWindow w;
	w.messages = 20;
	w.last_check = 0;
	// The first record after the window resets the counter and passes.
	EXPECT_TRUE(rate_pass(w, 10, 1000));
	EXPECT_EQ(w.last_check, 1000u);
	for (int i = 0; i < 9; i++)
		EXPECT_TRUE(rate_pass(w, 10, 1000 + i)) << i;
	// Within 250 jiffies of the reset, the next ones are lost.
	EXPECT_FALSE(rate_pass(w, 10, 1100));
	EXPECT_FALSE(rate_pass(w, 10, 1250));
	// More than 250 jiffies later the window starts again.
	EXPECT_TRUE(rate_pass(w, 10, 1251));
	EXPECT_EQ(w.messages, 0u);
}

TEST(AuditRate, WindowSurvivesTheJiffiesWrap)
{
	RateWindow w;
	w.messages = 5;
	w.last_check = ~0UL - 100;
	EXPECT_FALSE(rate_pass(w, 5, 100)); // 201 jiffies after the reset
	EXPECT_TRUE(rate_pass(w, 5, 200));  // 301 after
}

TEST(AuditLost, ReportedAlwaysWhenHaltingOrUnlimitedElseOnceAWindow)
{
	unsigned long last = 0;
	EXPECT_TRUE(lost_report_due(2, 10, last, 1));
	EXPECT_TRUE(lost_report_due(1, 0, last, 1));
	EXPECT_EQ(last, 0u);
	EXPECT_TRUE(lost_report_due(1, 10, last, 300));
	EXPECT_EQ(last, 300u);
	EXPECT_FALSE(lost_report_due(1, 10, last, 550));
	EXPECT_TRUE(lost_report_due(0, 10, last, 551));
}

TEST(AuditBacklog, LimitAndReserve)
{
	const struct {
		u32 queued;
		unsigned int limit, reserve;
		bool full;
	} cases[] = {
		{1000000, 0, 0, false}, // no limit
		{64, 64, 0, false},	// at the limit there is room
		{65, 64, 0, true},
		{69, 64, backlog_reserve, false}, // atomic callers may go to limit + 5
		{70, 64, backlog_reserve, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(backlog_full(c.queued, c.limit, c.reserve), c.full) << c.queued << " " << c.limit;
}

TEST(AuditHold, OnlyWhenEnabledAtBootAndBelowTheLimit)
{
	EXPECT_FALSE(hold_keeps(0, 0, 64));
	EXPECT_TRUE(hold_keeps(1, 63, 64));
	EXPECT_FALSE(hold_keeps(1, 64, 64));
	EXPECT_TRUE(hold_keeps(1, 100000, 0));
}

TEST(AuditPermission, TypesAndTheirNeeds)
{
	const struct {
		int type;
		MsgPermission need;
	} cases[] = {
		{AUDIT_GET, MsgPermission::control},
		{AUDIT_SET, MsgPermission::control},
		{AUDIT_LIST, MsgPermission::unsupported},
		{AUDIT_ADD, MsgPermission::unsupported},
		{AUDIT_DEL, MsgPermission::unsupported},
		{AUDIT_USER, MsgPermission::write},
		{1006, MsgPermission::invalid},
		{1009, MsgPermission::invalid},
		{AUDIT_SIGNAL_INFO, MsgPermission::control},
		{AUDIT_ADD_RULE, MsgPermission::control},
		{AUDIT_GET_FEATURE, MsgPermission::control},
		{1020, MsgPermission::invalid},
		{1099, MsgPermission::invalid},
		{AUDIT_FIRST_USER_MSG, MsgPermission::write},
		{AUDIT_USER_AVC, MsgPermission::write},
		{AUDIT_LAST_USER_MSG, MsgPermission::write},
		{1200, MsgPermission::invalid},
		{2099, MsgPermission::invalid},
		{AUDIT_FIRST_USER_MSG2, MsgPermission::write},
		{AUDIT_LAST_USER_MSG2, MsgPermission::write},
		{3000, MsgPermission::invalid},
		{0, MsgPermission::invalid},
		{AUDIT_CONFIG_CHANGE, MsgPermission::invalid},
	};
	for (const auto &c : cases)
		EXPECT_EQ(msg_permission(c.type), c.need) << c.type;
}

TEST(AuditStatus, FieldChecks)
{
	EXPECT_EQ(check_enabled(0), 0);
	EXPECT_EQ(check_enabled(2), 0);
	EXPECT_EQ(check_enabled(3), -EINVAL);
	EXPECT_EQ(check_failure(2), 0);
	EXPECT_EQ(check_failure(0xffffffffu), -EINVAL);
	// The wait time needs the whole record and at most ten times the default.
	EXPECT_EQ(check_backlog_wait_time(40, 150000), 0);
	EXPECT_EQ(check_backlog_wait_time(40, 0), 0);
	EXPECT_EQ(check_backlog_wait_time(36, 100), -EINVAL);
	EXPECT_EQ(check_backlog_wait_time(40, 150001), -EINVAL);
	EXPECT_EQ(check_backlog_wait_time(40, 0x80000000u), -EINVAL);
}

TEST(AuditTtyStatus, EachFieldIsZeroOrOne)
{
	struct Case {
		u32 enabled, log_passwd;
		int result;
	} cases[] = {
		{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
		{2, 0, -EINVAL}, {0, 2, -EINVAL}, {0xffffffffu, 1, -EINVAL}, {1, 0x80000000u, -EINVAL},
	};
	for (const Case &c : cases) {
		const struct audit_tty_status s = {c.enabled, c.log_passwd};
		EXPECT_EQ(check_tty_status(s), c.result) << c.enabled << " " << c.log_passwd;
	}
}

TEST(AuditUserMessage, TextStopsAtNulTheCapOrThePayload)
{
	EXPECT_EQ(user_msg_len("hello", 5), 5u);
	EXPECT_EQ(user_msg_len("hel\0lo", 6), 3u);
	EXPECT_EQ(user_msg_len("hello", 2), 2u);
	EXPECT_EQ(user_msg_len("", 0), 0u);
	static char big[9000];
	memset(big, 'a', sizeof(big));
	EXPECT_EQ(user_msg_len(big, sizeof(big)), user_msg_max);
	EXPECT_EQ(user_tty_len("ab\0", 3), 2u);
	EXPECT_EQ(user_tty_len("ab", 2), 2u);
	EXPECT_EQ(user_tty_len("a\0\0", 3), 2u);
	EXPECT_EQ(user_tty_len("", 0), 0u);
}

TEST(AuditStatus, WireLayout)
{
	struct audit_status s = {};
	s.backlog_wait_time = 0x01020304;
	unsigned char bytes[40];
	memcpy(bytes, &s, sizeof(bytes));
	EXPECT_EQ(bytes[36], 0x04);
	EXPECT_EQ(bytes[39], 0x01);
}

} // namespace
