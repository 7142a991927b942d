// The register map's arithmetic with its expected bytes written out:
// request layouts, the formatter each width and order gets, the wire
// bytes of every formatter, access tables, paged windows, field masks,
// the debug dump's line lengths and start offsets, and the caches' block
// spans, growth, sync ranges and compressed-block positions.
#include <gtest/gtest.h>

#include <vector>

#include "../../drivers/base/regmap/regcache_rules.h"
#include "../../drivers/base/regmap/regmap_rules.h"

namespace rules = regmap_rules;
namespace crules = regcache_rules;

TEST(RegmapRules, LayoutOfEachWidth)
{
	struct row {
		int reg_bits, val_bits, pad_bits;
		size_t reg_bytes, pad_bytes, val_bytes, buf_size;
		int reg_shift;
	};
	const row rows[] = {
		{8, 8, 0, 1, 0, 1, 2, 0},
		// Seven register bits with one of padding: one byte, no pad byte.
		{7, 8, 1, 1, 0, 1, 2, 1},
		{8, 16, 8, 1, 1, 2, 4, 0},
		{2, 6, 0, 1, 0, 1, 1, 0},
		{10, 14, 0, 2, 0, 2, 3, 0},
		{16, 24, 3, 2, 0, 3, 6, 3},
		{32, 32, 0, 4, 0, 4, 8, 0},
	};
	for (const row &r : rows) {
		const rules::layout l = rules::layout_of(r.reg_bits, r.val_bits, r.pad_bits);
		EXPECT_EQ(l.reg_bytes, r.reg_bytes) << r.reg_bits;
		EXPECT_EQ(l.pad_bytes, r.pad_bytes) << r.reg_bits;
		EXPECT_EQ(l.val_bytes, r.val_bytes) << r.reg_bits;
		EXPECT_EQ(l.buf_size, r.buf_size) << r.reg_bits;
		EXPECT_EQ(l.reg_shift, r.reg_shift) << r.reg_bits;
	}
	EXPECT_FALSE(rules::layout_valid(0, 8, 0));
	EXPECT_FALSE(rules::layout_valid(8, -1, 0));
	EXPECT_FALSE(rules::layout_valid(8, 8, -1));
	EXPECT_FALSE(rules::layout_valid(40, 8, 0));
	EXPECT_TRUE(rules::layout_valid(8, 8, 0));
}

TEST(RegmapRules, RegisterFormatByWidthAndOrder)
{
	using rules::reg_format;
	struct row {
		int field_width, val_bits;
		regmap_endian order;
		reg_format expected;
	};
	const row rows[] = {
		{2, 6, REGMAP_ENDIAN_BIG, reg_format::packed_2_6},
		{2, 8, REGMAP_ENDIAN_BIG, reg_format::none},
		{4, 12, REGMAP_ENDIAN_BIG, reg_format::packed_4_12},
		{4, 8, REGMAP_ENDIAN_BIG, reg_format::none},
		{7, 9, REGMAP_ENDIAN_BIG, reg_format::packed_7_9},
		{10, 14, REGMAP_ENDIAN_BIG, reg_format::packed_10_14},
		{8, 8, REGMAP_ENDIAN_LITTLE, reg_format::r8},
		{16, 8, REGMAP_ENDIAN_BIG, reg_format::r16_be},
		{16, 8, REGMAP_ENDIAN_NATIVE, reg_format::r16_native},
		{16, 8, REGMAP_ENDIAN_LITTLE, reg_format::none},
		{24, 8, REGMAP_ENDIAN_BIG, reg_format::r24},
		{24, 8, REGMAP_ENDIAN_LITTLE, reg_format::none},
		{32, 8, REGMAP_ENDIAN_BIG, reg_format::r32_be},
		{32, 8, REGMAP_ENDIAN_NATIVE, reg_format::r32_native},
		{32, 8, REGMAP_ENDIAN_LITTLE, reg_format::none},
		{12, 8, REGMAP_ENDIAN_BIG, reg_format::none},
	};
	for (const row &r : rows)
		EXPECT_EQ(rules::choose_reg_format(r.field_width, r.val_bits, r.order), r.expected) << r.field_width;
	EXPECT_TRUE(rules::is_packed(reg_format::packed_7_9));
	EXPECT_FALSE(rules::is_packed(reg_format::r8));
}

TEST(RegmapRules, ValueFormatByWidthAndOrder)
{
	using rules::val_format;
	EXPECT_EQ(rules::choose_val_format(8, REGMAP_ENDIAN_LITTLE), val_format::v8);
	EXPECT_EQ(rules::choose_val_format(16, REGMAP_ENDIAN_BIG), val_format::v16_be);
	EXPECT_EQ(rules::choose_val_format(16, REGMAP_ENDIAN_LITTLE), val_format::v16_le);
	EXPECT_EQ(rules::choose_val_format(16, REGMAP_ENDIAN_NATIVE), val_format::v16_native);
	EXPECT_EQ(rules::choose_val_format(24, REGMAP_ENDIAN_BIG), val_format::v24);
	EXPECT_EQ(rules::choose_val_format(24, REGMAP_ENDIAN_NATIVE), val_format::none);
	EXPECT_EQ(rules::choose_val_format(32, REGMAP_ENDIAN_LITTLE), val_format::v32_le);
	EXPECT_EQ(rules::choose_val_format(32, REGMAP_ENDIAN_NATIVE), val_format::v32_native);
	EXPECT_EQ(rules::choose_val_format(12, REGMAP_ENDIAN_BIG), val_format::none);
	// The order: the config's, else the bus's, else big.
	EXPECT_EQ(rules::pick_endian(REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_BIG), REGMAP_ENDIAN_LITTLE);
	EXPECT_EQ(rules::pick_endian(REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_NATIVE), REGMAP_ENDIAN_NATIVE);
	EXPECT_EQ(rules::pick_endian(REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT), REGMAP_ENDIAN_BIG);
}

TEST(RegmapRules, WireBytesOfEachFormatter)
{
	u8 b[4] = {};
	rules::put_be16(b, 0x1234);
	EXPECT_EQ(std::vector<u8>(b, b + 2), (std::vector<u8>{0x12, 0x34}));
	EXPECT_EQ(rules::get_be16(b), 0x1234u);
	rules::put_le16(b, 0x1234);
	EXPECT_EQ(std::vector<u8>(b, b + 2), (std::vector<u8>{0x34, 0x12}));
	EXPECT_EQ(rules::get_le16(b), 0x1234u);
	rules::put_be24(b, 0xabcdef);
	EXPECT_EQ(std::vector<u8>(b, b + 3), (std::vector<u8>{0xab, 0xcd, 0xef}));
	EXPECT_EQ(rules::get_be24(b), 0xabcdefu);
	rules::put_be32(b, 0x01020304);
	EXPECT_EQ(std::vector<u8>(b, b + 4), (std::vector<u8>{0x01, 0x02, 0x03, 0x04}));
	EXPECT_EQ(rules::get_be32(b), 0x01020304u);
	rules::put_le32(b, 0x01020304);
	EXPECT_EQ(std::vector<u8>(b, b + 4), (std::vector<u8>{0x04, 0x03, 0x02, 0x01}));
	EXPECT_EQ(rules::get_le32(b), 0x01020304u);

	// The packed formats.
	rules::format_2_6(b, 0x2, 0x15);
	EXPECT_EQ(b[0], 0x95);
	rules::format_4_12(b, 0x3, 0xabc);
	EXPECT_EQ(std::vector<u8>(b, b + 2), (std::vector<u8>{0x3a, 0xbc}));
	rules::format_7_9(b, 0x41, 0x1ff);
	EXPECT_EQ(std::vector<u8>(b, b + 2), (std::vector<u8>{0x83, 0xff}));
	rules::format_10_14(b, 0x2a5, 0x3bcd);
	EXPECT_EQ(std::vector<u8>(b, b + 3), (std::vector<u8>{0xa9, 0x7b, 0xcd}));

	// Shifts past the word give zero, not undefined bits.
	EXPECT_EQ(rules::shifted(0x12, 4), 0x120u);
	EXPECT_EQ(rules::shifted(0x12, 32), 0u);
	EXPECT_EQ(rules::unshifted(0x120, 4), 0x12u);
	EXPECT_EQ(rules::unshifted(0x120, 40), 0u);
}

TEST(RegmapRules, AccessTablesAreInclusiveAndNoRangesWin)
{
	const regmap_range yes[] = {{0x00, 0x0f}, {0x20, 0x2f}};
	const regmap_range no[] = {{0x08, 0x08}};
	const regmap_access_table table = {yes, 2, no, 1};
	const regmap_access_table only_no = {nullptr, 0, no, 1};
	struct row {
		unsigned int reg;
		bool in_yes, admitted, admitted_by_no_only;
	};
	const row rows[] = {
		{0x00, true, true, true},   {0x0f, true, true, true},	 {0x08, true, false, false},
		{0x10, false, false, true}, {0x2f, true, true, true},	 {0x30, false, false, true},
	};
	for (const row &r : rows) {
		EXPECT_EQ(rules::reg_in_ranges(r.reg, yes, 2), r.in_yes) << r.reg;
		EXPECT_EQ(rules::range_table_admits(r.reg, table), r.admitted) << r.reg;
		EXPECT_EQ(rules::range_table_admits(r.reg, only_no), r.admitted_by_no_only) << r.reg;
	}
}

TEST(RegmapRules, WindowPagesAndBlocksThatFit)
{
	// Virtual 0x100-0x17f through eight registers.
	rules::window_position p = rules::window_of(0x11b, 0x100, 8);
	EXPECT_EQ(p.page, 3u);
	EXPECT_EQ(p.offset, 3u);
	p = rules::window_of(0x106, 0x100, 8);
	EXPECT_TRUE(rules::block_fits_page(0x106, 2, 0x17f, 8, p.offset));
	EXPECT_FALSE(rules::block_fits_page(0x106, 3, 0x17f, 8, p.offset));
	EXPECT_FALSE(rules::block_fits_page(0x17e, 2 + 1, 0x17f, 8, 6)); // past the range
	EXPECT_TRUE(rules::block_fits_page(0x106, 1, 0x17f, 8, p.offset));
	EXPECT_TRUE(rules::spans_overlap(0x10, 0x17, 0x17, 0x20));
	EXPECT_FALSE(rules::spans_overlap(0x10, 0x17, 0x18, 0x20));
}

TEST(RegmapRules, FieldMasksAndUpdates)
{
	EXPECT_EQ(rules::field_mask(4, 7), 0xf0u);
	EXPECT_EQ(rules::field_mask(0, 31), 0xffffffffu);
	EXPECT_EQ(rules::field_mask(31, 31), 0x80000000u);
	EXPECT_EQ(rules::field_mask(8, 4), 0u);
	EXPECT_EQ(rules::field_mask(0, 63), 0xffffffffu);
	EXPECT_EQ(rules::field_mask(70, 80), 0u);
	EXPECT_EQ(rules::update_bits_value(0x5a, 0xf0, 0x30), 0x3au);
	EXPECT_EQ(rules::update_bits_value(0x5a, 0x0f, 0xfa), 0x5au);
}

TEST(RegmapRules, DumpLinesAndWhereAReadStarts)
{
	EXPECT_EQ(rules::hex_digits(0), 1u);
	EXPECT_EQ(rules::hex_digits(0xf), 1u);
	EXPECT_EQ(rules::hex_digits(0x10), 2u);
	EXPECT_EQ(rules::hex_digits(0x1ff), 3u);
	EXPECT_EQ(rules::hex_digits(0xffffffff), 8u);
	// 0x1ff and two-byte values: "01f: 00ab\n".
	const rules::dump_lengths l = rules::dump_lengths_of(0x1ff, 2);
	EXPECT_EQ(l.reg_len, 3u);
	EXPECT_EQ(l.val_len, 4u);
	EXPECT_EQ(l.tot_len, 10u);
	// A run from register 0x20 at offset 100, stride 4: offset 137 lies
	// in its fourth line, register 0x2c, whose line starts at 130.
	const rules::dump_start s = rules::start_in_run(137, 100, 0x20, 10, 4);
	EXPECT_EQ(s.reg, 0x2cu);
	EXPECT_EQ(s.offset, 130);
	EXPECT_EQ(rules::start_in_run(100, 100, 0x20, 10, 4).reg, 0x20u);
}

TEST(RegcacheRules, RbtreeBlocksJoinWithinOneRecordsCost)
{
	// One-byte words, stride 1: 48 registers either side.
	EXPECT_EQ(crules::max_distance(1, 1), 48u);
	EXPECT_EQ(crules::max_distance(4, 2), 96u);
	EXPECT_EQ(crules::max_distance(1, 4), 12u);
	const crules::span w = crules::near_window(0x40, 48);
	EXPECT_EQ(w.min, 0x10u);
	EXPECT_EQ(w.max, 0x70u);
	EXPECT_TRUE(crules::block_overlaps(0x10, 0x10, w));
	EXPECT_FALSE(crules::block_overlaps(0x10, 0x10, crules::near_window(0x41, 48)));
	// Kept inside the register numbers at both ends.
	EXPECT_EQ(crules::near_window(5, 48).min, 0u);
	EXPECT_EQ(crules::near_window(0xfffffff0u, 48).max, 0xffffffffu);
	// 0x10 and 0x40 make one block of 49 entries.
	const crules::growth g = crules::grow_block(0x10, 0x10, 0x40, 1);
	EXPECT_EQ(g.base_reg, 0x10u);
	EXPECT_EQ(g.blklen, 49u);
	EXPECT_EQ(g.offset, 0u);
	// 0x08 below a block at 0x10-0x12: the old entries move up eight.
	const crules::growth down = crules::grow_block(0x10, 0x12, 0x08, 1);
	EXPECT_EQ(down.base_reg, 0x08u);
	EXPECT_EQ(down.blklen, 11u);
	EXPECT_EQ(down.offset, 8u);
	// With a stride of 4.
	const crules::growth strided = crules::grow_block(0x20, 0x28, 0x10, 4);
	EXPECT_EQ(strided.blklen, 7u);
	EXPECT_EQ(strided.offset, 4u);
	EXPECT_EQ(crules::block_top(0x10, 7, 4), 0x28u);
	EXPECT_EQ(crules::presence_bytes(1), 8u);
	EXPECT_EQ(crules::presence_bytes(64), 8u);
	EXPECT_EQ(crules::presence_bytes(65), 16u);
}

TEST(RegcacheRules, SyncIndicesOfABlock)
{
	struct row {
		unsigned int base, blklen, stride, min, max, start, end;
	};
	const row rows[] = {
		{0x10, 16, 1, 0x00, 0xff, 0, 16},  // the whole block
		{0x10, 16, 1, 0x14, 0xff, 4, 16},  // starts inside
		{0x10, 16, 1, 0x00, 0x14, 0, 5},   // ends inside
		{0x10, 16, 1, 0x12, 0x13, 2, 4},   // both
		{0x10, 4, 4, 0x14, 0x1c, 1, 4},	   // strided, the end on the top
		{0x10, 4, 4, 0x00, 0x17, 0, 2},	   // strided, the end between registers
	};
	for (const row &r : rows) {
		const crules::index_range i = crules::sync_indices(r.base, r.blklen, r.stride, r.min, r.max);
		EXPECT_EQ(i.start, r.start) << r.min << "-" << r.max;
		EXPECT_EQ(i.end, r.end) << r.min << "-" << r.max;
	}
}

TEST(RegcacheRules, CompressedBlocksHoldWholeValues)
{
	// 32 one-byte registers: eight blocks of four.
	EXPECT_EQ(crules::lzo_block_size(32, 1), 4u);
	// Nine two-byte registers: an eighth of 18 bytes is 3, rounded to 4.
	EXPECT_EQ(crules::lzo_block_size(18, 2), 4u);
	EXPECT_EQ(crules::lzo_block_len(18, 4, 0), 4u);
	EXPECT_EQ(crules::lzo_block_len(18, 4, 4), 2u);
	EXPECT_EQ(crules::lzo_block_len(18, 4, 5), 0u);
	EXPECT_EQ(crules::lzo_block_len(18, 4, 7), 0u);
	// Register 7 of the nine: byte 14, the fourth block, its second value.
	const crules::lzo_position p = crules::lzo_locate(7, 1, 2, 4);
	EXPECT_EQ(p.index, 7u);
	EXPECT_EQ(p.block, 3u);
	EXPECT_EQ(p.pos, 1u);
	// A stride of 4: register 0x1c is index 7.
	EXPECT_EQ(crules::lzo_locate(0x1c, 4, 1, 4).index, 7u);
	// Every register of a 4,096-register block of 16-bit values lies in
	// the block that holds its bytes.
	const size_t blksize = crules::lzo_block_size(2 * 4096, 2);
	for (unsigned int r = 0; r < 4096; r++) {
		const crules::lzo_position q = crules::lzo_locate(r, 1, 2, blksize);
		ASSERT_EQ(q.block * blksize + q.pos * 2, 2u * r);
	}
}
