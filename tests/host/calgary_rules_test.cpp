// The Calgary IOMMU's pure rules: entry encoding, table size, TAR value,
// the firmware table walk and records, the "calgary=" words, the
// allocator's flush-and-retry and the address arithmetic.
#include <asm/calgary_rules.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace calgary_rules;

TEST(CalgaryRules, EntryEncodesPageAndDirection)
{
	EXPECT_EQ(tce_value(0x12345000, true), 0x12345001ULL);
	EXPECT_EQ(tce_value(0x12345000, false), 0x12345003ULL);
	// Bits above 47 and the offset within the page are not the entry's.
	EXPECT_EQ(tce_value(0xffff123456789abcULL, false), 0x0000123456789003ULL);
	EXPECT_EQ(__builtin_bswap64(tce_value(0x1000, false)), 0x0310000000000000ULL);
}

TEST(CalgaryRules, TableSizeChoice)
{
	EXPECT_EQ(table_entries(0), 8192u);
	EXPECT_EQ(table_bytes(7), 8u << 20);
	EXPECT_EQ(choose_table_size(2, true, 123), 2u);
	EXPECT_EQ(choose_table_size(TCE_TABLE_SIZE_UNSPECIFIED, false, 0x100000), 7u);
	EXPECT_EQ(choose_table_size(TCE_TABLE_SIZE_UNSPECIFIED, true, 0), 7u);
	// 256 MiB: its highest address >> 13 is 32 KiB, page order 3.
	EXPECT_EQ(choose_table_size(TCE_TABLE_SIZE_UNSPECIFIED, true, 0x10000), 3u);
	EXPECT_EQ(choose_table_size(TCE_TABLE_SIZE_UNSPECIFIED, true, 0x10000000), 7u);
}

TEST(CalgaryRules, TarKeepsHardwareBitsAndTakesTable)
{
	const u64 old = 0xffffffffffffffffULL;
	const u64 v = tar_value(old, 0x3f000000, 5);
	EXPECT_EQ(v, 0xffff000000007ff0ULL | 0x3f000000 | 5);
	EXPECT_EQ(tar_table_address(v), 0x3f000000ULL);
}

TEST(CalgaryRules, RegisterMapAndBusRange)
{
	EXPECT_EQ(phb_offset(0, PHB_CONFIG_RW_OFFSET), 0x8160u);
	EXPECT_EQ(phb_offset(2, PHB_CSR_OFFSET), 0xa110u);
	EXPECT_EQ(tar_offset(1), 0x588u);
	EXPECT_EQ(split_queue_offset(3), 0x7870u);
	EXPECT_EQ(phb_debug_offset(0), 0x4020u);
	EXPECT_EQ(phb_buses(0x00050700).first, 5u);
	EXPECT_EQ(phb_buses(0x00050700).last, 7u);
	EXPECT_EQ(phb_buses(0x00050000).last, 5u);
	EXPECT_EQ(with_split_timeout(0, 0, 0xe), 0xeULL << 44);
	EXPECT_EQ(with_split_timeout(~0ULL, 3, 0xe), ~0ULL & ~(0x1ULL << 28));
}

TEST(CalgaryRules, AddressArithmetic)
{
	EXPECT_EQ(pages_touched(0x1000, 0x1000), 1u);
	EXPECT_EQ(pages_touched(0x1fff, 2), 2u);
	EXPECT_EQ(pages_touched(0x1123, 0x2000), 3u);
	EXPECT_EQ(pages_touched(0x1000, 0), 0u);
	EXPECT_EQ(bus_address(32, 0xabc123), 0x20123ULL);
	EXPECT_TRUE(is_bad_unmap(0x1000));
	EXPECT_TRUE(is_bad_unmap(0x1ffff));
	EXPECT_FALSE(is_bad_unmap(0x20000));
	EXPECT_EQ(window_pages(0x1000000, 0x10fffff), 256u);
	EXPECT_EQ(window_pages(0x2000000, 0x10fffff), 0u);
	EXPECT_EQ(reserve_count(8190, 10, 8192), 2u);
	EXPECT_EQ(reserve_count(8192, 10, 8192), 0u);
	EXPECT_EQ(reserve_count(0, 32, 8192), 32u);
}

// A first-fit stand-in over a small map.
struct Area {
	std::vector<bool> used;
	unsigned long want;
	unsigned long operator()(unsigned long start)
	{
		for (unsigned long i = start; i + want <= used.size(); i++) {
			bool free = true;
			for (unsigned long j = 0; j < want && free; j++)
				free = !used[i + j];
			if (free) {
				for (unsigned long j = 0; j < want; j++)
					used[i + j] = true;
				return i;
			}
		}
		return ~0UL;
	}
};

TEST(CalgaryRules, FullFromHintFlushesThenWrapsToZero)
{
	Area a{std::vector<bool>(16), 4};
	int blasts = 0;
	auto blast = [&] { blasts++; };
	EXPECT_EQ(range_alloc(0, std::ref(a), blast), 0u);
	EXPECT_EQ(blasts, 0);
	// Nothing from 14: flush, then first fit from 0.
	EXPECT_EQ(range_alloc(14, std::ref(a), blast), 4u);
	EXPECT_EQ(blasts, 1);
	EXPECT_EQ(range_alloc(8, std::ref(a), blast), 8u);
	EXPECT_EQ(range_alloc(12, std::ref(a), blast), 12u);
	EXPECT_EQ(range_alloc(0, std::ref(a), blast), ~0UL);
	EXPECT_EQ(blasts, 2);
}

namespace {
std::vector<u8> ebda_with_table(const std::vector<u8> &table)
{
	std::vector<u8> e(0x400);
	// First block at 0x180 points on to 0x200, which holds the table.
	e[0x180] = 0x00, e[0x181] = 0x02, e[0x182] = 0x11, e[0x183] = 0x11;
	e[0x200] = 0x00, e[0x201] = 0x00, e[0x202] = 0x52, e[0x203] = 0x47;
	std::memcpy(e.data() + 0x204, table.data(), table.size());
	return e;
}
} // namespace

TEST(CalgaryRules, RioTableFoundThroughChain)
{
	const auto e = ebda_with_table({3, 0, 0});
	EXPECT_EQ(find_rio_table(e.data(), e.size()), 0x204);
	std::vector<u8> none(0x400);
	EXPECT_EQ(find_rio_table(none.data(), none.size()), -1);
	// A chain that points back stops the walk.
	std::vector<u8> loop(0x400);
	loop[0x180] = 0x80, loop[0x181] = 0x01;
	EXPECT_EQ(find_rio_table(loop.data(), loop.size()), -1);
	// A chain that leaves the area stops too.
	std::vector<u8> away(0x400);
	away[0x180] = 0xfe, away[0x181] = 0xff;
	EXPECT_EQ(find_rio_table(away.data(), away.size()), -1);
}

TEST(CalgaryRules, DetailRecordsByVersion)
{
	// Version 3: one scalability node, one I/O node of the Calgary kind.
	std::vector<u8> t = {3, 1, 1};
	const u8 scal[12] = {7, 0x00, 0x00, 0x0d, 0xfe, 1, 2, 3, 4, 5, 6, 9};
	const u8 rio[15] = {8, 0x00, 0x00, 0x0e, 0xfe, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9};
	t.insert(t.end(), scal, scal + 12);
	t.insert(t.end(), rio, rio + 15);
	static RioDetails d;
	auto r = build_detail_arrays(t.data(), t.size(), d);
	ASSERT_EQ(r.error, DetailError::None);
	EXPECT_EQ(d.scal[0].CBAR, 0xfe0d0000u);
	EXPECT_EQ(d.scal[0].chassis_num, 9);
	EXPECT_EQ(d.rio[0].BBAR, 0xfe0e0000u);
	EXPECT_TRUE(is_calgary_rio(d.rio[0]));
	EXPECT_EQ(d.rio[0].chassis_num, 9);

	// Version 2 records are shorter.
	std::vector<u8> t2 = {2, 1, 1};
	t2.insert(t2.end(), scal, scal + 11);
	t2.insert(t2.end(), rio, rio + 13);
	r = build_detail_arrays(t2.data(), t2.size(), d);
	ASSERT_EQ(r.error, DetailError::None);
	EXPECT_EQ(d.rio[0].BBAR, 0xfe0e0000u);
	EXPECT_EQ(d.rio[0].WP_index, 0);

	const std::vector<u8> v4 = {4, 0, 0};
	r = build_detail_arrays(v4.data(), v4.size(), d);
	EXPECT_EQ(r.error, DetailError::BadVersion);
	EXPECT_EQ(r.value, 4u);
	const std::vector<u8> many = {3, 65, 0};
	r = build_detail_arrays(many.data(), many.size(), d);
	EXPECT_EQ(r.error, DetailError::TooManyNodes);
	EXPECT_EQ(r.value, 65u);
	// Only the scalability nodes are bounded: 65 I/O-node records (of
	// the one-byte count's 255) are all read.
	std::vector<u8> many_io = {3, 0, 65};
	for (int i = 0; i < 65; i++) {
		many_io.insert(many_io.end(), rio, rio + 15);
		many_io[many_io.size() - 15] = static_cast<u8>(i);
	}
	r = build_detail_arrays(many_io.data(), many_io.size(), d);
	ASSERT_EQ(r.error, DetailError::None);
	EXPECT_EQ(d.num_rio_dev, 65u);
	EXPECT_EQ(d.rio[64].node_id, 64);
	EXPECT_EQ(d.rio[64].BBAR, d.rio[0].BBAR);
	// Records running past the area are refused.
	const std::vector<u8> short_table = {3, 2, 0, 1, 2};
	EXPECT_EQ(build_detail_arrays(short_table.data(), short_table.size(), d).error,
		  DetailError::Truncated);
}

namespace {
struct Parsed {
	u32 size = TCE_TABLE_SIZE_UNSPECIFIED;
	int empty = 0;
	std::vector<unsigned int> disabled;
};
Parsed parse(const char *s)
{
	Parsed p;
	parse_calgary_option(
		s, p.size, p.empty,
		[](const char *q, const char **end) {
			char *e;
			const unsigned long n = std::strtoul(q, &e, 0);
			*end = e;
			return n;
		},
		[&](unsigned int bus) { p.disabled.push_back(bus); });
	return p;
}
} // namespace

TEST(CalgaryRules, OptionWords)
{
	const struct {
		const char *value;
		u32 size;
	} sizes[] = {{"64k", 0}, {"128k", 1}, {"256k", 2}, {"512k", 3},
		     {"1M", 4},	 {"2M", 5},   {"4M", 6},   {"8M", 7}};
	for (const auto &c : sizes)
		EXPECT_EQ(parse(c.value).size, c.size) << c.value;
	EXPECT_EQ(parse("bogus").size, TCE_TABLE_SIZE_UNSPECIFIED);

	Parsed p = parse("translate_empty_slots,disable=3,1M");
	EXPECT_EQ(p.empty, 1);
	EXPECT_EQ(p.disabled, std::vector<unsigned int>{3});
	EXPECT_EQ(p.size, 4u);
	EXPECT_EQ(parse("disable0x10").disabled, std::vector<unsigned int>{16});
	// Bus 256 and above are out of range and ignored; parsing goes on.
	p = parse("disable=256,8M");
	EXPECT_TRUE(p.disabled.empty());
	EXPECT_EQ(p.size, 7u);
	// A missing or unparsable number ends the parsing.
	EXPECT_EQ(parse("disable=,8M").size, TCE_TABLE_SIZE_UNSPECIFIED);
	EXPECT_EQ(parse("disable=3x,8M").size, TCE_TABLE_SIZE_UNSPECIFIED);
	EXPECT_TRUE(parse("disable=3x").disabled.empty());
}
