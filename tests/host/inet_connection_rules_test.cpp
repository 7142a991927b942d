// Connection sockets' arithmetic: who may share a port, the SYN table's
// size, when a request expires, the connect-time port walk, and sequence
// comparison across the 2^32 wrap.
#include <gtest/gtest.h>

#include "case_with.h"

#include <set>

#include "../../net/ipv4/inet_connection_rules.h"
#include <varno/tcp_seq.h>

namespace {

using namespace inet_connection_rules;

constexpr u32 kAddrA = 0x0100007f; // 127.0.0.1 as stored
constexpr u32 kAddrB = 0x0200007f;

BindOwner plain(u32 addr = 0) { return {false, false, false, false, 1000, 0, addr}; }

TEST(inet_connection_rules, bind_conflict_table)
{
	const BindOwner reuse = with(plain(), [](BindOwner &o) { o.reuse = true; });
	const BindOwner reuse_listen = with(reuse, [](BindOwner &o) { o.listening = true; });
	const BindOwner rport = with(plain(), [](BindOwner &o) { o.reuseport = true; });
	const BindOwner rport_other_user = with(rport, [](BindOwner &o) { o.uid = 2000; });
	const BindOwner rport_tw_other_user = with(rport_other_user, [](BindOwner &o) { o.timewait = true; });
	struct Case {
		const char *what;
		BindOwner sk, sk2;
		bool relax, conflict;
	} cases[] = {
		{"two plain sockets on the wildcard", plain(), plain(), true, true},
		{"plain on distinct addresses", plain(kAddrA), plain(kAddrB), true, false},
		{"plain against a wildcard owner", plain(kAddrA), plain(), true, true},
		{"both reuse, neither listens", reuse, reuse, true, false},
		{"both reuse, not relaxed", reuse, reuse, false, true},
		{"both reuse, the owner listens", reuse, reuse_listen, true, true},
		{"port reuse by one user", rport, rport, true, false},
		{"port reuse by two users", rport, rport_other_user, true, true},
		{"port reuse against another user's TIME-WAIT", rport, rport_tw_other_user, true, false},
		{"different bound devices never clash",
		 with(plain(), [](BindOwner &o) { o.bound_dev_if = 2; }),
		 with(plain(), [](BindOwner &o) { o.bound_dev_if = 3; }), true, false},
		{"one bound device against an unbound owner",
		 with(plain(), [](BindOwner &o) { o.bound_dev_if = 2; }), plain(), true, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(bind_conflicts(c.sk, c.sk2, c.relax), c.conflict) << c.what;
}

TEST(inet_connection_rules, syn_table_size)
{
	struct Case {
		u32 backlog, max_syn_backlog, entries;
		u8 log;
	} cases[] = {
		{0, 256, 16, 4},    // at least 8, plus one, rounded up
		{8, 256, 16, 4},
		{15, 256, 16, 4},
		{16, 256, 32, 5},
		{128, 256, 256, 8},
		{256, 256, 512, 9},
		{1000, 256, 512, 9}, // bounded by the system limit
		{1000, 128, 256, 8},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(syn_table_entries(c.backlog, c.max_syn_backlog), c.entries) << c.backlog;
		EXPECT_EQ(syn_table_log(c.entries), c.log) << c.backlog;
	}
}

TEST(inet_connection_rules, syn_ack_expiry)
{
	struct Case {
		int num_timeout;
		bool acked;
		int thresh, max_retries, defer;
		bool expire, resend;
	} cases[] = {
		{0, false, 5, 5, 0, false, true},
		{4, false, 5, 5, 0, false, true},
		{5, false, 5, 5, 0, true, true},
		// Deferred accept: an acknowledged request waits quietly until
		// its count reaches the deferral minus one.
		{1, true, 5, 3, 3, false, false},
		{2, true, 5, 3, 3, false, true},
		{5, true, 5, 3, 3, true, true},
		{5, true, 5, 6, 6, false, true},
		{6, true, 5, 6, 6, true, true},
	};
	for (const auto &c : cases) {
		const auto d = syn_ack_recalc(c.num_timeout, c.acked, c.thresh, c.max_retries, c.defer);
		EXPECT_EQ(d.expire, c.expire) << c.num_timeout << " " << c.defer;
		EXPECT_EQ(d.resend, c.resend) << c.num_timeout << " " << c.defer;
	}
}

TEST(inet_connection_rules, syn_ack_threshold_under_pressure)
{
	// A table of 16 (log 4) below half full keeps the full retries.
	EXPECT_EQ(syn_ack_thresh(5, 7, 0, 4), 5);
	// Half full with all requests young: still 5.
	EXPECT_EQ(syn_ack_thresh(5, 8, 8, 4), 5);
	// Half full with mostly old requests: fewer, never below 2.
	EXPECT_EQ(syn_ack_thresh(5, 8, 3, 4), 4);
	EXPECT_EQ(syn_ack_thresh(5, 8, 2, 4), 3);
	EXPECT_EQ(syn_ack_thresh(5, 16, 0, 4), 2);
}

TEST(inet_connection_rules, connect_port_walk_covers_the_range_once)
{
	struct Case {
		int low, high;
		u32 offset;
	} cases[] = {{32768, 61000, 0}, {32768, 61000, 0xdeadbeef}, {1000, 1000, 7}, {40000, 40009, 3}};
	for (const auto &c : cases) {
		const int remaining = c.high - c.low + 1;
		std::set<int> seen;
		for (int i = 1; i <= remaining; i++) {
			const int port = connect_port(c.low, remaining, i, c.offset);
			EXPECT_GE(port, c.low);
			EXPECT_LE(port, c.high);
			seen.insert(port);
		}
		EXPECT_EQ(static_cast<int>(seen.size()), remaining) << c.low << ".." << c.high;
	}
	// Consecutive searches for one destination start on adjacent ports.
	EXPECT_EQ(connect_port(32768, 100, 1, 10) + 1, connect_port(32768, 100, 1, 11));
}

TEST(tcp_seq, comparison_across_the_wrap)
{
	struct Case {
		u32 a, b;
		bool before;
	} cases[] = {
		{1, 2, true},
		{2, 1, false},
		{5, 5, false},
		{0xfffffff0u, 0x10u, true}, // the wrap: 0xfffffff0 is just before 0x10
		{0x10u, 0xfffffff0u, false},
		{0, 0x7fffffffu, true},
		{0, 0x80000001u, false}, // more than half the space away: after
	};
	for (const auto &c : cases) {
		EXPECT_EQ(before(c.a, c.b), c.before) << std::hex << c.a << " " << c.b;
		EXPECT_EQ(after(c.b, c.a), c.before) << std::hex << c.a << " " << c.b;
	}
	EXPECT_TRUE(between(0x5u, 0xfffffff0u, 0x10u));
	EXPECT_TRUE(between(0xfffffff0u, 0xfffffff0u, 0x10u));
	EXPECT_TRUE(between(0x10u, 0xfffffff0u, 0x10u));
	EXPECT_FALSE(between(0x11u, 0xfffffff0u, 0x10u));
	EXPECT_FALSE(between(0xffffffefu, 0xfffffff0u, 0x10u));
}

} // namespace
