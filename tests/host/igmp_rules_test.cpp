// IGMP arithmetic and IGMPv3 source selection as tables: the group hash
// line, the maximum response code, which sources each record type lists,
// and where a record is split over packets or cut.
#include <gtest/gtest.h>

#include <varno/igmp_rules.h>

namespace {

TEST(IgmpRules, GroupHashLine)
{
	struct Case {
		u32 group; // as it lies in memory on a little-endian machine
		unsigned int bucket;
	} cases[] = {
		{0x010000E0, 226}, // 224.0.0.1
		{0x160000E0, 268}, // 224.0.0.22
		{0x0102EFEF, 30},
		{0x014E4EEF, 241},
		{0, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(igmp_mc_hash(c.group), c.bucket) << std::hex << c.group;
	for (u32 g = 0xE0000000; g < 0xE0000000 + 100000; g += 7)
		EXPECT_LT(igmp_mc_hash(g), IGMP_MC_HASH_SIZE);
}

TEST(IgmpRules, MaximumResponseCode)
{
	struct Case {
		u8 code;
		unsigned long tenths;
	} cases[] = {
		{0, 0}, {1, 1}, {100, 100}, {127, 127}, {0x80, 128}, {0x8F, 248}, {0x90, 256}, {0xFF, 31744},
	};
	for (const Case &c : cases)
		EXPECT_EQ(igmpv3_mrc_tenths(c.code), c.tenths) << int(c.code);
}

TEST(IgmpRules, SourcesListedPerRecordType)
{
	// group exclude count, source exclude count, source include count,
	// include mode, gsquery, gsresp, crcount
	const igmp_source_view include_named = {0, 0, 1, true, false, false, 0};
	const igmp_source_view excluded_by_all = {2, 2, 0, false, false, false, 0};
	const igmp_source_view excluded_by_some = {2, 1, 0, false, false, false, 0};
	const igmp_source_view exclude_but_included = {1, 1, 1, false, false, false, 0};
	const igmp_source_view changed_include = {0, 0, 1, true, false, false, 2};
	const igmp_source_view changed_exclude = {1, 1, 0, false, false, false, 1};
	const igmp_source_view queried_unmarked = {0, 0, 1, true, true, false, 0};
	const igmp_source_view queried_marked = {0, 0, 1, true, true, true, 0};
	struct Case {
		const char *what;
		igmp_source_view s;
		int type;
		bool gdel, sdel;
		bool listed;
	} cases[] = {
		{"include mode, current", include_named, IGMPV3_MODE_IS_INCLUDE, false, false, true},
		{"include mode, deleted group", include_named, IGMPV3_MODE_IS_INCLUDE, true, false, false},
		{"excluded by every filter", excluded_by_all, IGMPV3_MODE_IS_EXCLUDE, false, false, true},
		{"excluded by some filters", excluded_by_some, IGMPV3_MODE_IS_EXCLUDE, false, false, false},
		{"excluded and included: is-include", exclude_but_included, IGMPV3_MODE_IS_INCLUDE, false, false, true},
		{"excluded and included: is-exclude", exclude_but_included, IGMPV3_MODE_IS_EXCLUDE, false, false, false},
		{"query names other sources", queried_unmarked, IGMPV3_MODE_IS_INCLUDE, false, false, false},
		{"query names this source", queried_marked, IGMPV3_MODE_IS_INCLUDE, false, false, true},
		{"to include", include_named, IGMPV3_CHANGE_TO_INCLUDE, false, false, true},
		{"to include, deleted source", include_named, IGMPV3_CHANGE_TO_INCLUDE, false, true, false},
		{"to exclude", excluded_by_all, IGMPV3_CHANGE_TO_EXCLUDE, false, false, true},
		{"to exclude, included too", exclude_but_included, IGMPV3_CHANGE_TO_EXCLUDE, false, false, false},
		{"to exclude, no exclude filter", include_named, IGMPV3_CHANGE_TO_EXCLUDE, false, false, false},
		{"allow, include mode", changed_include, IGMPV3_ALLOW_NEW_SOURCES, false, false, true},
		{"allow, include mode, deleted source", changed_include, IGMPV3_ALLOW_NEW_SOURCES, false, true, false},
		{"allow, exclude mode, deleted source", changed_exclude, IGMPV3_ALLOW_NEW_SOURCES, false, true, true},
		{"allow, nothing left to report", include_named, IGMPV3_ALLOW_NEW_SOURCES, false, false, false},
		{"allow, deleted group", changed_include, IGMPV3_ALLOW_NEW_SOURCES, true, false, false},
		{"block, include mode, deleted group", include_named, IGMPV3_BLOCK_OLD_SOURCES, true, false, true},
		{"block, include mode, deleted source", changed_include, IGMPV3_BLOCK_OLD_SOURCES, false, true, true},
		{"block, include mode, kept source", changed_include, IGMPV3_BLOCK_OLD_SOURCES, false, false, false},
		{"block, exclude mode", changed_exclude, IGMPV3_BLOCK_OLD_SOURCES, false, false, true},
		{"block, exclude mode, deleted source", changed_exclude, IGMPV3_BLOCK_OLD_SOURCES, false, true, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(igmpv3_source_listed(c.s, c.type, c.gdel, c.sdel), c.listed) << c.what;
}

TEST(IgmpRules, RecordsSplitOrCut)
{
	struct Case {
		const char *what;
		int type;
		bool first_of_record, first_overall;
		int room;
		igmpv3_source_fit fit;
	} cases[] = {
		{"room for a header and a source", IGMPV3_MODE_IS_INCLUDE, true, true, 12, igmpv3_source_fit::append},
		{"no room for the first header", IGMPV3_MODE_IS_INCLUDE, true, true, 11, igmpv3_source_fit::new_packet},
		{"room for one more source", IGMPV3_ALLOW_NEW_SOURCES, false, false, 4, igmpv3_source_fit::append},
		{"include list continues", IGMPV3_MODE_IS_INCLUDE, false, false, 3, igmpv3_source_fit::new_packet},
		{"block list continues", IGMPV3_BLOCK_OLD_SOURCES, false, false, 0, igmpv3_source_fit::new_packet},
		{"exclude list is cut", IGMPV3_MODE_IS_EXCLUDE, false, false, 3, igmpv3_source_fit::truncate},
		{"to-exclude list is cut", IGMPV3_CHANGE_TO_EXCLUDE, false, false, 0, igmpv3_source_fit::truncate},
		{"an exclude record's first source moves on", IGMPV3_MODE_IS_EXCLUDE, true, true, 0,
		 igmpv3_source_fit::new_packet},
	};
	for (const Case &c : cases)
		EXPECT_EQ(igmpv3_fit_source(c.type, c.first_of_record, c.first_overall, c.room), c.fit) << c.what;

	// An exclude record that does not fit whole starts a fresh packet
	// when the current one holds records already.
	EXPECT_TRUE(igmpv3_start_fresh(IGMPV3_MODE_IS_EXCLUDE, true, 47, 10));
	EXPECT_FALSE(igmpv3_start_fresh(IGMPV3_MODE_IS_EXCLUDE, true, 48, 10));
	EXPECT_FALSE(igmpv3_start_fresh(IGMPV3_MODE_IS_EXCLUDE, false, 0, 10));
	EXPECT_FALSE(igmpv3_start_fresh(IGMPV3_MODE_IS_INCLUDE, true, 0, 10));
}

} // namespace
