// netpoll's option strings: full and sparse strings, what an empty field
// leaves as the caller set it, family mismatches and strings that do not
// parse, all through the parser the kernel calls.
#include <gtest/gtest.h>

#include <cstring>

#include "netpoll_options_probe.h"

namespace {

struct Parsed {
	int result;
	netpoll_options_view np;
};

// Parses text into a netpoll whose fields start as the caller would have
// set them.
Parsed parse(const char *text)
{
	Parsed p{};
	netpoll_options_probe(text, &p.np);
	p.result = p.np.result;
	return p;
}

TEST(NetpollOptions, EveryFieldGiven)
{
	Parsed p = parse("4444@10.0.0.1/eth1,9353@10.0.0.2/12:34:56:78:9a:bc");
	ASSERT_EQ(p.result, 0);
	EXPECT_EQ(p.np.local_port, 4444);
	EXPECT_EQ(p.np.remote_port, 9353);
	EXPECT_STREQ(p.np.dev_name, "eth1");
	EXPECT_FALSE(p.np.ipv6);
	const uint8_t local[4] = {10, 0, 0, 1}, remote[4] = {10, 0, 0, 2};
	EXPECT_EQ(memcmp(p.np.local_ip, local, 4), 0);
	EXPECT_EQ(memcmp(p.np.remote_ip, remote, 4), 0);
	const uint8_t mac[6] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
	EXPECT_EQ(memcmp(p.np.remote_mac, mac, 6), 0);
}

TEST(NetpollOptions, OnlyTheRemoteAddressLeavesTheRestAsSet)
{
	Parsed p = parse("@/,@10.1.2.3/");
	ASSERT_EQ(p.result, 0);
	EXPECT_STREQ(p.np.dev_name, "");
	EXPECT_EQ(p.np.local_port, 6665);
	EXPECT_EQ(p.np.remote_port, 6666);
	EXPECT_EQ(p.np.local_ip[0], 0);
	for (uint8_t byte : p.np.remote_mac)
		EXPECT_EQ(byte, 0xff);
	const uint8_t remote[4] = {10, 1, 2, 3};
	EXPECT_EQ(memcmp(p.np.remote_ip, remote, 4), 0);
}

TEST(NetpollOptions, Ipv6Addresses)
{
	Parsed p = parse("@fe80::1/tp0,@2001:db8::2/");
	ASSERT_EQ(p.result, 0);
	EXPECT_TRUE(p.np.ipv6);
	EXPECT_EQ(p.np.local_ip[0], 0xfe);
	EXPECT_EQ(p.np.local_ip[15], 1);
	EXPECT_EQ(p.np.remote_ip[1], 0x01);
	EXPECT_EQ(p.np.remote_ip[15], 2);
	// With no local address the remote one alone sets the family.
	EXPECT_EQ(parse("@/,@::1/").result, 0);
}

TEST(NetpollOptions, LongDeviceNameIsCutTo15Characters)
{
	Parsed p = parse("@/abcdefghijklmnopqrst,@10.0.0.2/");
	ASSERT_EQ(p.result, 0);
	EXPECT_STREQ(p.np.dev_name, "abcdefghijklmno");
}

TEST(NetpollOptions, StringsThatDoNotParse)
{
	const char *const bad[] = {
		"",
		"4444",                              // no separators at all
		"4444@10.0.0.1/eth0",                // nothing after the device
		"x@/,@10.0.0.2/",                    // local port not a number
		"65536@/,@10.0.0.2/",                // local port past 16 bits
		"@10.0.0/,@10.0.0.2/",               // short local address
		"@10.0.0.1x/,@10.0.0.2/",            // trailing character
		"@/,@10.0.0.2",                      // remote address without its slash
		"@/,@/",                             // remote address missing
		"@/,@300.0.0.1/",                    // remote address out of range
		"@/, 6666@10.0.0.2/",                // whitespace before the remote port
		"@/,6666x@10.0.0.2/",                // remote port not a number
		"@10.0.0.1/,@::2/",                  // local IPv4, remote IPv6
		"@::1/,@10.0.0.2/",                  // local IPv6, remote IPv4
		"@/,@10.0.0.2/12:34:56",             // short MAC
		"@/,@10.0.0.2/zz:34:56:78:9a:bc",    // MAC not hexadecimal
		"@/eth0",                            // stops after the device
	};
	for (const char *text : bad)
		EXPECT_EQ(parse(text).result, -1) << text;
}

TEST(NetpollOptions, AddressFamilyDetection)
{
	const struct {
		const char *text;
		int result;
	} cases[] = {
		{"192.168.1.1", 0}, {"::ffff:1.2.3.4", 1}, {"fe80::1", 1}, {"1.2.3.4.5", -1},
		{"1.2.3", -1},      {"", -1},              {"::1x", -1},   {"gg::1", -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(netpoll_ip_addr_probe(c.text), c.result) << c.text;
}

} // namespace
