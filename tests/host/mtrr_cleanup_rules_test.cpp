// The boot-time MTRR clean-up over hand-made register sets: the write-back
// coverage of WB registers minus UC holes, the layout of one chunk and
// granularity pair, the search and its choice (the firmware's WB 4 GiB
// with a UC hole at 3.5 GiB needs two registers), size names, and the
// stretches of RAM the trimmer takes out of the memory map.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asm/mtrr_cleanup_rules.h>

using namespace mtrr_cleanup_rules;

// Named: the host build joins the MTRR test files into one unit.
namespace mtrr_cleanup_test {

constexpr u8 UC = MTRR_TYPE_UNCACHABLE;
constexpr u8 WB = MTRR_TYPE_WRBACK;
constexpr u8 WP = MTRR_TYPE_WRPROT;
constexpr unsigned long MB = 1UL << (20 - 12); // pages
constexpr unsigned long GB = 1UL << (30 - 12);

struct RecordingSink {
	std::vector<unsigned> strange;
	std::vector<std::string> lines;
	void strange_uc(unsigned reg) { strange.push_back(reg); }
	void ranges(const char *title, const struct range *, int) { lines.push_back(title); }
	void setting(unsigned reg, unsigned long basek, unsigned long sizek, u8 type)
	{
		lines.push_back("set " + std::to_string(reg) + " " + std::to_string(basek) + " " +
				std::to_string(sizek) + " " + std::to_string(type));
	}
	void result(const mtrr_cleanup_result &, bool) {}
};

struct Machine {
	std::unique_ptr<cleanup_state> s = std::make_unique<cleanup_state>();
	RecordingSink sink;
	unsigned next = 0;

	explicit Machine(unsigned nregs = 8)
	{
		*s = cleanup_state{};
		s->num_var_ranges = nregs;
	}
	void add(unsigned long base, unsigned long size, u8 type) { s->range_state[next++] = {base, size, type}; }
	// Coverage as the sanitizer computes it first: [0, 1 MiB) plus the
	// registers' write-back memory.
	void cover(unsigned long x_base = 0, unsigned long x_size = 0)
	{
		for (auto &r : s->range)
			r = {0, 0};
		int nr = add_range_with_merge(s->range, RANGE_NUM, 0, 0, PAGES_1M);
		nr = x86_get_mtrr_mem_range(*s, s->range, nr, x_base, x_size, sink);
		s->nr_range = nr;
		s->range_sums = sum_ranges(s->range, nr);
	}
	std::vector<std::pair<u64, u64>> ranges() const
	{
		std::vector<std::pair<u64, u64>> out;
		for (int i = 0; i < s->nr_range; i++)
			out.emplace_back(s->range[i].start, s->range[i].end);
		return out;
	}
	std::vector<var_mtrr_range_state> layout() const
	{
		std::vector<var_mtrr_range_state> out;
		for (unsigned i = 0; i < s->num_var_ranges; i++)
			if (s->range_state[i].size_pfn)
				out.push_back(s->range_state[i]);
		return out;
	}
};

TEST(mtrr_cleanup_rules, size_names_take_the_largest_whole_unit)
{
	struct Case {
		unsigned long sizek, base;
		char factor;
	} cases[] = {{64, 64, 'K'}, {1024, 1, 'M'}, {1536, 1536, 'K'}, {512 * 1024, 512, 'M'},
		     {1024 * 1024, 1, 'G'}, {4UL << 20, 4, 'G'}, {0, 0, 'G'}};
	for (const Case &c : cases) {
		char f = 0;
		EXPECT_EQ(to_size_factor(c.sizek, &f), c.base) << c.sizek;
		EXPECT_EQ(f, c.factor) << c.sizek;
	}
}

TEST(mtrr_cleanup_rules, coverage_is_write_back_minus_holes)
{
	Machine m;
	m.add(0, 4 * GB, WB);
	m.add(3584 * MB, 512 * MB, UC);
	m.cover();
	const std::vector<std::pair<u64, u64>> want = {{0, 3584 * MB}};
	EXPECT_EQ(m.ranges(), want);
	EXPECT_EQ(m.s->range_sums, 3584 * MB);

	// A write-protect register is a hole too; the extra range is taken out.
	Machine wp;
	wp.add(0, 2 * GB, WB);
	wp.add(1 * GB, 256 * MB, WP);
	wp.add(4 * GB, 4 * GB, WB);
	wp.cover(4 * GB, 2 * GB);
	const std::vector<std::pair<u64, u64>> want_wp = {{0, 1 * GB}, {1280 * MB, 2 * GB}, {6 * GB, 8 * GB}};
	EXPECT_EQ(wp.ranges(), want_wp);
}

TEST(mtrr_cleanup_rules, uncachable_entry_under_1m_counts_only_above_it)
{
	Machine m;
	m.s->fixed_enabled = true;
	m.add(0, 1 * GB, WB);
	m.add(0, 2 * MB, UC);
	m.add(0x80, 0x20, UC); // wholly below 1 MiB: nothing
	m.cover();
	const std::vector<unsigned> strange = {1, 2};
	EXPECT_EQ(m.sink.strange, strange);
	const std::vector<std::pair<u64, u64>> want = {{0, 1 * MB}, {2 * MB, 1 * GB}};
	EXPECT_EQ(m.ranges(), want);
}

TEST(mtrr_cleanup_rules, registers_are_powers_of_two_aligned_on_their_start)
{
	Machine m(8);
	// 3 GiB + 64 MiB at 0: 2 GiB, 1 GiB, 64 MiB.
	const unsigned next = range_to_mtrr(*m.s, 0, 0, (3UL << 20) + (64UL << 10), WB, m.sink);
	EXPECT_EQ(next, 3u);
	EXPECT_EQ(m.s->range_state[0].size_pfn, 2 * GB);
	EXPECT_EQ(m.s->range_state[1].base_pfn, 2 * GB);
	EXPECT_EQ(m.s->range_state[1].size_pfn, 1 * GB);
	EXPECT_EQ(m.s->range_state[2].base_pfn, 3 * GB);
	EXPECT_EQ(m.s->range_state[2].size_pfn, 64 * MB);
	// Out of registers: the rest is not written.
	Machine two(2);
	EXPECT_EQ(range_to_mtrr(*two.s, 0, 0, (3UL << 20) + (64UL << 10), WB, two.sink), 2u);
	EXPECT_EQ(two.layout().size(), 2u);
}

TEST(mtrr_cleanup_rules, hole_layout_for_one_pair)
{
	Machine m;
	m.add(0, 4 * GB, WB);
	m.add(3584 * MB, 512 * MB, UC);
	m.cover();
	// Chunk 1 GiB, granularity 64 KiB: WB 0..4 GiB with UC 3.5..4 GiB.
	EXPECT_EQ(x86_setup_var_mtrrs(*m.s, 1UL << 20, 64, m.sink), 2u);
	const std::vector<var_mtrr_range_state> l = m.layout();
	ASSERT_EQ(l.size(), 2u);
	EXPECT_EQ(l[0].base_pfn, 0u);
	EXPECT_EQ(l[0].size_pfn, 4 * GB);
	EXPECT_EQ(l[0].type, WB);
	EXPECT_EQ(l[1].base_pfn, 3584 * MB);
	EXPECT_EQ(l[1].size_pfn, 512 * MB);
	EXPECT_EQ(l[1].type, UC);

	// Chunk 512 MiB needs three WB registers and no hole.
	EXPECT_EQ(x86_setup_var_mtrrs(*m.s, 512UL << 10, 64, m.sink), 3u);
	for (const var_mtrr_range_state &r : m.layout())
		EXPECT_EQ(r.type, WB);
}

TEST(mtrr_cleanup_rules, search_chooses_the_first_lossless_two_register_result)
{
	Machine m;
	m.add(0, 4 * GB, WB);
	m.add(3584 * MB, 512 * MB, UC);
	m.cover();
	mtrr_search_optimal(*m.s, 0, 0, m.sink);
	unsigned long spare = 1;
	const int i = mtrr_choose_result(*m.s, spare);
	ASSERT_GE(i, 0);
	const mtrr_cleanup_result &r = m.s->result[i];
	EXPECT_EQ(r.gran_sizek, 64u);
	EXPECT_EQ(r.chunk_sizek, 1UL << 20);
	EXPECT_EQ(r.num_reg, 2u);
	EXPECT_EQ(r.lose_cover_sizek, 0u);
	EXPECT_EQ(r.bad, 0);
	// The result rebuilt and written as register pairs on 36 bits.
	x86_setup_var_mtrrs(*m.s, r.chunk_sizek, r.gran_sizek, m.sink);
	const mtrr_rules::mtrr_var_range wb = var_mtrr_pair(m.s->range_state[0], 36);
	EXPECT_EQ(wb.base_lo, 0x6u);
	EXPECT_EQ(wb.mask_lo, 0x00000800u);
	EXPECT_EQ(wb.mask_hi, 0xfu);
	const mtrr_rules::mtrr_var_range uc = var_mtrr_pair(m.s->range_state[1], 36);
	EXPECT_EQ(uc.base_lo, 0xe0000000u);
	EXPECT_EQ(uc.mask_lo, 0xe0000800u);
	EXPECT_EQ(uc.mask_hi, 0xfu);
	EXPECT_EQ(var_mtrr_pair(m.s->range_state[2], 36).mask_lo, 0u);
}

TEST(mtrr_cleanup_rules, every_search_result_is_evaluated_once)
{
	Machine m;
	m.add(0, 2 * GB, WB);
	m.cover();
	mtrr_search_optimal(*m.s, 0, 0, m.sink);
	// The last pair is 2 GiB with 2 GiB.
	EXPECT_EQ(m.s->result[NUM_RESULT - 1].gran_sizek, 2UL << 20);
	EXPECT_EQ(m.s->result[NUM_RESULT - 1].chunk_sizek, 2UL << 20);
	EXPECT_EQ(m.s->result[0].gran_sizek, 64u);
	EXPECT_EQ(m.s->result[0].chunk_sizek, 64u);
	// One register covers it all.
	unsigned long spare = 1;
	const int i = mtrr_choose_result(*m.s, spare);
	ASSERT_GE(i, 0);
	EXPECT_EQ(m.s->result[i].num_reg, 1u);
}

TEST(mtrr_cleanup_rules, no_lossless_result_within_the_registers)
{
	// Two registers only and a layout that needs more.
	Machine m(2);
	m.add(0, 2 * GB, WB);
	m.add(1 * GB, 64 * MB, UC);
	m.cover();
	// With one spare, only one register may be used: no lossless result.
	mtrr_search_optimal(*m.s, 0, 0, m.sink);
	unsigned long spare = 1;
	EXPECT_EQ(mtrr_choose_result(*m.s, spare), -1);
	// Spares beyond the count are lowered to one less than it.
	unsigned long too_many = 9;
	mtrr_choose_result(*m.s, too_many);
	EXPECT_EQ(too_many, 1u);
	// Without spares two registers do.
	unsigned long none = 0;
	EXPECT_GE(mtrr_choose_result(*m.s, none), 0);
}

TEST(mtrr_cleanup_rules, odd_pairs_from_the_command_line_end)
{
	Machine m;
	m.add(0, 4 * GB, WB);
	m.add(3584 * MB, 512 * MB, UC);
	m.cover();
	for (unsigned k = 0; k < RANGE_NUM; k++)
		m.s->min_loss_pfn[k] = ~0UL;
	// Not powers of two, chunk below the granularity, 1 KiB sizes.
	const u64 pairs[][2] = {{3ULL << 20, 5ULL << 20}, {1ULL << 20, 256ULL << 20}, {1024, 1024}, {1024, 3ULL << 30}};
	for (const auto &p : pairs) {
		mtrr_calc_range_state(*m.s, p[0], p[1], 0, 0, 0, m.sink);
		EXPECT_LE(m.s->result[0].num_reg, m.s->num_var_ranges);
	}
}

TEST(mtrr_cleanup_rules, trimmer_takes_every_gap_and_the_tail)
{
	struct range r[] = {{0x10, 0x100}, {0x200, 0x300}, {0x300, 0x400}};
	std::vector<std::pair<u64, u64>> trimmed;
	const u64 total = trim_uncovered(r, 3, 0x1000, [&](u64 s, u64 e) {
		trimmed.emplace_back(s, e);
		return (e - s) << 12;
	});
	const std::vector<std::pair<u64, u64>> want = {{0, 0x10}, {0x100, 0x200}, {0x400, 0x1000}};
	EXPECT_EQ(trimmed, want);
	EXPECT_EQ(total, (0x10ULL + 0x100 + 0xc00) << 12);

	// Coverage reaching the end of RAM from 0 trims nothing; none at all
	// trims nothing either.
	struct range whole[] = {{0, 0x1000}};
	EXPECT_EQ(trim_uncovered(whole, 1, 0x1000, [](u64, u64) { return u64(1); }), 0u);
	EXPECT_EQ(trim_uncovered(whole, 0, 0x1000, [](u64, u64) { return u64(1); }), 0u);
}

TEST(mtrr_cleanup_rules, type_counts_find_the_layouts_understood)
{
	Machine m(4);
	m.add(0, 1 * GB, WB);
	m.add(512 * MB, 64 * MB, UC);
	type_counts c = count_types(*m.s);
	EXPECT_EQ(c.num[WB], 1u);
	EXPECT_EQ(c.num[UC], 1u);
	EXPECT_EQ(c.num[MTRR_NUM_TYPES], 2u);
	EXPECT_TRUE(only_wb_and_uc(*m.s, c));
	m.add(2 * GB, 64 * MB, WP);
	c = count_types(*m.s);
	EXPECT_FALSE(only_wb_and_uc(*m.s, c));
}

} // namespace mtrr_cleanup_test
