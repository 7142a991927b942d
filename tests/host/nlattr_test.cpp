// Netlink attributes: parsing and validation of well-formed, short,
// over-long, truncated and nested streams, lookup, comparison and the
// writers.
#include "containers_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "containers_kernel.h"

namespace {

// Builds a stream of attributes byte by byte.
struct stream {
	std::vector<unsigned char> bytes;

	stream &attr(uint16_t type, const std::string &payload, int claimed_len = -1)
	{
		uint16_t len = static_cast<uint16_t>(claimed_len >= 0 ? claimed_len : 4 + payload.size());
		size_t start = bytes.size();
		bytes.resize(start + 4);
		std::memcpy(&bytes[start], &len, 2);
		std::memcpy(&bytes[start + 2], &type, 2);
		bytes.insert(bytes.end(), payload.begin(), payload.end());
		while (bytes.size() % 4)
			bytes.push_back(0);
		return *this;
	}
	stream &nest(uint16_t type, const stream &inner)
	{
		return attr(type | NLA_F_NESTED, std::string(inner.bytes.begin(), inner.bytes.end()));
	}
	stream &raw(const std::string &b)
	{
		bytes.insert(bytes.end(), b.begin(), b.end());
		return *this;
	}
};

// A heap copy of exactly `len` bytes, so that ASan catches any read past it.
struct exact {
	unsigned char *p;
	explicit exact(const std::vector<unsigned char> &b, size_t len)
	{
		p = static_cast<unsigned char *>(std::malloc(len ? len : 1));
		std::memcpy(p, b.data(), len);
	}
	explicit exact(const stream &s) : exact(s.bytes, s.bytes.size()) {}
	~exact() { std::free(p); }
	const struct nlattr *head() const { return reinterpret_cast<const struct nlattr *>(p); }
};

std::string u32_bytes(uint32_t v) { return std::string(reinterpret_cast<char *>(&v), 4); }

enum { A_UNSPEC, A_U32, A_STR, A_NULSTR, A_FLAG, A_NEST, A_BIN, A_COMPAT, A_U8, A_MAX = A_U8 };

struct nla_policy policy[A_MAX + 1] = {
	{NLA_UNSPEC, 0}, {NLA_U32, 0}, {NLA_STRING, 3}, {NLA_NUL_STRING, 3}, {NLA_FLAG, 0},
	{NLA_NESTED, 0}, {NLA_BINARY, 4}, {NLA_NESTED_COMPAT, 6}, {NLA_U8, 0},
};

struct validate_case {
	const char *what;
	uint16_t type;
	std::string payload;
	int result;
};

TEST(NlaValidate, EachKindChecksItsPayloadLength)
{
	const std::string nul("\0", 1);
	const validate_case cases[] = {
		{"u32 short", A_U32, "ab", -ERANGE},
		{"u32 exact", A_U32, "abcd", 0},
		{"u32 over-long", A_U32, "abcdefgh", 0},
		{"u8 empty", A_U8, "", -ERANGE},
		{"string without nul", A_STR, "abc", 0},
		{"string with nul", A_STR, "abc" + nul, 0},
		{"string too long", A_STR, "abcd", -ERANGE},
		{"string empty", A_STR, "", -ERANGE},
		{"nul string without nul", A_NULSTR, "abc", -EINVAL},
		{"nul string with nul", A_NULSTR, "abc" + nul, 0},
		{"nul string nul beyond len+1", A_NULSTR, "abcd" + nul, -EINVAL},
		{"nul string short", A_NULSTR, "a" + nul, 0},
		{"nul string empty", A_NULSTR, "", -EINVAL},
		{"flag empty", A_FLAG, "", 0},
		{"flag with payload", A_FLAG, "x", -ERANGE},
		{"nested empty", A_NEST, "", 0},
		{"nested too short", A_NEST, "ab", -ERANGE},
		{"binary within", A_BIN, "abcd", 0},
		{"binary over", A_BIN, "abcde", -ERANGE},
		{"compat short", A_COMPAT, "abcde", -ERANGE},
		{"compat header only", A_COMPAT, "abcdef", 0},
		{"compat below aligned", A_COMPAT, "abcdefg", 0},
		{"compat no room for inner header", A_COMPAT, "abcdefgh" + std::string("xy"), -ERANGE},
		{"compat inner fits", A_COMPAT, "abcdefgh" + std::string("\x06\x00\x01\x00zz", 6), 0},
		{"compat inner overruns", A_COMPAT, "abcdefgh" + std::string("\x09\x00\x01\x00zz", 6), -ERANGE},
		{"unknown type above max", 40, "whatever", 0},
		{"unspec anything", A_UNSPEC, "", 0},
	};
	for (const auto &c : cases) {
		stream s;
		s.attr(c.type, c.payload);
		exact e(s);
		EXPECT_EQ(nla_validate(e.head(), static_cast<int>(s.bytes.size()), A_MAX, policy), c.result)
			<< c.what;
		struct nlattr *tb[A_MAX + 1];
		EXPECT_EQ(nla_parse(tb, A_MAX, e.head(), static_cast<int>(s.bytes.size()), policy), c.result)
			<< c.what;
	}
}

TEST(NlaParse, IndexesByTypeIgnoringFlagBitsAndKeepsTheLastOfATypeWhileFindKeepsTheFirst)
{
	stream s;
	s.attr(A_U32, u32_bytes(1)).attr(A_U32 | NLA_F_NET_BYTEORDER, u32_bytes(2));
	s.attr(0x8003, std::string("ab\0", 3)).attr(0, "zero").attr(99, "big");
	exact e(s);
	struct nlattr *tb[A_MAX + 1];
	std::memset(tb, 0xa5, sizeof(tb));
	ASSERT_EQ(nla_parse(tb, A_MAX, e.head(), static_cast<int>(s.bytes.size()), policy), 0);
	ASSERT_NE(tb[A_U32], nullptr);
	EXPECT_EQ(nla_get_u32(tb[A_U32]), 2u);
	ASSERT_NE(tb[3], nullptr);
	EXPECT_EQ(nla_type(tb[3]), 3);
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_EQ(tb[A_FLAG], nullptr);
	const struct nlattr *first = nla_find(e.head(), static_cast<int>(s.bytes.size()), A_U32);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(nla_get_u32(first), 1u);
	EXPECT_EQ(nla_find(e.head(), static_cast<int>(s.bytes.size()), A_BIN), nullptr);
	EXPECT_EQ(containers_host::messages, "");
}

TEST(NlaParse, ATruncatedTailStopsTheWalkAndWarnsWithTheLeftoverCount)
{
	containers_host::reset();
	stream s;
	s.attr(A_U32, u32_bytes(7)).attr(A_U8, "x", 40); // claims more than remains
	exact e(s);
	struct nlattr *tb[A_MAX + 1];
	ASSERT_EQ(nla_parse(tb, A_MAX, e.head(), static_cast<int>(s.bytes.size()), policy), 0);
	EXPECT_NE(tb[A_U32], nullptr);
	EXPECT_EQ(tb[A_U8], nullptr);
	EXPECT_EQ(containers_host::messages,
		  "\0014netlink: 8 bytes leftover after parsing attributes in process `containertest'.\n");
	EXPECT_EQ(nla_validate(e.head(), static_cast<int>(s.bytes.size()), A_MAX, policy), 0);

	// Length fields below the header size, streams shorter than a header,
	// and a length that ends inside the buffer while its padding does not.
	containers_host::reset();
	stream tiny;
	tiny.attr(A_U32, "", 2);
	exact t(tiny);
	EXPECT_EQ(nla_parse(tb, A_MAX, t.head(), 4, policy), 0);
	EXPECT_EQ(tb[A_U32], nullptr);
	EXPECT_EQ(nla_parse(tb, A_MAX, t.head(), 3, policy), 0);
	EXPECT_EQ(nla_parse(tb, A_MAX, t.head(), 0, policy), 0);
	stream odd;
	odd.attr(A_U8, "x");
	exact o(odd.bytes, 5); // nla_len 5, no padding in the buffer
	EXPECT_EQ(nla_parse(tb, A_MAX, o.head(), 5, policy), 0);
	EXPECT_NE(tb[A_U8], nullptr);
	EXPECT_EQ(nla_find(o.head(), 5, A_U32), nullptr);
	containers_host::reset();
}

TEST(NlaParse, NestedStreamsParseAndValidateLikeTopLevelOnes)
{
	stream inner;
	inner.attr(A_U32, u32_bytes(42)).attr(A_STR, "ok");
	stream bad_inner;
	bad_inner.attr(A_U32, "x");
	stream s;
	s.nest(A_NEST, inner);
	exact e(s);
	struct nlattr *tb[A_MAX + 1];
	ASSERT_EQ(nla_parse(tb, A_MAX, e.head(), static_cast<int>(s.bytes.size()), policy), 0);
	ASSERT_NE(tb[A_NEST], nullptr);
	struct nlattr *in[A_MAX + 1];
	ASSERT_EQ(nla_parse_nested(in, A_MAX, tb[A_NEST], policy), 0);
	EXPECT_EQ(nla_get_u32(in[A_U32]), 42u);
	EXPECT_EQ(nla_strcmp(in[A_STR], "ok"), 0);
	EXPECT_EQ(nla_find_nested(tb[A_NEST], A_STR), in[A_STR]);
	int count = 0, rem;
	struct nlattr *pos;
	nla_for_each_nested(pos, tb[A_NEST], rem)
		count++;
	EXPECT_EQ(count, 2);
	// Without a policy the outer stream parses; its nest's members do not
	// validate.
	stream t;
	t.nest(A_NEST, bad_inner);
	exact te(t);
	ASSERT_EQ(nla_parse(tb, A_MAX, te.head(), static_cast<int>(t.bytes.size()), nullptr), 0);
	ASSERT_NE(tb[A_NEST], nullptr);
	EXPECT_EQ(nla_validate_nested(tb[A_NEST], A_MAX, policy), -ERANGE);
	EXPECT_EQ(nla_parse_nested(in, A_MAX, tb[A_NEST], policy), -ERANGE);
}

TEST(NlaPolicy, MessageSizeSumsTheAttributeSizesOfTheEntries)
{
	const struct nla_policy p[] = {{NLA_UNSPEC, 0}, {NLA_U32, 0}, {NLA_STRING, 5}, {NLA_FLAG, 0},
				       {NLA_NESTED, 0}, {NLA_U64, 0}};
	EXPECT_EQ(nla_policy_len(p, 6), 8 + 12 + 8 + 12);
	EXPECT_EQ(nla_policy_len(p, 0), 0);
}

TEST(NlaCopy, StringAndMemoryCopiesStayInsideBothBuffers)
{
	stream s;
	s.attr(A_STR, std::string("abc\0", 4)).attr(A_BIN, "xyz");
	exact e(s);
	const struct nlattr *str = e.head();
	char dst[2] = {'#', '#'};
	EXPECT_EQ(nla_strlcpy(dst, str, sizeof(dst)), 3u);
	EXPECT_EQ(dst[0], 'a');
	EXPECT_EQ(dst[1], '\0');
	char big[8];
	std::memset(big, '#', sizeof(big));
	EXPECT_EQ(nla_strlcpy(big, str, sizeof(big)), 3u);
	EXPECT_STREQ(big, "abc");
	EXPECT_EQ(big[7], '\0');
	EXPECT_EQ(nla_strlcpy(dst, str, 0), 3u);

	const struct nlattr *bin = nla_find(e.head(), static_cast<int>(s.bytes.size()), A_BIN);
	char two[2];
	EXPECT_EQ(nla_memcpy(two, bin, 2), 2);
	EXPECT_EQ(nla_memcpy(big, bin, 8), 3);
	EXPECT_EQ(nla_memcpy(big, bin, -1), 0);
	EXPECT_EQ(nla_memcmp(bin, "xyz", 3), 0);
	EXPECT_LT(nla_memcmp(bin, "xyzw", 4), 0);
	EXPECT_GT(nla_memcmp(bin, "xya", 3), 0);
	EXPECT_EQ(nla_strcmp(str, "abc"), 0);
	EXPECT_EQ(nla_strcmp(bin, "xyz"), 0);
	EXPECT_NE(nla_strcmp(str, "abcd"), 0);
}

// A packet buffer over a heap area of exactly `size` bytes.
struct packet {
	struct sk_buff skb {};
	explicit packet(unsigned size)
	{
		skb.head = skb.data = static_cast<unsigned char *>(std::malloc(size ? size : 1));
		skb.end = size;
	}
	~packet() { std::free(skb.head); }
	std::vector<unsigned char> bytes() const { return {skb.head, skb.head + skb.tail}; }
};

TEST(NlaPut, AttributesArePaddedWithZerosAndRefusedWhenTheRoomIsShort)
{
	packet pk(32);
	std::memset(pk.skb.head, 0xff, 32);
	EXPECT_EQ(nla_put(&pk.skb, 20, 5, "hello"), 0);
	EXPECT_EQ(pk.skb.len, 12u);
	std::vector<unsigned char> want = {9, 0, 20, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
	EXPECT_EQ(pk.bytes(), want);

	EXPECT_EQ(nla_put_u32(&pk.skb, A_U32, 0x01020304), 0);
	EXPECT_EQ(pk.skb.len, 20u);
	EXPECT_EQ(nla_put_flag(&pk.skb, A_FLAG), 0);
	EXPECT_EQ(nla_put_u32(&pk.skb, A_U32, 1), 0);
	EXPECT_EQ(pk.skb.len, 32u);
	EXPECT_EQ(nla_put_flag(&pk.skb, A_FLAG), -EMSGSIZE);
	EXPECT_EQ(nla_reserve(&pk.skb, A_U32, 0), nullptr);
	EXPECT_EQ(pk.skb.len, 32u);

	// What was written parses back; the later A_U32 wins.
	struct nlattr *tb[A_MAX + 1];
	std::vector<unsigned char> out = pk.bytes();
	ASSERT_EQ(nla_parse(tb, A_MAX, reinterpret_cast<struct nlattr *>(out.data()), 32, policy), 0);
	EXPECT_EQ(nla_get_u32(tb[A_U32]), 1u);
	EXPECT_TRUE(nla_get_flag(tb[A_FLAG]));
	EXPECT_EQ(nla_get_u32(nla_find(reinterpret_cast<struct nlattr *>(out.data()), 32, A_U32)),
		  0x01020304u);
}

TEST(NlaPut, BarePayloadsNestsAndAppendsFollowTheirOwnRoomRules)
{
	packet pk(24);
	std::memset(pk.skb.head, 0xff, 24);
	EXPECT_EQ(nla_put_nohdr(&pk.skb, 3, "abc"), 0);
	EXPECT_EQ(pk.skb.len, 4u);
	EXPECT_EQ(pk.skb.head[3], 0);
	EXPECT_EQ(nla_append(&pk.skb, 3, "def"), 0);
	EXPECT_EQ(pk.skb.len, 7u); // no padding
	EXPECT_EQ(nla_append(&pk.skb, 18, std::string(18, 'x').data()), -EMSGSIZE);
	pk.skb.tail = pk.skb.len = 8;

	struct nlattr *nest = nla_nest_start(&pk.skb, A_NEST | NLA_F_NESTED);
	ASSERT_NE(nest, nullptr);
	EXPECT_EQ(nla_put_u8(&pk.skb, A_U8, 7), 0);
	EXPECT_EQ(nla_nest_end(&pk.skb, nest), 20);
	EXPECT_EQ(nest->nla_len, 12);
	EXPECT_EQ(nla_validate_nested(nest, A_MAX, policy), 0);
	EXPECT_EQ(nla_reserve_nohdr(&pk.skb, 5), nullptr);
	void *room = nla_reserve_nohdr(&pk.skb, 4);
	ASSERT_NE(room, nullptr);
	EXPECT_EQ(pk.skb.len, 24u);

	// Non-linear data has no tail room.
	packet nl(64);
	nl.skb.data_len = 10;
	EXPECT_EQ(nla_put_u8(&nl.skb, A_U8, 1), -EMSGSIZE);
	EXPECT_EQ(nla_put_nohdr(&nl.skb, 1, "a"), -EMSGSIZE);

	// Payloads whose length cannot be stored are refused, not truncated.
	packet huge(70000);
	EXPECT_EQ(nla_put(&huge.skb, A_BIN, 65532, huge.skb.head), -EMSGSIZE);
	EXPECT_EQ(nla_reserve(&huge.skb, A_BIN, -1), nullptr);
	std::vector<unsigned char> payload(65531, 0x11);
	EXPECT_EQ(nla_put(&huge.skb, A_BIN, 65531, payload.data()), 0);
	EXPECT_EQ(reinterpret_cast<struct nlattr *>(huge.skb.head)->nla_len, 65535);
}

} // namespace
