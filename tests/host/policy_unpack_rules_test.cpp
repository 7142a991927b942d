// AppArmor's policy stream elements read from crafted byte strings: good
// elements, truncated ones, wrong tags and names, oversized lengths. Every
// stream is copied into a heap buffer of exactly its size, so a read past
// its end is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../security/apparmor/policy_unpack_rules.h"

namespace {

using namespace policy_unpack_rules;
using Bytes = std::vector<u8>;

// A stream in a buffer of exactly its length.
struct Stream {
	explicit Stream(const Bytes &b) : buf(new char[b.empty() ? 1 : b.size()])
	{
		if (!b.empty())
			memcpy(buf, b.data(), b.size());
		e = {buf, buf + b.size(), buf, 0};
	}
	~Stream() { delete[] buf; }
	size_t at() const { return static_cast<size_t>(e.pos - e.start); }
	char *buf;
	aa_ext e;
};

Bytes le16(unsigned v) { return {u8(v), u8(v >> 8)}; }
Bytes le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }

Bytes operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

Bytes name(const std::string &n)
{
	Bytes b{AA_NAME};
	b = b + le16(unsigned(n.size() + 1));
	b.insert(b.end(), n.begin(), n.end());
	b.push_back(0);
	return b;
}

Bytes u32_el(u32 v) { return Bytes{AA_U32} + le32(v); }

Bytes str_el(const std::string &s)
{
	Bytes b = Bytes{AA_STRING} + le16(unsigned(s.size() + 1));
	b.insert(b.end(), s.begin(), s.end());
	b.push_back(0);
	return b;
}

TEST(policy_unpack_rules, named_u32)
{
	struct Case {
		const char *what;
		Bytes stream;
		const char *ask;
		bool ok;
		u32 value;
		size_t pos_after; // where the cursor stands afterwards
	} cases[] = {
		{"named, asked by name", name("version") + u32_el(5), "version", true, 5, 16},
		{"named, asked without name", name("version") + u32_el(7), nullptr, true, 7, 16},
		{"unnamed, asked without name", u32_el(9), nullptr, true, 9, 5},
		{"unnamed, asked by name: restored", u32_el(9), "version", false, 0, 0},
		{"other name: restored", name("start") + u32_el(1), "version", false, 0, 0},
		{"name is a prefix of the asked one", name("vers") + u32_el(1), "version", false, 0, 0},
		{"asked name is a prefix of the tag", name("versions") + u32_el(1), "version", false, 0, 0},
		{"wrong type: restored", name("version") + Bytes{AA_U64} + le32(5) + le32(0), "version", false, 0, 0},
		{"name of length 0", Bytes{AA_NAME} + le16(0) + u32_el(1), "", false, 0, 0},
		// The tag's bytes hold no NUL: the comparison stops at its length.
		{"tag without NUL", Bytes{AA_NAME} + le16(3) + Bytes{'a', 'b', 'c'} + u32_el(1), "abc", false, 0, 0},
		{"name longer than the stream", Bytes{AA_NAME} + le16(200) + Bytes{'a', 0}, nullptr, false, 0, 0},
		// The type byte fits but the value does not: the cursor stays after
		// the type byte.
		{"truncated value", name("x") + Bytes{AA_U32, 1, 2}, "x", false, 0, 6},
		{"empty stream", Bytes{}, nullptr, false, 0, 0},
	};
	for (auto &c : cases) {
		Stream s(c.stream);
		u32 v = 0;
		EXPECT_EQ(unpack_u32(&s.e, &v, c.ask), c.ok) << c.what;
		if (c.ok) {
			EXPECT_EQ(v, c.value) << c.what;
		}
		EXPECT_EQ(s.at(), c.pos_after) << c.what;
	}
}

TEST(policy_unpack_rules, u64_little_endian)
{
	Stream s(Bytes{AA_U64, 1, 2, 3, 4, 5, 6, 7, 8});
	u64 v = 0;
	ASSERT_TRUE(unpack_u64(&s.e, &v, nullptr));
	EXPECT_EQ(v, 0x0807060504030201ull);
	EXPECT_EQ(s.at(), 9u);
	EXPECT_FALSE(unpack_u64(&s.e, &v, nullptr));
}

TEST(policy_unpack_rules, strings)
{
	struct Case {
		const char *what;
		Bytes stream;
		const char *ask;
		size_t size; // 0: refused
		size_t pos_after;
	} cases[] = {
		{"unnamed", str_el("/bin/ls"), nullptr, 8, 11},
		{"named", name("attach") + str_el("/x"), "attach", 3, 16},
		{"not ended by NUL: restored", Bytes{AA_STRING} + le16(2) + Bytes{'a', 'b'}, nullptr, 0, 0},
		{"length 0: after the type byte", Bytes{AA_STRING} + le16(0), nullptr, 0, 1},
		{"longer than the stream: after the type byte", Bytes{AA_STRING} + le16(9) + Bytes{'a', 0}, nullptr, 0, 1},
		{"length cut short: after the type byte", Bytes{AA_STRING, 3}, nullptr, 0, 1},
		{"a blob is no string", Bytes{AA_BLOB} + le32(1) + Bytes{0}, nullptr, 0, 0},
	};
	for (auto &c : cases) {
		Stream s(c.stream);
		const char *str = nullptr;
		EXPECT_EQ(unpack_str(&s.e, &str, c.ask), c.size) << c.what;
		if (c.size) {
			EXPECT_EQ(str[c.size - 1], '\0') << c.what;
		}
		EXPECT_EQ(s.at(), c.pos_after) << c.what;
	}
}

TEST(policy_unpack_rules, blobs_and_arrays)
{
	{
		Stream s(name("aadfa") + Bytes{AA_BLOB} + le32(3) + Bytes{7, 8, 9});
		char *blob = nullptr;
		ASSERT_EQ(unpack_blob(&s.e, &blob, "aadfa"), 3u);
		EXPECT_EQ(blob - s.buf, 14);
		EXPECT_EQ(s.at(), 17u);
	}
	{
		// Oversized length: refused, cursor after the type byte, nothing read.
		Stream s(Bytes{AA_BLOB} + le32(0xFFFFFFFF) + Bytes{1});
		char *blob = nullptr;
		EXPECT_EQ(unpack_blob(&s.e, &blob, nullptr), 0u);
		EXPECT_EQ(blob, nullptr);
		EXPECT_EQ(s.at(), 1u);
	}
	{
		Stream s(Bytes{AA_ARRAY} + le16(17) + Bytes{AA_ARRAYEND});
		EXPECT_EQ(unpack_array(&s.e, nullptr), 17u);
		EXPECT_TRUE(unpack_nameX(&s.e, AA_ARRAYEND, nullptr));
		EXPECT_EQ(bytes_left(&s.e), 0u);
	}
	{
		// No array: count 0, cursor unmoved.
		Stream s(u32_el(1));
		EXPECT_EQ(unpack_array(&s.e, nullptr), 0u);
		EXPECT_EQ(s.at(), 0u);
	}
	{
		Stream s(Bytes{AA_ARRAY, 1});
		EXPECT_EQ(unpack_array(&s.e, nullptr), 0u);
	}
}

TEST(policy_unpack_rules, structures)
{
	Stream s(name("flags") + Bytes{AA_STRUCT} + u32_el(1) + Bytes{AA_STRUCTEND});
	EXPECT_FALSE(unpack_nameX(&s.e, AA_STRUCT, "profile"));
	EXPECT_EQ(s.at(), 0u);
	ASSERT_TRUE(unpack_nameX(&s.e, AA_STRUCT, "flags"));
	EXPECT_FALSE(unpack_nameX(&s.e, AA_STRUCTEND, nullptr));
	EXPECT_TRUE(unpack_u32(&s.e, nullptr, nullptr));
	EXPECT_TRUE(unpack_nameX(&s.e, AA_STRUCTEND, nullptr));
	EXPECT_FALSE(unpack_nameX(&s.e, AA_STRUCTEND, nullptr));
}

TEST(policy_unpack_rules, dfa_padding)
{
	struct Case {
		size_t b, e, padding;
	} cases[] = {
		{8, 16, 0},   // already aligned
		{13, 100, 7}, // s = 13 - 4 = 9, up to 16
		{21, 64, 3},  // s = 21, up to 24
		{16, 21, 5},  // s = 11, up to 16
		{3, 7, 4},    // s wraps below 0: still the distance to a multiple of 8
	};
	for (auto &c : cases)
		EXPECT_EQ(dfa_padding(c.b, c.e), c.padding) << c.b << " " << c.e;
}

TEST(policy_unpack_rules, flags_mode_word)
{
	EXPECT_EQ(mode_from_word(0), flags_mode::enforce);
	EXPECT_EQ(mode_from_word(1), flags_mode::complain);
	EXPECT_EQ(mode_from_word(2), flags_mode::kill);
	EXPECT_EQ(mode_from_word(3), flags_mode::unconfined);
	EXPECT_EQ(mode_from_word(4), flags_mode::enforce);
	EXPECT_EQ(mode_from_word(0xFFFFFFFF), flags_mode::enforce);
}

TEST(policy_unpack_rules, xtable_entries)
{
	struct Case {
		const char *what;
		std::string entry; // its bytes, final NUL included
		bool ok;
	} cases[] = {
		{"plain name", std::string("/bin/foo\0", 9), true},
		{"namespace and profile", std::string(":ns\0prof\0", 9), true},
		{"namespace without profile", std::string(":ns\0\0", 5), false},
		{"second byte NUL", std::string(":\0x\0", 4), false},
		{"namespace with two inner NULs", std::string(":ns\0a\0b\0", 8), false},
		{"plain name with an inner NUL", std::string("/a\0b\0", 5), false},
		{"leading space", std::string(" /bin/foo\0", 10), false},
		{"leading tab", std::string("\t/x\0", 4), false},
		{"single NUL", std::string("\0", 1), true},
	};
	for (auto &c : cases) {
		// Exactly sized, so the check cannot read beyond the entry.
		std::vector<char> copy(c.entry.begin(), c.entry.end());
		EXPECT_EQ(xtable_entry_ok(copy.data(), copy.size()), c.ok) << c.what;
	}
}

} // namespace
