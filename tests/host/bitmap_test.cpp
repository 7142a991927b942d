// Bit maps, bit search, population counts, the text forms of sets, regions,
// remapping, processor masks and node masks.
#include "containers_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "containers_kernel.h"
#include "cpu_maps_fixture.h"

namespace {

using map_t = std::vector<unsigned long>;

map_t make_map(unsigned nbits, std::initializer_list<unsigned> bits)
{
	map_t m(BITS_TO_LONGS(nbits) ? BITS_TO_LONGS(nbits) : 1);
	for (unsigned b : bits)
		m[b / 64] |= 1UL << (b % 64);
	return m;
}

std::vector<unsigned> bits_of(const unsigned long *m, unsigned nbits)
{
	std::vector<unsigned> out;
	for (unsigned i = 0; i < nbits; i++)
		if (m[i / 64] >> (i % 64) & 1)
			out.push_back(i);
	return out;
}

// A heap copy of exactly the text (no terminator), so that ASan catches a
// read past the length the parser is given.
struct exact_text {
	std::vector<char> bytes;
	explicit exact_text(const std::string &s) : bytes(s.begin(), s.end()) {}
	const char *data() const { return bytes.empty() ? reinterpret_cast<const char *>(this) : bytes.data(); }
	unsigned len() const { return static_cast<unsigned>(bytes.size()); }
};

TEST(FindBit, SearchesStopAtTheSizeAndNeverReportTailBits)
{
	map_t m = make_map(128, {99});
	EXPECT_EQ(find_next_bit(m.data(), 100, 100), 100u);
	EXPECT_EQ(find_next_bit(m.data(), 99, 0), 99u);
	EXPECT_EQ(find_next_bit(m.data(), 100, 0), 99u);
	EXPECT_EQ(find_last_bit(m.data(), 100), 99u);
	EXPECT_EQ(find_last_bit(m.data(), 99), 99u);
	EXPECT_EQ(find_first_bit(m.data(), 99), 99u);
	map_t empty = make_map(128, {});
	EXPECT_EQ(find_last_bit(empty.data(), 100), 100u);
	EXPECT_EQ(find_first_bit(empty.data(), 128), 128u);
	EXPECT_EQ(find_last_bit(empty.data(), 0), 0u);

	map_t full(2, ~0UL);
	EXPECT_EQ(find_first_zero_bit(full.data(), 70), 70u);
	EXPECT_EQ(find_next_zero_bit(full.data(), 128, 5), 128u);
	full[1] &= ~(1UL << 6);
	EXPECT_EQ(find_first_zero_bit(full.data(), 70), 70u);
	EXPECT_EQ(find_first_zero_bit(full.data(), 71), 70u);
	EXPECT_EQ(find_next_zero_bit(full.data(), 128, 71), 128u);
}

TEST(FindBit, AgreesWithASimpleScanOnRandomMaps)
{
	std::mt19937_64 rng(5);
	for (int round = 0; round < 200; round++) {
		unsigned nbits = 1 + rng() % 300;
		map_t m(BITS_TO_LONGS(nbits));
		for (auto &w : m)
			w = rng() & rng();
		unsigned off = rng() % (nbits + 2);
		unsigned want_set = nbits, want_clear = nbits, want_last = nbits;
		for (unsigned i = off; i < nbits; i++)
			if ((m[i / 64] >> (i % 64) & 1) && want_set == nbits)
				want_set = i;
		for (unsigned i = off; i < nbits; i++)
			if (!(m[i / 64] >> (i % 64) & 1) && want_clear == nbits)
				want_clear = i;
		for (unsigned i = 0; i < nbits; i++)
			if (m[i / 64] >> (i % 64) & 1)
				want_last = i;
		ASSERT_EQ(find_next_bit(m.data(), nbits, off), want_set);
		ASSERT_EQ(find_next_zero_bit(m.data(), nbits, off), want_clear);
		ASSERT_EQ(find_last_bit(m.data(), nbits), want_last);
	}
}

TEST(Hweight, ParallelSumsMatchTheBitCount)
{
	std::mt19937_64 rng(9);
	for (int i = 0; i < 1000; i++) {
		unsigned long w = rng();
		ASSERT_EQ(__sw_hweight64(w), static_cast<unsigned long>(__builtin_popcountl(w)));
		ASSERT_EQ(__sw_hweight32(static_cast<unsigned>(w)),
			  static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(w))));
		ASSERT_EQ(__sw_hweight16(w & 0xffff), static_cast<unsigned>(__builtin_popcount(w & 0xffff)));
		ASSERT_EQ(__sw_hweight8(w & 0xff), static_cast<unsigned>(__builtin_popcount(w & 0xff)));
	}
	EXPECT_EQ(__sw_hweight64(~0UL), 64u);
	unsigned char bytes[37];
	for (auto &b : bytes)
		b = static_cast<unsigned char>(rng());
	for (size_t start = 0; start < 9; start++) {
		unsigned long want = 0;
		for (size_t i = start; i < sizeof(bytes); i++)
			want += __builtin_popcount(bytes[i]);
		EXPECT_EQ(memweight(bytes + start, sizeof(bytes) - start), want) << start;
	}
}

TEST(Bitrev, ReversesBytesHalfwordsAndWords)
{
	EXPECT_EQ(bitrev32(1), 0x80000000u);
	EXPECT_EQ(bitrev16(0x0001), 0x8000);
	EXPECT_EQ(bitrev16(0x1234), 0x2c48);
	EXPECT_EQ(bitrev32(0x12345678), 0x1e6a2c48u);
	for (unsigned i = 0; i < 256; i++)
		EXPECT_EQ(byte_rev_table[byte_rev_table[i]], i);
}

TEST(BitmapOps, TestsIgnoreTailBitsAndComplementAndShiftsClearThem)
{
	map_t a = {~0UL, 0x7UL | (1UL << 40)}; // 67 bits: bit 66 is the last
	EXPECT_TRUE(bitmap_full(a.data(), 67));
	EXPECT_FALSE(bitmap_full(a.data(), 68));
	EXPECT_EQ(bitmap_weight(a.data(), 67), 67);
	map_t b = {0, 1UL << 40};
	EXPECT_TRUE(bitmap_empty(b.data(), 67));
	EXPECT_FALSE(bitmap_intersects(a.data(), b.data(), 67));
	EXPECT_TRUE(bitmap_subset(b.data(), map_t{0, 0}.data(), 67));
	EXPECT_TRUE(bitmap_equal(b.data(), map_t{0, 0}.data(), 67));

	map_t c(2);
	bitmap_complement(c.data(), b.data(), 67);
	EXPECT_EQ(c[1], 0x7UL);
	map_t d(2);
	EXPECT_EQ(bitmap_and(d.data(), a.data(), b.data(), 67), 1); // word-wise: bit 104 counts
	EXPECT_EQ(bitmap_andnot(d.data(), b.data(), a.data(), 67), 0);
}

TEST(BitmapOps, ShiftsMatchAModelForEverySizeAndDistance)
{
	std::mt19937_64 rng(1);
	for (unsigned nbits : {1u, 31u, 63u, 64u, 65u, 127u, 128u, 200u}) {
		for (unsigned shift : {0u, 1u, 7u, 63u, 64u, 65u, 130u, 300u}) {
			map_t src(BITS_TO_LONGS(nbits));
			for (auto &w : src)
				w = rng();
			std::vector<unsigned> in = bits_of(src.data(), nbits);
			std::vector<unsigned> right, left;
			for (unsigned b : in) {
				if (b >= shift)
					right.push_back(b - shift);
				if (b + shift < nbits)
					left.push_back(b + shift);
			}
			std::sort(right.begin(), right.end());
			map_t r = src;
			bitmap_shift_right(r.data(), r.data(), shift, nbits); // in place
			EXPECT_EQ(bits_of(r.data(), nbits), right) << nbits << " >> " << shift;
			map_t l(src.size());
			bitmap_shift_left(l.data(), src.data(), shift, nbits);
			EXPECT_EQ(bits_of(l.data(), nbits), left) << nbits << " << " << shift;
			if (nbits % 64) {
				EXPECT_EQ(l.back() & ~BITMAP_LAST_WORD_MASK(nbits), 0u);
			}
			l = src;
			bitmap_shift_left(l.data(), l.data(), shift, nbits);
			EXPECT_EQ(bits_of(l.data(), nbits), left);
		}
	}
}

TEST(BitmapOps, SetAndClearRunsAcrossWordBoundaries)
{
	for (unsigned start : {0u, 3u, 63u, 64u, 100u}) {
		for (int nr : {0, 1, 5, 64, 65, 130}) {
			map_t m(5);
			bitmap_set(m.data(), start, nr);
			std::vector<unsigned> want;
			for (int i = 0; i < nr; i++)
				want.push_back(start + i);
			EXPECT_EQ(bits_of(m.data(), 320), want);
			bitmap_fill(m.data(), 320);
			bitmap_clear(m.data(), start, nr);
			EXPECT_EQ(bitmap_weight(m.data(), 320), 320 - nr);
		}
	}
	map_t src = {0x1122334455667788UL, 0xffUL}, dst(2);
	bitmap_copy_le(dst.data(), src.data(), 100);
	EXPECT_EQ(dst[0], src[0]);
	EXPECT_EQ(dst[1], 0u); // a partial last word is not copied
}

// Text forms.

std::string print_hex(const unsigned long *m, int nbits, unsigned buflen = 512)
{
	std::vector<char> buf(buflen + 1, '#');
	int n = bitmap_scnprintf(buf.data(), buflen, m, nbits);
	EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
	EXPECT_EQ(buf[buflen], '#');
	return buf.data();
}

std::string print_list(const unsigned long *m, int nbits, unsigned buflen = 2048)
{
	std::vector<char> buf(buflen + 1, '#');
	int n = bitmap_scnlistprintf(buf.data(), buflen, m, nbits);
	EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
	EXPECT_EQ(buf[buflen], '#');
	return buf.data();
}

TEST(BitmapText, HexGroupsAreZeroPaddedExceptTheShortFirstOne)
{
	map_t cpus = make_map(512, {0, 1, 2, 3});
	std::string want;
	for (int i = 0; i < 15; i++)
		want += "00000000,";
	want += "0000000f";
	EXPECT_EQ(print_hex(cpus.data(), 512), want);
	EXPECT_EQ(print_hex(make_map(4, {0, 1, 2, 3}).data(), 4), "f");
	EXPECT_EQ(print_hex(make_map(40, {0, 1, 2, 3, 33}).data(), 40), "02,0000000f");
	EXPECT_EQ(print_hex(make_map(64, {63}).data(), 64), "80000000,00000000");
	EXPECT_EQ(print_hex(make_map(64, {}).data(), 0), "");
	// Cut at the buffer, always terminated.
	EXPECT_EQ(print_hex(cpus.data(), 512, 12), "00000000,00");
	EXPECT_EQ(print_hex(cpus.data(), 512, 1), "");
	char untouched = 'x';
	EXPECT_EQ(bitmap_scnprintf(&untouched, 0, cpus.data(), 512), 0);
	EXPECT_EQ(untouched, 'x');
}

TEST(BitmapText, ListsJoinConsecutiveBitsIntoRanges)
{
	EXPECT_EQ(print_list(make_map(16, {0, 1, 2, 3, 5, 7, 8}).data(), 16), "0-3,5,7-8");
	EXPECT_EQ(print_list(make_map(16, {}).data(), 16), "");
	EXPECT_EQ(print_list(make_map(512, {511}).data(), 512), "511");
	EXPECT_EQ(print_list(make_map(512, {0, 1, 2, 3, 5, 7, 8}).data(), 512, 6), "0-3,5");
	char untouched = 'x';
	EXPECT_EQ(bitmap_scnlistprintf(&untouched, 0, make_map(8, {1}).data(), 8), 0);
	EXPECT_EQ(untouched, 'x');
}

struct parse_case {
	const char *text;
	int nbits;
	int result;
	std::vector<unsigned> bits;
};

TEST(BitmapText, HexParseAcceptsGroupsAndRefusesMalformedOrOversizedText)
{
	const parse_case cases[] = {
		{"f", 4, 0, {0, 1, 2, 3}},
		{"1f", 4, -EOVERFLOW, {}},
		{"0000000f,00000000", 64, 0, {32, 33, 34, 35}},
		{"123456789", 64, -EOVERFLOW, {}},
		{"000000000000f", 8, 0, {0, 1, 2, 3}},
		{" ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
		{"ff ", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
		{"ff\n", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
		{"f f", 64, -EINVAL, {}},
		{"f,\tf", 64, -EINVAL, {}},
		{"", 64, -EINVAL, {}},
		{"f,,f", 64, -EINVAL, {}},
		{",f", 64, -EINVAL, {}},
		{"f,", 64, 0, {0, 1, 2, 3}}, // a trailing comma ends the text
		{"0x1", 64, -EINVAL, {}},
		{"g", 64, -EINVAL, {}},
		{"0,0,0,1", 8, 0, {0}},
		{"1,00000000", 32, -EOVERFLOW, {}},
		{"1,00000000", 33, 0, {32}},
		{"80000000", 32, 0, {31}},
		{"80000000", 31, -EOVERFLOW, {}},
		{"1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10", 512, 0,
		 {4, 32, 33, 34, 35, 65, 66, 67, 96, 98, 99, 130, 131, 160, 161, 163, 193, 195, 224,
		  227, 259, 288, 289, 290, 321, 322, 352, 354, 386, 416, 417, 449, 480}},
		{"1,00000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000,"
		 "00000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000",
		 512, -EOVERFLOW, {}},
	};
	for (const auto &c : cases) {
		exact_text t(c.text);
		map_t m(BITS_TO_LONGS(c.nbits) + 1, ~0UL);
		EXPECT_EQ(bitmap_parse(t.data(), t.len(), m.data(), c.nbits), c.result) << '"' << c.text << '"';
		if (c.result == 0) {
			std::vector<unsigned> want = c.bits;
			std::sort(want.begin(), want.end());
			EXPECT_EQ(bits_of(m.data(), c.nbits), want) << c.text;
			if (c.nbits % 64) {
				EXPECT_EQ(m[c.nbits / 64] & ~BITMAP_LAST_WORD_MASK(c.nbits), 0u) << c.text;
			}
		}
		// The word past the map is never written.
		EXPECT_EQ(m.back(), ~0UL) << c.text;
	}
}

TEST(BitmapText, HexParseStopsAtItsLengthAndAtANul)
{
	map_t m(1);
	EXPECT_EQ(bitmap_parse("ff,00000001", 2, m.data(), 64), 0);
	EXPECT_EQ(m[0], 0xffUL);
	const char with_nul[] = {'1', '\0', 'z', 'z'};
	EXPECT_EQ(bitmap_parse(with_nul, sizeof(with_nul), m.data(), 64), 0);
	EXPECT_EQ(m[0], 1UL);
	// A set of no bits has no words: text with any bit overflows without
	// a write (ASan watches the empty allocation).
	unsigned long *none = static_cast<unsigned long *>(std::malloc(1));
	exact_text t("1");
	EXPECT_EQ(bitmap_parse(t.data(), t.len(), none, 0), -EOVERFLOW);
	EXPECT_EQ(bitmap_parselist("0", none, 0), -ERANGE);
	std::free(none);
}

TEST(BitmapText, ListParseAcceptsRangesAndRefusesMalformedOrOutOfRangeItems)
{
	const parse_case cases[] = {
		{"0-3,8", 16, 0, {0, 1, 2, 3, 8}},
		{"3-1", 16, -EINVAL, {}},
		{"5", 4, -ERANGE, {}},
		{"-3", 16, -EINVAL, {}},
		{"1--3", 16, -EINVAL, {}},
		{"1-2-3", 16, -EINVAL, {}},
		{"2-", 16, -EINVAL, {}},
		{"0-", 16, -EINVAL, {}},
		{"1,,3", 16, 0, {0, 1, 3}}, // an empty item between commas counts as 0
		{" 1-2 ", 16, 0, {1, 2}},
		{"1-2\n", 16, 0, {1, 2}},
		{"1, 2", 16, -EINVAL, {}},
		{"1 2", 16, -EINVAL, {}},
		{"a", 16, -EINVAL, {}},
		{"0x1", 16, -EINVAL, {}},
		{"15", 16, 0, {15}},
		{"16", 16, -ERANGE, {}},
		{"99999999999999999999999999", 16, -ERANGE, {}},
		{"4294967297", 512, -ERANGE, {}},
		{"0-511", 512, 0, {}},
		{"510-511,0", 512, 0, {0, 510, 511}},
	};
	for (const auto &c : cases) {
		map_t m(BITS_TO_LONGS(c.nbits) + 1, ~0UL);
		std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
		EXPECT_EQ(bitmap_parselist(text.data(), m.data(), c.nbits), c.result) << '"' << c.text << '"';
		if (c.result == 0 && !c.bits.empty()) {
			EXPECT_EQ(bits_of(m.data(), c.nbits), c.bits) << c.text;
		}
		EXPECT_EQ(m.back(), ~0UL) << c.text;
	}
	map_t all(8);
	EXPECT_EQ(bitmap_parselist("0-511", all.data(), 512), 0);
	EXPECT_TRUE(bitmap_full(all.data(), 512));
	// The kernel form ends at the first newline.
	map_t m(1);
	EXPECT_EQ(bitmap_parselist("1\n,oops", m.data(), 64), 0);
	EXPECT_EQ(m[0], 2UL);
}

// A text with no items at all is the empty set: the list form of an empty
// set is "", and an empty "isolcpus=" isolates no processor.
TEST(BitmapText, ListParseOfNoItemsGivesAnEmptyMask)
{
	containers_host::reset();
	for (const char *text : {"", "\n", " ", " \t", "\n1"}) {
		map_t m(2, ~0UL);
		std::vector<char> kernel(text, text + std::strlen(text) + 1);
		EXPECT_EQ(bitmap_parselist(kernel.data(), m.data(), 64), 0) << '"' << text << '"';
		EXPECT_EQ(m[0], 0UL) << '"' << text << '"';
		EXPECT_EQ(m[1], ~0UL);
		map_t u(2, ~0UL);
		const unsigned len = static_cast<unsigned>(strcspn(text, "\n"));
		EXPECT_EQ(bitmap_parselist_user(text, len, u.data(), 64), 0) << '"' << text << '"';
		EXPECT_EQ(u[0], 0UL) << '"' << text << '"';
	}
	containers_host::reset();
}

TEST(BitmapText, RandomSetsSurviveAPrintAndParseRoundTripAt512Bits)
{
	std::mt19937_64 rng(2024);
	for (int round = 0; round < 300; round++) {
		map_t m(8);
		int density = round % 4;
		for (auto &w : m)
			w = density == 0 ? rng() : density == 1 ? rng() & rng() & rng() : density == 2 ? ~(rng() & rng()) : 0;
		char buf[2200];
		int n = bitmap_scnprintf(buf, sizeof(buf), m.data(), 512);
		ASSERT_EQ(n, 16 * 9 - 1);
		map_t back(8, 0x5a5a);
		exact_text t(buf);
		ASSERT_EQ(bitmap_parse(t.data(), t.len(), back.data(), 512), 0) << buf;
		ASSERT_EQ(back, m) << buf;

		bitmap_scnlistprintf(buf, sizeof(buf), m.data(), 512);
		map_t back2(8, 0x5a5a);
		ASSERT_EQ(bitmap_parselist(buf, back2.data(), 512), 0) << buf;
		ASSERT_EQ(back2, m) << buf; // the empty set prints as "" and reads back empty
	}
}

TEST(BitmapText, UserFormsRefuseWrappingRangesAndReportFaults)
{
	using containers_host::user_fault_at;
	containers_host::reset();
	map_t m(8);
	const char *wrap = reinterpret_cast<const char *>(~0UL - 2);
	EXPECT_EQ(bitmap_parse_user(wrap, 8, m.data(), 512), -EFAULT);
	EXPECT_EQ(bitmap_parselist_user(wrap, 8, m.data(), 512), -EFAULT);
	const char *kernelish = reinterpret_cast<const char *>(0xffff880000000000UL);
	EXPECT_EQ(bitmap_parse_user(kernelish, 4, m.data(), 512), -EFAULT);

	std::string text = "ff,00000001";
	EXPECT_EQ(bitmap_parse_user(text.data(), static_cast<unsigned>(text.size()), m.data(), 512), 0);
	EXPECT_EQ(m[0], 0xff00000001UL);
	EXPECT_EQ(__bitmap_parse(text.data(), static_cast<unsigned>(text.size()), 1, m.data(), 512), 0);
	EXPECT_EQ(m[0], 0xff00000001UL);
	user_fault_at = reinterpret_cast<unsigned long>(text.data()) + 4;
	EXPECT_EQ(bitmap_parse_user(text.data(), static_cast<unsigned>(text.size()), m.data(), 512), -EFAULT);
	std::string list = "1-3,7";
	user_fault_at = reinterpret_cast<unsigned long>(list.data()) + 3;
	EXPECT_EQ(bitmap_parselist_user(list.data(), 5, m.data(), 512), -EFAULT);
	user_fault_at = 0;
	EXPECT_EQ(bitmap_parselist_user(list.data(), 5, m.data(), 512), 0);
	EXPECT_EQ(m[0], 0x8eUL);
	containers_host::reset();
}

// Regions and remapping.

TEST(BitmapRegions, FreeRegionsAreAlignedBlocksAndBusyBlocksAreSkipped)
{
	map_t m = make_map(16, {1});
	EXPECT_EQ(bitmap_find_free_region(m.data(), 16, 2), 4);
	EXPECT_EQ(bits_of(m.data(), 16), (std::vector<unsigned>{1, 4, 5, 6, 7}));
	map_t full(1, 0xffff);
	EXPECT_EQ(bitmap_find_free_region(full.data(), 16, 2), -ENOMEM);
	EXPECT_EQ(bitmap_find_free_region(m.data(), 16, 5), -ENOMEM); // bigger than the map

	map_t big(4);
	EXPECT_EQ(bitmap_allocate_region(big.data(), 128, 7), 0);
	EXPECT_EQ(big[2], ~0UL);
	EXPECT_EQ(big[3], ~0UL);
	EXPECT_EQ(bitmap_allocate_region(big.data(), 192, 2), -EBUSY);
	bitmap_release_region(big.data(), 128, 7);
	EXPECT_TRUE(bitmap_empty(big.data(), 256));
	EXPECT_EQ(bitmap_find_free_region(big.data(), 256, 6), 0);
	EXPECT_EQ(bitmap_find_free_region(big.data(), 256, 6), 64);
}

TEST(BitmapRegions, NextZeroAreaIsAlignedAndReportsRunsPastTheEnd)
{
	map_t m = make_map(16, {0, 1, 2, 3});
	EXPECT_EQ(bitmap_find_next_zero_area(m.data(), 16, 0, 4, 7), 8u);
	EXPECT_GT(bitmap_find_next_zero_area(m.data(), 16, 0, 16, 7), 16u);
	EXPECT_EQ(bitmap_find_next_zero_area(m.data(), 16, 0, 4, 0), 4u);
	map_t holes = make_map(64, {5, 20});
	EXPECT_EQ(bitmap_find_next_zero_area(holes.data(), 64, 0, 10, 0), 6u);
	EXPECT_EQ(bitmap_find_next_zero_area(holes.data(), 64, 0, 15, 0), 21u);
}

TEST(BitmapRemap, BitsMoveByTheirRankInTheOldAndNewSets)
{
	map_t old = make_map(16, {4, 5}), nw = make_map(16, {0}), src = make_map(16, {1, 4, 5, 9});
	map_t dst(1, ~0UL);
	bitmap_remap(dst.data(), src.data(), old.data(), nw.data(), 16);
	EXPECT_EQ(bits_of(dst.data(), 16), (std::vector<unsigned>{0, 1, 9}));
	EXPECT_EQ(bitmap_bitremap(5, old.data(), nw.data(), 16), 0);
	EXPECT_EQ(bitmap_bitremap(6, old.data(), nw.data(), 16), 6);

	map_t nw2 = make_map(16, {10, 12});
	map_t src2 = make_map(16, {4, 5, 7});
	bitmap_remap(dst.data(), src2.data(), old.data(), nw2.data(), 16);
	EXPECT_EQ(bits_of(dst.data(), 16), (std::vector<unsigned>{7, 10, 12}));

	map_t rel = make_map(16, {3, 6, 9, 12}), orig = make_map(16, {0, 2, 5});
	bitmap_onto(dst.data(), orig.data(), rel.data(), 16);
	EXPECT_EQ(bits_of(dst.data(), 16), (std::vector<unsigned>{3, 9}));
	bitmap_fold(dst.data(), make_map(16, {1, 5, 9, 14}).data(), 4, 16);
	EXPECT_EQ(bits_of(dst.data(), 16), (std::vector<unsigned>{1, 2}));

	map_t s = make_map(16, {2, 7, 11});
	EXPECT_EQ(bitmap_pos_to_ord(s.data(), 11, 16), 2);
	EXPECT_EQ(bitmap_pos_to_ord(s.data(), 3, 16), -1);
	EXPECT_EQ(bitmap_pos_to_ord(s.data(), 20, 16), -1);
	EXPECT_EQ(bitmap_ord_to_pos(s.data(), 1, 16), 7);
	EXPECT_EQ(bitmap_ord_to_pos(s.data(), 3, 16), 0);
	EXPECT_EQ(bitmap_ord_to_pos(s.data(), -1, 16), 0);

	map_t same = make_map(16, {3});
	bitmap_remap(same.data(), same.data(), old.data(), nw.data(), 16); // refused: dst == src
	EXPECT_EQ(same[0], 8UL);
}

// Processor masks.

TEST(Cpumask, SingleProcessorMasksComeFromTheSharedTable)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		const struct cpumask *m = cpumask_of(cpu);
		ASSERT_EQ(cpumask_weight(m), 1u) << cpu;
		ASSERT_TRUE(cpumask_test_cpu(static_cast<int>(cpu), m)) << cpu;
	}
	EXPECT_TRUE(cpumask_full(cpu_all_mask));
}

class CpumaskMaps : public ::testing::Test {
protected:
	void SetUp() override
	{
		clear_cpu_maps();
		nr_cpu_ids = NR_CPUS;
	}
	void TearDown() override { SetUp(); }
};

TEST_F(CpumaskMaps, OnliningActivatesAndTheIdLimitFollowsThePossibleMap)
{
	for (unsigned c : {0u, 1u, 2u, 5u, 70u})
		set_cpu_possible(c, true);
	setup_nr_cpu_ids();
	EXPECT_EQ(nr_cpu_ids, 71);
	set_cpu_online(2, true);
	EXPECT_TRUE(cpu_online(2));
	EXPECT_TRUE(cpu_active(2));
	set_cpu_online(2, false);
	EXPECT_FALSE(cpu_online(2));
	EXPECT_TRUE(cpu_active(2)); // the scheduler clears it, not this
	set_cpu_present(5, true);
	EXPECT_EQ(num_present_cpus(), 1u);

	std::vector<int> walked;
	int cpu;
	for_each_possible_cpu(cpu)
		walked.push_back(cpu);
	EXPECT_EQ(walked, (std::vector<int>{0, 1, 2, 5, 70}));
}

// The processor starting up marks itself online while the one that started
// it waits for that bit and then at once places the new processor's
// threads, which needs it active. A watcher that has seen the online bit
// must see the active bit too, each time the processor comes back.
TEST_F(CpumaskMaps, AProcessorSeenOnlineIsAlreadyActive)
{
	constexpr int cpu = 3;
	constexpr unsigned kRounds = 100000;
	set_cpu_possible(cpu, true);
	std::atomic<unsigned> seen{0}, down{0}, inactive{0};
	auto wait_for = [](auto done) {
		for (unsigned spins = 0; !done(); spins++) {
			if (spins > 1000)
				std::this_thread::yield();
		}
	};
	std::thread watcher([&] {
		for (unsigned round = 1; round <= kRounds; round++) {
			wait_for([&] { return down.load(std::memory_order_acquire) + 1 >= round; });
			wait_for([&] { return cpu_online(cpu); });
			if (!cpu_active(cpu))
				inactive.fetch_add(1, std::memory_order_relaxed);
			seen.store(round, std::memory_order_release);
		}
	});
	for (unsigned round = 1; round <= kRounds; round++) {
		set_cpu_online(cpu, true);
		wait_for([&] { return seen.load(std::memory_order_acquire) >= round; });
		// Going down, the scheduler clears the active bit first.
		set_cpu_active(cpu, false);
		set_cpu_online(cpu, false);
		down.store(round, std::memory_order_release);
	}
	watcher.join();
	EXPECT_EQ(inactive.load(), 0u);
}

TEST_F(CpumaskMaps, SearchesStopAtTheIdLimit)
{
	cpumask_t a = CPU_MASK_NONE, b = CPU_MASK_NONE;
	for (unsigned c : {3u, 10u, 40u, 300u})
		cpumask_set_cpu(c, &a);
	for (unsigned c : {10u, 300u})
		cpumask_set_cpu(c, &b);
	nr_cpu_ids = 64;
	EXPECT_EQ(cpumask_next_and(-1, &a, &b), 10);
	EXPECT_GE(cpumask_next_and(10, &a, &b), nr_cpu_ids);
	EXPECT_EQ(cpumask_any_but(&a, 3), 10);
	cpumask_t only3 = CPU_MASK_NONE;
	cpumask_set_cpu(3, &only3);
	EXPECT_GE(cpumask_any_but(&only3, 3), nr_cpu_ids);
	EXPECT_EQ(__first_cpu(&b), 10);
	EXPECT_EQ(__next_cpu(10, &b), 300);
	EXPECT_EQ(__next_cpu(300, &b), NR_CPUS);
	EXPECT_EQ(__next_cpu_nr(10, &b), 64);
	EXPECT_EQ(__next_cpu_nr(3, &a), 10);

	std::vector<unsigned> walked;
	unsigned int ucpu;
	for_each_cpu(ucpu, &a)
		walked.push_back(ucpu);
	EXPECT_EQ(walked, (std::vector<unsigned>{3, 10, 40}));
}

TEST_F(CpumaskMaps, LocalFirstSpreadingWalksTheOnlineProcessors)
{
	for (unsigned c : {0u, 2u, 4u, 6u})
		set_cpu_online(c, true);
	nr_cpu_ids = 8;
	for (int i = 0; i < 9; i++) {
		cpumask_t dst = CPU_MASK_NONE;
		ASSERT_EQ(cpumask_set_cpu_local_first(i, -1, &dst), 0);
		EXPECT_EQ(cpumask_first(&dst), static_cast<unsigned>(2 * (i % 4))) << i;
	}
	// Without node information every processor is on node 0.
	cpumask_t dst = CPU_MASK_NONE;
	EXPECT_EQ(cpumask_set_cpu_local_first(1, 0, &dst), 0);
	EXPECT_EQ(cpumask_first(&dst), 2u);
	dst = CPU_MASK_NONE;
	EXPECT_EQ(cpumask_set_cpu_local_first(1, 3, &dst), 0);
	EXPECT_EQ(cpumask_first(&dst), 2u);
	cpumask_t none = CPU_MASK_NONE;
	init_cpu_online(&none);
	EXPECT_EQ(cpumask_set_cpu_local_first(0, -1, &dst), -EAGAIN);
}

TEST(Cpumask, TextFormsCoverAll512Bits)
{
	cpumask_t m = CPU_MASK_NONE;
	for (unsigned c : {0u, 1u, 2u, 3u, 100u, 511u})
		cpumask_set_cpu(c, &m);
	char buf[256];
	cpulist_scnprintf(buf, sizeof(buf), &m);
	EXPECT_STREQ(buf, "0-3,100,511");
	cpumask_t back = CPU_MASK_NONE;
	EXPECT_EQ(cpulist_parse(buf, &back), 0);
	EXPECT_TRUE(cpumask_equal(&back, &m));

	EXPECT_EQ(cpumask_scnprintf(buf, sizeof(buf), &m), 16 * 9 - 1);
	EXPECT_EQ(std::string(buf, 9), "80000000,");
	cpumask_t back2 = CPU_MASK_NONE;
	EXPECT_EQ(cpumask_parse_user(buf, static_cast<int>(std::strlen(buf)), &back2), 0);
	EXPECT_TRUE(cpumask_equal(&back2, &m));
	EXPECT_EQ(cpulist_parse("512", &back), -ERANGE);
}

TEST(Nodemask, OperationsWorkOnTheMaskItself)
{
	nodemask_t a = NODE_MASK_NONE, b = NODE_MASK_NONE, c;
	node_set(1, a);
	node_set(3, a);
	node_set(3, b);
	node_set(63, b);
	nodes_and(c, a, b);
	EXPECT_EQ(nodes_weight(c), 1);
	EXPECT_TRUE(node_isset(3, c));
	nodes_or(c, a, b);
	std::vector<int> nodes;
	int n;
	for_each_node_mask(n, c)
		nodes.push_back(n);
	EXPECT_EQ(nodes, (std::vector<int>{1, 3, 63}));
	EXPECT_EQ(first_unset_node(c), 0);
	nodemask_t one = nodemask_of_node(5);
	EXPECT_EQ(first_node(one), 5);
	EXPECT_EQ(next_node(5, one), MAX_NUMNODES);
	char buf[64];
	nodelist_scnprintf(buf, sizeof(buf), c);
	EXPECT_STREQ(buf, "1,3,63");
	nodemask_t back = NODE_MASK_NONE;
	EXPECT_EQ(nodelist_parse(buf, back), 0);
	EXPECT_TRUE(nodes_equal(back, c));
	EXPECT_EQ(nodelist_parse("64", back), -ERANGE);
}

} // namespace
