// The IPv4 option parser over byte arrays: what it records, what it fills
// in, and the byte its error points at (the offset an ICMP parameter
// problem reports, counted from the start of the IP header).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <varno/ip_options_rules.h>

namespace {

struct FakeEnv {
	bool has_route = false;
	bool privileged = false;
	u32 local = 0x0100000A;  // 10.0.0.1 in network order
	u32 unicast = 0x0200000A; // 10.0.0.2: an ordinary address elsewhere
	u32 time = 0x78563412;
	bool routed() const { return has_route; }
	u32 spec_dst() const { return local; }
	u32 now() const { return time; }
	bool is_unicast(u32 a) const { return a == unicast; }
	bool capable() const { return privileged; }
};

struct Parsed {
	int result;
	unsigned int error_at;
	ip_options opt;
	std::vector<u8> bytes;
};

Parsed parse(std::vector<u8> bytes, bool packet, FakeEnv env = {})
{
	Parsed p{};
	p.opt.optlen = static_cast<u8>(bytes.size());
	p.result = ip_options_rules::compile(p.opt, bytes.data(), packet, env, &p.error_at);
	p.bytes = bytes;
	return p;
}

// Rejected options: the byte the parameter problem points at.
TEST(ip_options_parser, error_pointer_table)
{
	struct Case {
		const char *what;
		std::vector<u8> bytes;
		bool packet;
		unsigned int error_at;
	} cases[] = {
		{"length byte missing", {IPOPT_RR}, true, 20},
		{"length below 2", {IPOPT_RR, 1, 4, 0}, true, 20},
		{"length beyond the options", {IPOPT_NOOP, IPOPT_RR, 11, 4, 0, 0, 0, 0}, true, 21},
		{"record route length below 3", {IPOPT_RR, 2, 0, 0}, true, 21},
		{"record route pointer below 4", {IPOPT_RR, 7, 3, 0, 0, 0, 0, 0}, true, 22},
		{"record route slot cut short", {IPOPT_RR, 6, 4, 0, 0, 0, 0, 0}, true, 22},
		{"second record route", {IPOPT_RR, 3, 4, IPOPT_RR, 3, 4, 0, 0}, true, 23},
		{"timestamp length below 4", {IPOPT_TIMESTAMP, 3, 5, 0}, true, 21},
		{"timestamp pointer below 5", {IPOPT_TIMESTAMP, 8, 4, 0, 0, 0, 0, 0}, true, 22},
		{"timestamp with address needs 8 bytes", {IPOPT_TIMESTAMP, 8, 5, 1, 0, 0, 0, 0}, true, 22},
		{"timestamp overflow at 15", {IPOPT_TIMESTAMP, 4, 5, 0xF0}, true, 23},
		{"unknown timestamp flag from a user", {IPOPT_TIMESTAMP, 8, 5, 2, 0, 0, 0, 0}, false, 23},
		{"source route length below 3", {IPOPT_LSRR, 2, 0, 0}, true, 21},
		{"source route pointer below 4", {IPOPT_LSRR, 7, 3, 0, 0, 0, 0, 0}, true, 22},
		{"second source route", {IPOPT_LSRR, 3, 4, IPOPT_SSRR, 3, 4, 0, 0}, true, 23},
		{"user source route without room", {IPOPT_LSRR, 3, 4, 0}, false, 21},
		{"user source route pointer not 4", {IPOPT_LSRR, 7, 8, 1, 2, 3, 4, 0}, false, 21},
		{"router alert length below 4", {IPOPT_RA, 3, 0, 0}, true, 21},
		{"cipso from an unprivileged user", {IPOPT_CIPSO, 8, 0, 0, 0, 1, 0, 0}, false, 20},
		{"cipso length below 8", {IPOPT_CIPSO, 6, 0, 0, 0, 1, 0, 0}, true, 21},
		{"cipso domain 0", {IPOPT_CIPSO, 8, 0, 0, 0, 0, 1, 2}, true, 22},
		{"cipso tag length 0", {IPOPT_CIPSO, 8, 0, 0, 0, 1, 1, 0}, true, 27},
		{"cipso tag beyond the option", {IPOPT_CIPSO, 8, 0, 0, 0, 1, 1, 3}, true, 27},
		{"unknown option from an unprivileged user", {IPOPT_SEC, 4, 0, 0}, false, 20},
	};
	for (const auto &c : cases) {
		const Parsed p = parse(c.bytes, c.packet);
		EXPECT_EQ(p.result, -1) << c.what;
		EXPECT_EQ(p.error_at, c.error_at) << c.what;
	}
}

TEST(ip_options_parser, accepted_table)
{
	struct Case {
		const char *what;
		std::vector<u8> bytes;
		bool packet;
	} cases[] = {
		{"no-operations and end", {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END}, true},
		{"full record route", {IPOPT_RR, 7, 8, 1, 2, 3, 4, 0}, true},
		{"unknown options pass in packets", {IPOPT_SEC, 4, 0, 0, IPOPT_SID, 4, 0, 0}, true},
		{"cipso with one tag", {IPOPT_CIPSO, 10, 0, 0, 0, 1, 1, 4, 0, 0, 0, 0}, true},
		{"router alert", {IPOPT_RA, 4, 0, 0}, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse(c.bytes, c.packet).result, 0) << c.what;
}

TEST(ip_options_parser, user_record_route_length_39)
{
	std::vector<u8> rr(40, 0);
	rr[0] = IPOPT_RR;
	rr[1] = 39;
	rr[2] = 4;
	Parsed p = parse(rr, false);
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.opt.rr, 20);
	EXPECT_TRUE(p.opt.rr_needaddr);
	EXPECT_EQ(p.bytes[2], 8); // the slot is reserved for the sender

	rr[2] = 3;
	p = parse(rr, false);
	EXPECT_EQ(p.result, -1);
	EXPECT_EQ(p.error_at, 22u);
}

TEST(ip_options_parser, bytes_after_end_of_list_are_zeroed)
{
	const Parsed p = parse({IPOPT_NOOP, IPOPT_END, 5, 0, 7, 0, 0, 9}, true);
	EXPECT_EQ(p.result, 0);
	EXPECT_TRUE(p.opt.is_changed);
	EXPECT_EQ(p.bytes, (std::vector<u8>{IPOPT_NOOP, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ip_options_parser, full_timestamp_counts_overflow)
{
	Parsed p = parse({IPOPT_TIMESTAMP, 4, 5, 0xE0}, true);
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.bytes[3], 0xF0);
	EXPECT_TRUE(p.opt.is_changed);
	EXPECT_EQ(p.opt.ts, 20);

	p = parse({IPOPT_TIMESTAMP, 4, 5, 0xF0}, true);
	EXPECT_EQ(p.result, -1);
	EXPECT_EQ(p.error_at, 23u);
}

TEST(ip_options_parser, routed_packet_records_address_and_time)
{
	FakeEnv env;
	env.has_route = true;
	const Parsed p = parse({IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_TIMESTAMP, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, env);
	ASSERT_EQ(p.result, 0);
	u32 rr_slot, ts_addr, ts_time;
	std::memcpy(&rr_slot, &p.bytes[3], 4);
	std::memcpy(&ts_addr, &p.bytes[11], 4);
	std::memcpy(&ts_time, &p.bytes[15], 4);
	EXPECT_EQ(rr_slot, env.local);
	EXPECT_EQ(ts_addr, env.local);
	EXPECT_EQ(ts_time, env.time);
	EXPECT_EQ(p.bytes[2], 8);
	EXPECT_EQ(p.bytes[9], 13);
	EXPECT_TRUE(p.opt.rr_needaddr && p.opt.ts_needaddr && p.opt.ts_needtime && p.opt.is_changed);
}

TEST(ip_options_parser, prespecified_timestamp_skips_other_hosts)
{
	FakeEnv env;
	std::vector<u8> ts = {IPOPT_TIMESTAMP, 12, 5, IPOPT_TS_PRESPEC, 0, 0, 0, 0, 0, 0, 0, 0};
	std::memcpy(&ts[4], &env.unicast, 4);
	Parsed p = parse(ts, true, env);
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.bytes[2], 5); // not ours to stamp
	EXPECT_FALSE(p.opt.ts_needtime);

	std::memcpy(&ts[4], &env.local, 4);
	p = parse(ts, true, env);
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.bytes[2], 13);
	u32 stamped;
	std::memcpy(&stamped, &p.bytes[8], 4);
	EXPECT_EQ(stamped, env.time);
}

TEST(ip_options_parser, user_source_route_moves_first_hop)
{
	const Parsed p = parse({IPOPT_LSRR, 11, 4, 1, 1, 1, 1, 2, 2, 2, 2, IPOPT_END}, false);
	ASSERT_EQ(p.result, 0);
	EXPECT_EQ(p.opt.faddr, 0x01010101u);
	EXPECT_EQ(p.bytes[3], 2);
	EXPECT_EQ(p.opt.srr, 20);
	EXPECT_FALSE(p.opt.is_strictroute);
}

TEST(ip_options_fragments, options_without_copied_bit_become_no_operations)
{
	std::vector<u8> bytes = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_LSRR, 7, 4, 1, 2, 3, 4, IPOPT_TIMESTAMP, 4, 5, 0, IPOPT_NOOP, 0};
	ip_options_rules::clean_for_fragment(bytes.data(), static_cast<int>(bytes.size()));
	EXPECT_EQ(bytes, (std::vector<u8>{1, 1, 1, 1, 1, 1, 1, IPOPT_LSRR, 7, 4, 1, 2, 3, 4, 1, 1, 1, 1, IPOPT_NOOP, 0}));
}

} // namespace
