// Finding the MD5 signature option among a header's option bytes: where
// the digest starts, and the malformed or short option areas that count
// as unsigned.
#include <gtest/gtest.h>

#include <vector>

#include "../../net/ipv4/tcp_md5_rules.h"

namespace {

using namespace tcp_md5_rules;

// Option bytes: NOP NOP, kind 19 length len, then the digest, padded out.
std::vector<u8> with_md5(std::vector<u8> before, u8 len)
{
	std::vector<u8> v = before;
	v.push_back(TCPOPT_MD5SIG);
	v.push_back(len);
	for (int i = 0; i < 16; i++)
		v.push_back(static_cast<u8>(0xA0 + i));
	while (v.size() % 4)
		v.push_back(TCPOPT_EOL);
	return v;
}

struct case_row {
	const char *name;
	std::vector<u8> opts;
	int expected;
};

TEST(tcp_md5_rules, signature_offset_table)
{
	const std::vector<u8> ts = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP, 0, 0, 0, 1, 0, 0, 0, 2};
	std::vector<u8> after_ts = ts;
	after_ts.push_back(TCPOPT_NOP);
	after_ts.push_back(TCPOPT_NOP);
	const case_row rows[] = {
		{"alone after two NOPs", with_md5({TCPOPT_NOP, TCPOPT_NOP}, TCPOLEN_MD5SIG), 4},
		{"after timestamps", with_md5(after_ts, TCPOLEN_MD5SIG), 16},
		{"length 17", with_md5({TCPOPT_NOP, TCPOPT_NOP}, 17), -1},
		{"length 19", with_md5({TCPOPT_NOP, TCPOPT_NOP}, 19), -1},
		{"end of options first", with_md5({TCPOPT_EOL, TCPOPT_NOP}, TCPOLEN_MD5SIG), -1},
		{"option of length 1 first", with_md5({TCPOPT_SACK_PERM, 1}, TCPOLEN_MD5SIG), -1},
		{"option running past the end", {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 30, 0, 0, 0, 0, 0, 0, 0, 0,
						 0, 0, 0, 0, 0, 0, 0, 0},
		 -1},
		{"timestamps only", ts, -1},
		// Data offset 9: 16 option bytes can hold no 18-byte option.
		{"sixteen bytes", {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MD5SIG, TCPOLEN_MD5SIG, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
				   11, 12},
		 -1},
	};
	for (const auto &row : rows)
		EXPECT_EQ(signature_offset(row.opts.data(), static_cast<int>(row.opts.size())), row.expected) << row.name;
}

TEST(tcp_md5_rules, digest_bytes_found)
{
	const auto v = with_md5({TCPOPT_NOP, TCPOPT_NOP}, TCPOLEN_MD5SIG);
	const int off = signature_offset(v.data(), static_cast<int>(v.size()));
	ASSERT_EQ(off, 4);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(v[static_cast<size_t>(off + i)], 0xA0 + i);
}

TEST(tcp_md5_rules, pseudo_header_layout)
{
	static_assert(offsetof(tcp4_pseudohdr, daddr) == 4);
	static_assert(offsetof(tcp4_pseudohdr, pad) == 8);
	static_assert(offsetof(tcp4_pseudohdr, protocol) == 9);
	static_assert(offsetof(tcp4_pseudohdr, len) == 10);
	SUCCEED();
}

} // namespace
