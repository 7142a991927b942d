// The rules of local socket names and of control-message arithmetic, as
// tables: which lengths make which names, how far a path is measured, the
// hash of abstract names, automatic names, and where control messages lie
// in a buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "../../net/unix/unix_rules.h"

namespace {

using namespace unix_rules;

TEST(unix_rules, name_kind_by_length_and_first_byte)
{
	struct Case {
		int len;
		char first;
		NameKind kind;
	} cases[] = {
		{-1, 'a', NameKind::invalid},
		{0, 'a', NameKind::invalid},
		{1, 'a', NameKind::invalid},
		{2, 'a', NameKind::unnamed},
		{2, 0, NameKind::unnamed},
		{3, 'a', NameKind::path},
		{3, 0, NameKind::abstract},
		{110, 'a', NameKind::path},
		{110, 0, NameKind::abstract},
		{111, 'a', NameKind::invalid},
		{111, 0, NameKind::invalid},
		{128, 'a', NameKind::invalid},
	};
	for (const Case &c : cases)
		EXPECT_EQ(kind(c.len, c.first), c.kind) << c.len << " " << int(c.first);
}

TEST(unix_rules, path_length_stops_at_zero_or_given_length)
{
	char path[109];
	memset(path, 'p', sizeof(path));
	path[108] = 0;
	// No terminator within 110 bytes: cut at 108, plus family and zero.
	EXPECT_EQ(path_len(path, 110), 108 + 3);
	EXPECT_EQ(path_len(path, 3), 1 + 3);
	char short_path[] = "/a\0zzz";
	EXPECT_EQ(path_len(short_path, 8), 2 + 3);
	EXPECT_EQ(path_len(short_path, 2 + 6), 5);
}

TEST(unix_rules, abstract_hash_is_the_folded_checksum)
{
	// Family 1, then a zero byte and "abc": the words 0x0001, 0x6100,
	// 0x6362 sum to 0xC463; complemented 0x3B9C; folded to a byte 0xA7.
	const unsigned char name[] = {1, 0, 0, 'a', 'b', 'c'};
	EXPECT_EQ(checksum(name, 6), 0x3B9C);
	EXPECT_EQ(abstract_hash(name, 6), 0xA7u);
	// A trailing zero byte changes no sum but is part of the name; the
	// hash may be the same, the name compared is not.
	const unsigned char longer[] = {1, 0, 0, 'a', 'b', 'c', 0};
	EXPECT_EQ(abstract_hash(longer, 7), abstract_hash(name, 6));
	// An odd last byte counts as the low half of a word.
	const unsigned char odd[] = {1, 0, 0};
	EXPECT_EQ(checksum(odd, 3), static_cast<u16>(~0x0001));
	for (int len = 2; len <= 110; len++) {
		unsigned char buf[110];
		for (int i = 0; i < len; i++)
			buf[i] = static_cast<unsigned char>(i * 37 + 1);
		EXPECT_LT(abstract_hash(buf, len), table_size);
	}
}

TEST(unix_rules, automatic_names)
{
	struct Case {
		unsigned number;
		const char *digits;
	} cases[] = {
		{1, "00001"}, {0xabcde, "abcde"}, {0xfffff, "fffff"}, {0x100000, "00000"}, {0x12345, "12345"},
	};
	for (const Case &c : cases) {
		char path[6];
		autobind_name(path, c.number);
		EXPECT_EQ(path[0], 0);
		EXPECT_EQ(std::string(path + 1, 5), c.digits);
	}
	EXPECT_EQ(autobind_len, 8);
}

TEST(unix_rules, unbound_buckets_follow_the_bound_ones)
{
	for (unsigned long a : {0UL, 0x1000UL, 0xffff888012345678UL, ~0UL}) {
		EXPECT_GE(unbound_bucket(a), table_size);
		EXPECT_LT(unbound_bucket(a), 2 * table_size);
	}
}

TEST(cmsg, lengths_and_spaces)
{
	struct Case {
		size_t data, length, space;
	} cases[] = {
		{0, 16, 16}, {1, 17, 24}, {4, 20, 24}, {8, 24, 24}, {12, 28, 32}, {16, 32, 32}, {4 * 253, 1028, 1032},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(cmsg::length(c.data), c.length) << c.data;
		EXPECT_EQ(cmsg::space(c.data), c.space) << c.data;
	}
}

TEST(cmsg, walk_through_a_buffer)
{
	// The first header needs 16 bytes of buffer.
	EXPECT_EQ(cmsg::first(15), -1);
	EXPECT_EQ(cmsg::first(16), 0);
	struct Case {
		size_t offset, len, total;
		long next;
	} cases[] = {
		{0, 20, 64, 24},      // 20 rounds to 24
		{0, 20, 40, 24},      // a header still fits at 24
		{0, 20, 39, -1},      // it does not
		{0, 28, 48, 32},
		{32, 16, 64, 48},
		{0, ~size_t(0) - 3, 64, -1}, // a length that wraps
		{0, 8, 64, -1},               // shorter than a header
		{16, 64, 64, -1},             // past the buffer
	};
	for (const Case &c : cases)
		EXPECT_EQ(cmsg::next(c.offset, c.len, c.total), c.next) << c.offset << " " << c.len << " " << c.total;
}

} // namespace
