// Capability-set arithmetic, the set*id permission rules and ID-map
// conversions: the pure parts of credentials.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/capability.h>
#include <varno/user_namespace.h>

#include "../../kernel/setid_rules.h"

namespace {

TEST(CapabilitySets, NumbersLandInTheirWordAndBit)
{
	struct {
		int cap;
		int word;
		u32 mask;
	} cases[] = {{0, 0, 1u}, {7, 0, 0x80u}, {31, 0, 0x80000000u}, {32, 1, 1u}, {37, 1, 0x20u}};
	for (auto c : cases) {
		kernel_cap_t set = CAP_EMPTY_SET;
		cap_raise(set, c.cap);
		EXPECT_EQ(set.cap[c.word], c.mask) << c.cap;
		EXPECT_EQ(set.cap[1 - c.word], 0u) << c.cap;
		EXPECT_TRUE(cap_raised(set, c.cap));
		cap_lower(set, c.cap);
		EXPECT_TRUE(cap_isclear(set));
	}
}

TEST(CapabilitySets, FullSetHoldsExactlyTheThirtyEightCapabilities)
{
	for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
		EXPECT_TRUE(cap_raised(CAP_FULL_SET, cap)) << cap;
	EXPECT_EQ(CAP_FULL_SET.cap[1], 0x3fu);
	EXPECT_FALSE(cap_valid(38));
	EXPECT_FALSE(cap_valid(-1));
	EXPECT_TRUE(cap_valid(CAP_LAST_CAP));
	// Bits above capability 37 are dropped from what user space passes.
	kernel_cap_t wild{{0xffffffffu, 0xffffffffu}};
	EXPECT_TRUE(cap_equal(cap_valid_only(wild), CAP_FULL_SET));
}

TEST(CapabilitySets, SubsetUnionIntersectionAndDrop)
{
	kernel_cap_t a{{0x5u, 0x1u}}, b{{0x7u, 0x3u}};
	EXPECT_TRUE(cap_issubset(a, b));
	EXPECT_FALSE(cap_issubset(b, a));
	EXPECT_TRUE(cap_issubset(CAP_EMPTY_SET, a));
	EXPECT_TRUE(cap_equal(cap_combine(a, b), b));
	EXPECT_TRUE(cap_equal(cap_intersect(a, b), a));
	EXPECT_TRUE(cap_equal(cap_drop(b, a), kernel_cap_t{{0x2u, 0x2u}}));
	// A permitted bit in the second word alone breaks the subset.
	EXPECT_FALSE(cap_issubset(kernel_cap_t{{0, 0x20u}}, kernel_cap_t{{~0u, 0x1fu}}));
}

TEST(CapabilitySets, FileSystemSetFollowsTheFsUid)
{
	kernel_cap_t dropped = cap_drop_fs_set(CAP_FULL_SET);
	EXPECT_EQ(dropped.cap[0], ~0x0800021fu);
	EXPECT_EQ(dropped.cap[1], 0x3eu);
	kernel_cap_t permitted{{0x1u | 0x100u, 0}};
	kernel_cap_t raised = cap_raise_fs_set(CAP_EMPTY_SET, permitted);
	// Only the permitted members of the file-system set come back.
	EXPECT_EQ(raised.cap[0], 0x1u);
	EXPECT_EQ(raised.cap[1], 0u);
}

using setid::ids;
constexpr u32 X = setid::UNCHANGED;

struct rule_case {
	const char *what;
	ids old;
	bool privileged;
	u32 a, b, c;
	int result;
	ids after;
};

TEST(SetIdRules, SetOne)
{
	const rule_case cases[] = {
		{"privileged sets all four", {0, 0, 0, 0}, true, 1000, X, X, 0, {1000, 1000, 1000, 1000}},
		{"unprivileged to the real id keeps the saved id", {1000, 2000, 3000, 2000}, false, 1000, X, X, 0,
		 {1000, 1000, 3000, 1000}},
		{"unprivileged to the saved id", {1000, 2000, 3000, 2000}, false, 3000, X, X, 0,
		 {1000, 3000, 3000, 3000}},
		{"unprivileged to the effective id alone is refused", {1000, 2000, 3000, 2000}, false, 2000, X,
		 X, -EPERM, {1000, 2000, 3000, 2000}},
		{"unprivileged to a stranger is refused", {1000, 1000, 1000, 1000}, false, 0, X, X, -EPERM,
		 {1000, 1000, 1000, 1000}},
	};
	for (const auto &c : cases) {
		ids out{};
		EXPECT_EQ(setid::set_one(c.old, c.privileged, c.a, &out), c.result) << c.what;
		if (c.result == 0) {
			EXPECT_EQ(out, c.after) << c.what;
		}
	}
}

TEST(SetIdRules, SetRealEffective)
{
	const rule_case cases[] = {
		{"-1, -1 changes nothing but re-derives the fs id", {1, 2, 3, 9}, false, X, X, X, 0, {1, 2, 3, 2}},
		{"effective to the real id keeps the saved id", {1, 2, 3, 2}, false, X, 1, X, 0, {1, 1, 3, 1}},
		{"effective to the saved id sets the saved id to it", {1, 2, 3, 2}, false, X, 3, X, 0,
		 {1, 3, 3, 3}},
		{"real given sets the saved id to the new effective", {1, 2, 3, 2}, false, 2, X, X, 0,
		 {2, 2, 2, 2}},
		{"swap real and effective", {1, 2, 3, 2}, false, 2, 1, X, 0, {2, 1, 1, 1}},
		{"real to the saved id is refused", {1, 2, 3, 2}, false, 3, X, X, -EPERM, {}},
		{"effective to a stranger is refused", {1, 2, 3, 2}, false, X, 4, X, -EPERM, {}},
		{"privileged to strangers", {1, 2, 3, 2}, true, 7, 8, X, 0, {7, 8, 8, 8}},
	};
	for (const auto &c : cases) {
		ids out{};
		EXPECT_EQ(setid::set_real_effective(c.old, c.privileged, c.a, c.b, &out), c.result) << c.what;
		if (c.result == 0) {
			EXPECT_EQ(out, c.after) << c.what;
		}
	}
}

TEST(SetIdRules, SetRealEffectiveSaved)
{
	const rule_case cases[] = {
		{"rotate among the old ids", {1, 2, 3, 2}, false, 3, 1, 2, 0, {3, 1, 2, 1}},
		{"only the saved id", {1, 2, 3, 2}, false, X, X, 1, 0, {1, 2, 1, 2}},
		{"nothing given re-derives the fs id", {1, 2, 3, 7}, false, X, X, X, 0, {1, 2, 3, 2}},
		{"any stranger refuses the whole call", {1, 2, 3, 2}, false, 1, 2, 4, -EPERM, {}},
		{"privileged to strangers", {1, 2, 3, 2}, true, 4, 5, 6, 0, {4, 5, 6, 5}},
	};
	for (const auto &c : cases) {
		ids out{};
		EXPECT_EQ(setid::set_real_effective_saved(c.old, c.privileged, c.a, c.b, c.c, &out), c.result)
			<< c.what;
		if (c.result == 0) {
			EXPECT_EQ(out, c.after) << c.what;
		}
	}
}

TEST(SetIdRules, SetFileSystemId)
{
	const ids old{1, 2, 3, 4};
	EXPECT_TRUE(setid::may_set_fs(old, false, 1));
	EXPECT_TRUE(setid::may_set_fs(old, false, 3));
	EXPECT_FALSE(setid::may_set_fs(old, false, 4)); // unchanged
	EXPECT_FALSE(setid::may_set_fs(old, false, 5));
	EXPECT_TRUE(setid::may_set_fs(old, true, 5));
	EXPECT_FALSE(setid::may_set_fs(old, true, 4));
}

uid_gid_map make_map(std::initializer_list<uid_gid_extent> extents)
{
	uid_gid_map map{};
	for (const auto &e : extents)
		map.extent[map.nr_extents++] = e;
	return map;
}

TEST(IdMaps, ConversionsThroughExtents)
{
	// Inside 0 is outside 1000; inside 1..1000 is outside 100000...
	uid_gid_map map = make_map({{0, 1000, 1}, {1, 100000, 1000}});
	EXPECT_EQ(map_id_down(&map, 0), 1000u);
	EXPECT_EQ(map_id_down(&map, 1), 100000u);
	EXPECT_EQ(map_id_down(&map, 1000), 100999u);
	EXPECT_EQ(map_id_down(&map, 1001), 0xffffffffu);
	EXPECT_EQ(map_id_up(&map, 1000), 0u);
	EXPECT_EQ(map_id_up(&map, 100999), 1000u);
	EXPECT_EQ(map_id_up(&map, 0), 0xffffffffu);
	// A range must lie inside one extent.
	EXPECT_EQ(map_id_range_down(&map, 1, 1000), 100000u);
	EXPECT_EQ(map_id_range_down(&map, 0, 2), 0xffffffffu);
	EXPECT_EQ(map_id_range_down(&map, 5, 0), 0xffffffffu);
}

TEST(IdMaps, EmptyMapMapsNothingAndIdentityMissesOnlyTheInvalidId)
{
	uid_gid_map empty{};
	EXPECT_EQ(map_id_down(&empty, 0), 0xffffffffu);
	EXPECT_EQ(map_id_up(&empty, 0), 0xffffffffu);
	uid_gid_map identity = make_map({{0, 0, 4294967295u}});
	EXPECT_EQ(map_id_down(&identity, 0), 0u);
	EXPECT_EQ(map_id_down(&identity, 0xfffffffeu), 0xfffffffeu);
	EXPECT_EQ(map_id_down(&identity, 0xffffffffu), 0xffffffffu);
	EXPECT_EQ(map_id_up(&identity, 65534), 65534u);
}

} // namespace

namespace {

struct parse_case {
	const char *what;
	const char *text;
	int result;
	u32 extents;
};

TEST(IdMaps, ParsingMapWrites)
{
	const parse_case cases[] = {
		{"one line", "0 1000 1", 0, 1},
		{"final newline and blanks", "  0\t1000   1  \n", 0, 1},
		{"five lines", "0 0 1\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n", 0, 5},
		{"six lines", "0 0 1\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n5 5 1\n", -EINVAL, 0},
		{"text after the fifth line", "0 0 1\n1 1 1\n2 2 1\n3 3 1\n4 4 1\nx", -EINVAL, 0},
		{"empty", "", -EINVAL, 0},
		{"only a newline", "\n", -EINVAL, 0},
		{"two fields", "0 1000", -EINVAL, 0},
		{"no blank between", "0 1000 1x", -EINVAL, 0},
		{"trailing text", "0 1000 1 2", -EINVAL, 0},
		{"negative", "-1 1000 1", -EINVAL, 0},
		{"count 0", "0 1000 0", -EINVAL, 0},
		{"invalid inside id", "4294967295 0 1", -EINVAL, 0},
		{"invalid lower id", "0 4294967295 1", -EINVAL, 0},
		{"wraps past 2^32", "1 0 4294967295", -EINVAL, 0},
		{"lower range wraps", "0 1 4294967295", -EINVAL, 0},
		{"too large a number", "4294967296 0 1", -EINVAL, 0},
		{"whole space but the invalid id", "0 0 4294967295", 0, 1},
		{"overlapping inside ranges", "0 1000 10\n5 2000 10", -EINVAL, 0},
		{"overlapping lower ranges", "0 1000 10\n100 1005 10", -EINVAL, 0},
		{"adjacent ranges", "0 1000 10\n10 1010 10", 0, 2},
		{"an empty line between", "0 1000 1\n\n1 2000 1", -EINVAL, 0},
	};
	for (const auto &c : cases) {
		uid_gid_map map;
		EXPECT_EQ(parse_id_map(c.text, strlen(c.text), &map), c.result) << c.what;
		if (c.result == 0) {
			EXPECT_EQ(map.nr_extents, c.extents) << c.what;
		}
	}
	uid_gid_map map;
	ASSERT_EQ(parse_id_map("0 1000 1\n1 100000 65536\n", 24, &map), 0);
	EXPECT_EQ(map.extent[1].first, 1u);
	EXPECT_EQ(map.extent[1].lower_first, 100000u);
	EXPECT_EQ(map.extent[1].count, 65536u);
}

} // namespace
