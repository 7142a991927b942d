// The connector's checks on messages from programs and the process-events
// control decisions, as tables: identifier matching, the netlink and
// connector lengths a message is dropped for, and what LISTEN, IGNORE and
// the rest do to the listener count and its acknowledgement.
#include <gtest/gtest.h>

#include <varno/cn_proc_rules.h>
#include <varno/connector_rules.h>

namespace {

TEST(ConnectorRules, IdentifiersMatchOnBothParts)
{
	struct Case {
		cb_id a, b;
		bool equal;
	} cases[] = {
		{{1, 1}, {1, 1}, true},
		{{1, 1}, {1, 2}, false},
		{{1, 1}, {2, 1}, false},
		{{0, 0}, {0, 0}, true},
		{{0xffffffff, 7}, {0xffffffff, 7}, true},
		{{7, 0xffffffff}, {0xffffffff, 7}, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(connector_rules::ids_equal(c.a, c.b), c.equal) << c.a.idx << ":" << c.a.val;
}

TEST(ConnectorRules, MessagesDroppedForTheirLengths)
{
	struct Case {
		const char *what;
		u32 packet_len, nlmsg_len;
		bool accepted;
	} cases[] = {
		{"shorter than a netlink header", 15, 36, false},
		{"netlink length below its own header", 40, 12, false},
		{"19-byte connector payload (length 35)", 35, 35, false},
		{"bare connector header (length 36)", 36, 36, true},
		{"control message (length 40)", 40, 40, true},
		{"packet shorter than its message", 39, 40, false},
		{"packet longer than its message", 64, 40, true},
		{"payload of exactly 16384 bytes", 16 + 16384, 16 + 16384, true},
		{"payload over 16384 bytes", 16 + 16385, 16 + 16385, false},
		{"netlink length that would wrap", 64, 0xffffffff, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(connector_rules::header_acceptable(c.packet_len, c.nlmsg_len), c.accepted) << c.what;
}

TEST(ConnectorRules, DataMustLieInsideTheMessage)
{
	struct Case {
		u32 nlmsg_len, data_len;
		bool fits;
	} cases[] = {
		{36, 0, true},  {36, 1, false}, {36, 4, false}, {40, 4, true},
		{40, 5, false}, {40, 3, true},  {40, 0xffff, false}, {16 + 16384, 16384 - 20, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(connector_rules::data_fits(c.nlmsg_len, c.data_len), c.fits)
			<< c.nlmsg_len << " " << c.data_len;
}

TEST(CnProcRules, ControlMessageOutcomes)
{
	struct Case {
		const char *what;
		u16 len;
		bool initial, net_admin;
		u32 op;
		bool ignored;
		int err, delta;
	} cases[] = {
		{"LISTEN", 4, true, true, PROC_CN_MCAST_LISTEN, false, 0, 1},
		{"IGNORE", 4, true, true, PROC_CN_MCAST_IGNORE, false, 0, -1},
		{"other operation", 4, true, true, 3, false, EINVAL, 0},
		{"operation 0", 4, true, true, 0, false, EINVAL, 0},
		{"unprivileged LISTEN", 4, true, false, PROC_CN_MCAST_LISTEN, false, EPERM, 0},
		{"unprivileged bad operation: the privilege first", 4, true, false, 9, false, EPERM, 0},
		{"3 data bytes", 3, true, true, PROC_CN_MCAST_LISTEN, true, 0, 0},
		{"8 data bytes", 8, true, true, PROC_CN_MCAST_LISTEN, true, 0, 0},
		{"from another namespace", 4, false, true, PROC_CN_MCAST_LISTEN, true, 0, 0},
	};
	for (const Case &c : cases) {
		const cn_proc_rules::ControlOutcome o = cn_proc_rules::control(c.len, c.initial, c.net_admin, c.op);
		EXPECT_EQ(o.ignored, c.ignored) << c.what;
		EXPECT_EQ(o.err, c.err) << c.what;
		EXPECT_EQ(o.listener_delta, c.delta) << c.what;
	}
}

TEST(CnProcRules, ListenerCountNeverBelowZeroAndAcknowledgedOnlyWhileListened)
{
	EXPECT_EQ(cn_proc_rules::listeners_after(0, 1), 1);
	EXPECT_EQ(cn_proc_rules::listeners_after(2, -1), 1);
	EXPECT_EQ(cn_proc_rules::listeners_after(1, -1), 0);
	// A stray IGNORE must not leave the next LISTEN without events.
	EXPECT_EQ(cn_proc_rules::listeners_after(0, -1), 0);
	EXPECT_EQ(cn_proc_rules::listeners_after(cn_proc_rules::listeners_after(0, -1), 1), 1);
	EXPECT_FALSE(cn_proc_rules::acknowledged(0));
	EXPECT_TRUE(cn_proc_rules::acknowledged(1));
	EXPECT_TRUE(cn_proc_rules::acknowledged(5));
}

TEST(CnProcRules, OnlyUserAndGroupChangesMakeIdRecords)
{
	EXPECT_TRUE(cn_proc_rules::id_event_known(PROC_EVENT_UID));
	EXPECT_TRUE(cn_proc_rules::id_event_known(PROC_EVENT_GID));
	for (u32 which : {0u, 1u, 2u, 8u, 0x44u, PROC_EVENT_SID, PROC_EVENT_EXIT})
		EXPECT_FALSE(cn_proc_rules::id_event_known(which)) << which;
}

} // namespace
