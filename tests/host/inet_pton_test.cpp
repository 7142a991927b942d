// Internet addresses from text: tables of good and bad strings for both
// families, where parsing stops, and the delimiter and length rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <varno/inet.h>

namespace {

constexpr u8 untouched = 0xAA;

struct Case {
	const char *text;
	int len;       // -1: the whole string
	int delim;
	int ok;
	int stop;      // offset where parsing stopped
	u8 addr[16];
};

TEST(InetPtonTest, Ipv4)
{
	const Case cases[] = {
		{"192.168.0.1", -1, -1, 1, 11, {192, 168, 0, 1}},
		{"0.0.0.0", -1, -1, 1, 7, {0, 0, 0, 0}},
		{"255.255.255.255", -1, -1, 1, 15, {255, 255, 255, 255}},
		{"001.002.003.004", -1, -1, 1, 15, {1, 2, 3, 4}},
		// Where a failure stops: at the digit that passes 255, at the end
		// of a short address, at the dot of a fifth octet.
		{"192.168.0.256", -1, -1, 0, 12, {}},
		{"1.2.3", -1, -1, 0, 5, {}},
		{"1.2.3.4.5", -1, -1, 0, 7, {}},
		{"1..2.3", -1, -1, 0, 2, {}},
		{".1.2.3", -1, -1, 0, 0, {}},
		{"", -1, -1, 0, 0, {}},
		{"1.2.3.a", -1, -1, 0, 6, {}},
		{"1.2.3.4a", -1, '\n', 0, 7, {}},
		// With delimiter -1 any character that cannot continue ends it.
		{"10.0.0.1/24", -1, -1, 1, 8, {10, 0, 0, 1}},
		{"10.0.0.1 x", -1, -1, 1, 8, {10, 0, 0, 1}},
		// A named delimiter: that character or NUL ends it, others fail.
		{"10.0.0.1,rest", -1, ',', 1, 8, {10, 0, 0, 1}},
		{"10.0.0.1/24", -1, ',', 0, 8, {}},
		{"10.0.0.1", -1, ',', 1, 8, {10, 0, 0, 1}},
		// A colon ends it (the tail of an IPv6 address).
		{"1.2.3.4:80", -1, ',', 1, 7, {1, 2, 3, 4}},
		// The length bounds the text like a delimiter.
		{"10.0.0.12", 8, ',', 1, 8, {10, 0, 0, 1}},
		{"10.0.0.1", 5, -1, 0, 5, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		u8 dst[4];
		memset(dst, untouched, sizeof(dst));
		const char *end = nullptr;
		EXPECT_EQ(in4_pton(c.text, c.len, dst, c.delim, &end), c.ok);
		EXPECT_EQ(end - c.text, c.stop);
		if (c.ok) {
			EXPECT_EQ(memcmp(dst, c.addr, 4), 0);
		} else {
			for (u8 b : dst)
				EXPECT_EQ(b, untouched);
		}
	}
	// The end pointer is optional.
	u8 dst[4];
	EXPECT_EQ(in4_pton("1.2.3.4", -1, dst, -1, nullptr), 1);
}

TEST(InetPtonTest, Ipv6)
{
	const Case cases[] = {
		{"::", -1, -1, 1, 2, {}},
		{"::1", -1, -1, 1, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"1::", -1, -1, 1, 3, {0, 1}},
		{"1:2:3:4:5:6:7:8", -1, -1, 1, 15, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
		{"fe80::1:abcd", -1, -1, 1, 12, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xab, 0xcd}},
		{"FFFF:0::Ab:0", -1, -1, 1, 12, {0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0, 0}},
		{"1:2:3:4:5:6:7::", -1, -1, 1, 15, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
		{"::2:3:4:5:6:7:8", -1, -1, 1, 15, {0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
		{"0001:0:0:0:0:0:0:000f", -1, -1, 1, 21, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf}},
		// Dotted-quad tails.
		{"::ffff:192.0.2.1", -1, -1, 1, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
		{"::1.2.3.4", -1, -1, 1, 9, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
		{"1:2:3:4:5:6:1.2.3.4", -1, -1, 1, 19, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
		{"::ffff:1.2.3.256", -1, -1, 0, 15, {}},
		{"1:2:3:4:5:1.2.3.4", -1, -1, 0, 11, {}},
		{"1.2.3.4", -1, -1, 0, 1, {}},
		// Too few groups, two double colons, five digits, too many groups,
		// a lone colon, a double colon that stands for nothing.
		{"1:2:3:4:5:6:7", -1, -1, 0, 13, {}},
		{"1::2::3", -1, -1, 0, 5, {}},
		{"12345::", -1, -1, 0, 4, {}},
		{"00000::", -1, -1, 0, 4, {}},
		{"1:2:3:4:5:6:7:8:9", -1, -1, 0, 15, {}},
		{"1:2:3:4:5:6:7:8::", -1, -1, 0, 15, {}},
		{"::1:2:3:4:5:6:7:8", -1, -1, 0, 15, {}},
		{":1::", -1, -1, 0, 1, {}},
		{":::", -1, -1, 0, 2, {}},
		{"1:", -1, -1, 0, 2, {}},
		{"", -1, -1, 0, 0, {}},
		{"g::", -1, ',', 0, 0, {}},
		// Delimiter and length rules.
		{"::1/64", -1, -1, 1, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"::1/64", -1, ',', 0, 3, {}},
		{"::1,x", -1, ',', 1, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"::12", 3, ',', 1, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		u8 dst[16];
		memset(dst, untouched, sizeof(dst));
		const char *end = nullptr;
		EXPECT_EQ(in6_pton(c.text, c.len, dst, c.delim, &end), c.ok);
		EXPECT_EQ(end - c.text, c.stop);
		if (c.ok) {
			EXPECT_EQ(memcmp(dst, c.addr, 16), 0);
		} else {
			for (u8 b : dst)
				EXPECT_EQ(b, untouched);
		}
	}
}

TEST(InetPtonTest, DottedConstant)
{
	const u32 addr = in_aton("10.1.2.3");
	u8 bytes[4];
	memcpy(bytes, &addr, 4);
	EXPECT_EQ(bytes[0], 10);
	EXPECT_EQ(bytes[1], 1);
	EXPECT_EQ(bytes[2], 2);
	EXPECT_EQ(bytes[3], 3);
	// Missing octets are zero; a newline ends an octet.
	const u32 short_addr = in_aton("127.1");
	memcpy(bytes, &short_addr, 4);
	EXPECT_EQ(bytes[0], 127);
	EXPECT_EQ(bytes[1], 1);
	EXPECT_EQ(bytes[2], 0);
}

} // namespace
