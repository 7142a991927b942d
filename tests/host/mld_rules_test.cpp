// Listener discovery arithmetic and version 2 report building as tables:
// the maximum response code and query interval code, the room a report
// packet offers, and where a record's sources are split over packets or
// cut, walked the way the kernel's record builder walks them.
#include <gtest/gtest.h>

#include <varno/mld.h>

#include <vector>

namespace {

TEST(MldRules, MaximumResponseCode)
{
	struct Case {
		u16 code;
		unsigned long ms;
	} cases[] = {
		{0, 0},
		{1, 1},
		{10000, 10000},
		{32767, 32767},
		{0x8000, 0x1000UL << 3}, // 32,768 ms
		{0x8001, 0x1001UL << 3},
		{0x9000, 0x1000UL << 4},
		{0xFFFF, 0x1FFFUL << 10},
	};
	for (const Case &c : cases)
		EXPECT_EQ(mldv2_mrc_ms(c.code), c.ms) << std::hex << c.code;
}

TEST(MldRules, QueryIntervalCode)
{
	struct Case {
		u8 code;
		unsigned long seconds;
	} cases[] = {
		{0, 0}, {125, 125}, {127, 127}, {0x80, 128}, {0x8F, 248}, {0x90, 256}, {0xFF, 31744},
	};
	for (const Case &c : cases)
		EXPECT_EQ(mldv2_qqi_seconds(c.code), c.seconds) << int(c.code);
}

TEST(MldRules, ReportBufferStaysWithinOnePage)
{
	EXPECT_EQ(mld_report_size(1500, 16, 0), 1516u);
	EXPECT_EQ(mld_report_size(1280, 32, 16), 1328u);
	EXPECT_EQ(mld_report_size(9000, 16, 0), MLD_REPORT_BUFFER_MAX);
	EXPECT_EQ(mld_report_size(3760, 16, 0), 3776u);
	EXPECT_EQ(mld_report_size(3761, 16, 0), 3776u);
}

// The bytes of an MTU a report's records may fill: the IPv6 header, the
// hop-by-hop header and the report header come first.
constexpr int room_of(int mtu) { return mtu - 40 - 8 - 8; }

// One record of `listed` sources built as the kernel builds it: the
// packets it ends up in (source counts per packet) and whether it was cut.
struct Built {
	std::vector<unsigned int> per_packet;
	bool truncated = false;
};

Built build_record(int type, unsigned int listed, int mtu, int already_used)
{
	Built out;
	int room = room_of(mtu) - already_used;
	const bool packet_has_records = already_used > 0;
	if (mld2_start_fresh(type, packet_has_records, room, listed))
		room = room_of(mtu);
	bool in_record = false;
	unsigned int count = 0;
	for (unsigned int i = 0; i < listed; i++) {
		const igmpv3_source_fit fit = mld2_fit_source(type, !in_record, i == 0, room);
		if (fit == igmpv3_source_fit::truncate) {
			out.truncated = true;
			break;
		}
		if (fit == igmpv3_source_fit::new_packet) {
			if (in_record)
				out.per_packet.push_back(count);
			room = room_of(mtu);
			in_record = false;
		}
		if (!in_record) {
			room -= MLD2_GREC_BYTES;
			in_record = true;
			count = 0;
		}
		room -= MLD2_SOURCE_BYTES;
		count++;
	}
	if (in_record)
		out.per_packet.push_back(count);
	return out;
}

TEST(MldRules, RecordsSplitOverPacketsByTheMtu)
{
	// 1,280 bytes: 1,224 for records, a record header and 75 sources.
	struct Case {
		int type;
		unsigned int listed;
		int mtu;
		int used;
		std::vector<unsigned int> per_packet;
		bool truncated;
	} cases[] = {
		{MLD2_ALLOW_NEW_SOURCES, 10, 1280, 0, {10}, false},
		{MLD2_ALLOW_NEW_SOURCES, 75, 1280, 0, {75}, false},
		{MLD2_ALLOW_NEW_SOURCES, 76, 1280, 0, {75, 1}, false},
		{MLD2_BLOCK_OLD_SOURCES, 200, 1280, 0, {75, 75, 50}, false},
		{MLD2_MODE_IS_INCLUDE, 160, 1500, 0, {89, 71}, false},
		// A packet with a record of 40 bytes: 72 more sources fit after a
		// header, then the rest goes on.
		{MLD2_ALLOW_NEW_SOURCES, 80, 1280, 40, {72, 8}, false},
		// Exclude-mode records are cut, not split, and start in a fresh
		// packet when the current one cannot hold them whole.
		{MLD2_MODE_IS_EXCLUDE, 76, 1280, 0, {75}, true},
		{MLD2_CHANGE_TO_EXCLUDE, 100, 1500, 0, {89}, true},
		{MLD2_MODE_IS_EXCLUDE, 75, 1280, 40, {75}, false},
		{MLD2_CHANGE_TO_EXCLUDE, 5, 1280, 1200, {5}, false},
	};
	for (const Case &c : cases) {
		const Built b = build_record(c.type, c.listed, c.mtu, c.used);
		EXPECT_EQ(b.per_packet, c.per_packet) << "type " << c.type << " listed " << c.listed << " mtu " << c.mtu;
		EXPECT_EQ(b.truncated, c.truncated) << "type " << c.type << " listed " << c.listed;
	}
}

TEST(MldRules, FreshPacketOnlyForExcludeRecordsThatDoNotFit)
{
	struct Case {
		int type;
		bool has_records;
		int room;
		unsigned int listed;
		bool fresh;
	} cases[] = {
		{MLD2_MODE_IS_EXCLUDE, true, 20 + 16 * 3 - 1, 3, true},
		{MLD2_MODE_IS_EXCLUDE, true, 20 + 16 * 3, 3, false},
		{MLD2_MODE_IS_EXCLUDE, false, 10, 3, false},
		{MLD2_CHANGE_TO_EXCLUDE, true, 19, 0, true},
		{MLD2_MODE_IS_INCLUDE, true, 10, 3, false},
		{MLD2_ALLOW_NEW_SOURCES, true, 10, 3, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(mld2_start_fresh(c.type, c.has_records, c.room, c.listed), c.fresh)
			<< c.type << " " << c.room << " " << c.listed;
}

TEST(MldRules, SourcesListedFollowTheMergedFilter)
{
	// Include mode, one socket including the source, change reports left.
	const igmp_source_view included{0, 0, 1, true, false, false, 2};
	// Exclude mode, both exclude-mode users excluding the source.
	const igmp_source_view blocked{2, 2, 0, false, false, false, 1};
	struct Case {
		const igmp_source_view *view;
		int type;
		bool gdeleted, sdeleted;
		bool listed;
	} cases[] = {
		{&included, MLD2_MODE_IS_INCLUDE, false, false, true},
		{&included, MLD2_ALLOW_NEW_SOURCES, false, false, true},
		{&included, MLD2_BLOCK_OLD_SOURCES, false, true, true},
		{&included, MLD2_BLOCK_OLD_SOURCES, true, false, true},
		{&included, MLD2_MODE_IS_INCLUDE, true, false, false},
		{&blocked, MLD2_MODE_IS_EXCLUDE, false, false, true},
		{&blocked, MLD2_CHANGE_TO_EXCLUDE, false, false, true},
		{&blocked, MLD2_BLOCK_OLD_SOURCES, false, false, true},
		{&blocked, MLD2_ALLOW_NEW_SOURCES, false, true, true},
		{&blocked, MLD2_CHANGE_TO_INCLUDE, false, false, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(mld2_source_listed(*c.view, c.type, c.gdeleted, c.sdeleted), c.listed)
			<< c.type << " " << c.gdeleted << c.sdeleted;
}

} // namespace
