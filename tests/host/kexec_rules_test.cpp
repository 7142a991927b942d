// kexec's load checks and its entry list: the flag and segment tables
// (wrapping ends of both image kinds among them) and the list as the
// loader writes it across indirection pages and the relocation code and
// the image's freeing read it back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <map>
#include <memory>
#include <vector>

#include <varno/errno.h>
#include <varno/kexec_rules.h>

namespace {

constexpr unsigned long P = 4096;

struct FlagCase {
	const char *name;
	unsigned long flags;
	unsigned long nr_segments;
	bool compat;
	int expected;
};

const FlagCase flag_cases[] = {
	{"default_arch", 0, 1, false, 0},
	{"x86_64_arch", KEXEC_ARCH_X86_64, 16, false, 0},
	{"crash", KEXEC_ON_CRASH | KEXEC_ARCH_X86_64, 1, false, 0},
	{"high_bits_ignored", (1UL << 40) | KEXEC_ON_CRASH, 1, false, 0},
	{"preserve_context", KEXEC_PRESERVE_CONTEXT, 1, false, -EINVAL},
	{"unknown_low_bit", 0x8000, 1, false, -EINVAL},
	{"other_arch", 3UL << 16, 1, false, -EINVAL},
	{"seventeen_segments", 0, 17, false, -EINVAL},
	{"compat_x86_64", KEXEC_ARCH_X86_64, 1, true, 0},
	{"compat_default_arch", 0, 1, true, -EINVAL},
	{"compat_seventeen", KEXEC_ARCH_X86_64, 17, true, -EINVAL},
};

class KexecFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(KexecFlags, Checked)
{
	const FlagCase &c = GetParam();
	EXPECT_EQ(kexec_check_load_flags(c.flags, c.nr_segments, c.compat), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KexecFlags, ::testing::ValuesIn(flag_cases),
			 [](const auto &info) { return std::string(info.param.name); });

struct Seg {
	unsigned long mem, memsz, bufsz;
};

struct SegmentCase {
	const char *name;
	std::vector<Seg> segments;
	int expected;
};

const SegmentCase segment_cases[] = {
	{"one_page", {{0x100000, P, P}}, 0},
	{"bufsz_equals_memsz", {{0x100000, 2 * P, 2 * P}}, 0},
	{"bufsz_above_memsz", {{0x100000, P, P + 1}}, -EINVAL},
	{"touching", {{0x100000, P, 0}, {0x101000, P, 0}}, 0},
	{"touching_reversed", {{0x101000, P, 0}, {0x100000, P, 0}}, 0},
	{"overlap_by_a_page", {{0x100000, 2 * P, 0}, {0x101000, P, 0}}, -EINVAL},
	{"unaligned_start", {{0x100001, P, 0}}, -EADDRNOTAVAIL},
	{"unaligned_size", {{0x100000, P + 1, 0}}, -EADDRNOTAVAIL},
	{"end_at_limit", {{0x3fffffffe000UL, 0x2000, 0}}, -EADDRNOTAVAIL},
	{"end_below_limit", {{0x3ffffffe0000UL, 0x1000, 0}}, 0},
	// The end wraps to 0: aligned and low, yet no range at all.
	{"wrap_to_zero", {{0x1000, 0UL - 0x1000, 0}}, -EADDRNOTAVAIL},
	// Wraps to a small aligned end below the limit.
	{"wrap_past_zero", {{0x200000, 0UL - 0x100000, 0}}, -EADDRNOTAVAIL},
	{"wrap_in_second", {{0x100000, P, P}, {0xfffffffffffff000UL, 2 * P, 0}}, -EADDRNOTAVAIL},
	{"empty", {{0x100000, 0, 0}}, 0},
};

class KexecSegments : public ::testing::TestWithParam<SegmentCase> {};

std::vector<kexec_segment> to_segments(const std::vector<Seg> &in)
{
	std::vector<kexec_segment> out;
	for (const Seg &s : in)
		out.push_back({nullptr, s.bufsz, s.mem, s.memsz});
	return out;
}

TEST_P(KexecSegments, Checked)
{
	const SegmentCase &c = GetParam();
	auto segs = to_segments(c.segments);
	EXPECT_EQ(kimage_check_segments(segs.data(), segs.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KexecSegments, ::testing::ValuesIn(segment_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// The crash region [16 MiB, 80 MiB - 1], as crashkernel=64M@16M places it.
constexpr unsigned long crash_start = 0x1000000, crash_end = 0x4ffffff;

struct CrashCase {
	const char *name;
	Seg segment;
	int expected; // of both checks in the loader's order
};

const CrashCase crash_cases[] = {
	{"inside", {0x1000000, 0x100000, 0}, 0},
	{"whole_region", {crash_start, crash_end - crash_start + 1, 0}, 0},
	{"past_end", {0x4fff000, 2 * P, 0}, -EADDRNOTAVAIL},
	{"before_start", {0xfff000, 2 * P, 0}, -EADDRNOTAVAIL},
	// Starts inside and wraps to an end of 32 MiB, "inside" the region
	// too; the segment check refuses it before the region check or any
	// write.
	{"wrap_into_region", {0x4000000, 0UL - 0x2000000, 0}, -EADDRNOTAVAIL},
	{"wrap_to_zero", {0x1000000, 0UL - 0x1000000, 0}, -EADDRNOTAVAIL},
};

class KexecCrashSegments : public ::testing::TestWithParam<CrashCase> {};

TEST_P(KexecCrashSegments, Checked)
{
	const CrashCase &c = GetParam();
	auto segs = to_segments({c.segment});
	int result = kimage_check_segments(segs.data(), segs.size());
	if (result == 0)
		result = kimage_check_crash_segments(segs.data(), segs.size(), crash_start, crash_end);
	EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KexecCrashSegments, ::testing::ValuesIn(crash_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(KexecSegmentsOverlap, HalfOpenRanges)
{
	auto segs = to_segments({{0x100000, 2 * P, 0}, {0x200000, P, 0}});
	EXPECT_TRUE(kimage_segments_overlap(segs.data(), 2, 0x101000, 0x102000));
	EXPECT_TRUE(kimage_segments_overlap(segs.data(), 2, 0x200000, 0x201000));
	EXPECT_FALSE(kimage_segments_overlap(segs.data(), 2, 0x102000, 0x103000));
	EXPECT_FALSE(kimage_segments_overlap(segs.data(), 2, 0xff000, 0x100000));
}

// Indirection pages of a pretend machine: physical addresses 0x10000,
// 0x11000, ... map to heap pages.
struct FakePages {
	std::map<unsigned long, std::unique_ptr<kimage_entry_t[]>> pages;
	unsigned long next = 0x10000;
	int fail_after = -1;

	kimage_indirection_page alloc()
	{
		if (fail_after == 0)
			return {nullptr, 0};
		if (fail_after > 0)
			fail_after--;
		unsigned long phys = next;
		next += P;
		auto &slots = pages[phys];
		slots.reset(new kimage_entry_t[KIMAGE_ENTRIES_PER_PAGE]());
		return {slots.get(), phys};
	}
	kimage_entry_t *slots(unsigned long phys) { return pages.at(phys).get(); }
};

struct Walked {
	std::vector<kimage_entry_t> words;
	std::vector<unsigned long> left;
};

Walked walk(kimage_entry_t *head, FakePages &fake)
{
	Walked w;
	kimage_walk_entries(
		head, [&](unsigned long phys) { return fake.slots(phys); },
		[&](kimage_entry_t word, kimage_entry_t *) { w.words.push_back(word); },
		[&](unsigned long ind) { w.left.push_back(ind); });
	return w;
}

TEST(KexecEntryList, FirstEntryStartsAnIndirectionPage)
{
	FakePages fake;
	kimage_entry_t head = 0;
	kimage_entry_cursor cursor{&head, &head};
	auto alloc = [&] { return fake.alloc(); };

	ASSERT_EQ(kimage_add_entry_at(cursor, 0x100000 | IND_DESTINATION, alloc), 0);
	ASSERT_EQ(kimage_add_entry_at(cursor, 0x200000 | IND_SOURCE, alloc), 0);
	kimage_terminate_at(cursor);

	EXPECT_EQ(head, 0x10000 | IND_INDIRECTION);
	kimage_entry_t *page = fake.slots(0x10000);
	EXPECT_EQ(page[0], 0x100000 | IND_DESTINATION);
	EXPECT_EQ(page[1], 0x200000 | IND_SOURCE);
	EXPECT_EQ(page[2], IND_DONE);

	Walked w = walk(&head, fake);
	EXPECT_EQ(w.words, (std::vector<kimage_entry_t>{0x100000 | IND_DESTINATION, 0x200000 | IND_SOURCE}));
	EXPECT_EQ(w.left, std::vector<unsigned long>{0x10000});
}

TEST(KexecEntryList, EmptyListIsDoneAtTheHead)
{
	FakePages fake;
	kimage_entry_t head = 0;
	kimage_entry_cursor cursor{&head, &head};
	kimage_terminate_at(cursor);
	EXPECT_EQ(head, IND_DONE);
	Walked w = walk(&head, fake);
	EXPECT_TRUE(w.words.empty());
	EXPECT_TRUE(w.left.empty());
}

// 511 entries fill a page; the 512th slot links to the next page.
TEST(KexecEntryList, LastSlotLinksTheNextPage)
{
	FakePages fake;
	kimage_entry_t head = 0;
	kimage_entry_cursor cursor{&head, &head};
	auto alloc = [&] { return fake.alloc(); };
	std::vector<kimage_entry_t> added;
	for (unsigned long i = 0; i < 1200; i++) {
		kimage_entry_t word = (0x1000000 + i * P) | IND_SOURCE;
		ASSERT_EQ(kimage_add_entry_at(cursor, word, alloc), 0);
		added.push_back(word);
	}
	kimage_terminate_at(cursor);

	ASSERT_EQ(fake.pages.size(), 3u);
	EXPECT_EQ(fake.slots(0x10000)[511], 0x11000 | IND_INDIRECTION);
	EXPECT_EQ(fake.slots(0x11000)[511], 0x12000 | IND_INDIRECTION);
	EXPECT_EQ(fake.slots(0x12000)[1200 - 2 * 511], IND_DONE);

	Walked w = walk(&head, fake);
	EXPECT_EQ(w.words, added);
	EXPECT_EQ(w.left, (std::vector<unsigned long>{0x10000, 0x11000, 0x12000}));
}

TEST(KexecEntryList, NoIndirectionPageIsNoMemory)
{
	FakePages fake;
	fake.fail_after = 1;
	kimage_entry_t head = 0;
	kimage_entry_cursor cursor{&head, &head};
	auto alloc = [&] { return fake.alloc(); };
	for (unsigned long i = 0; i < 511; i++)
		ASSERT_EQ(kimage_add_entry_at(cursor, (i * P) | IND_SOURCE, alloc), 0);
	EXPECT_EQ(kimage_add_entry_at(cursor, 0x800000 | IND_SOURCE, alloc), -ENOMEM);
	// What was written stays a well-formed list.
	Walked w = walk(&head, fake);
	EXPECT_EQ(w.words.size(), 511u);
}

// A note's bytes: header, name and descriptor padded to 4 with zeros.
TEST(ElfNote, LayoutAndPadding)
{
	alignas(4) unsigned char buf[64];
	std::memset(buf, 0xee, sizeof(buf));
	const unsigned char desc[5] = {1, 2, 3, 4, 5};
	u32 *end = append_elf_note(reinterpret_cast<u32 *>(buf), "CORE", 1, desc, sizeof(desc));
	const unsigned char expected[] = {
		5, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0,	  // namesz 5 ("CORE" and NUL), descsz 5, type 1
		'C', 'O', 'R', 'E', 0, 0, 0, 0,		  // name, padded to 8
		1, 2, 3, 4, 5, 0, 0, 0,			  // descriptor, padded to 8
	};
	ASSERT_EQ(reinterpret_cast<unsigned char *>(end) - buf, static_cast<long>(sizeof(expected)));
	EXPECT_EQ(std::memcmp(buf, expected, sizeof(expected)), 0);
	final_note(end);
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(buf[sizeof(expected) + i], 0);
	EXPECT_EQ(buf[sizeof(expected) + 12], 0xee);
}

TEST(ElfNote, AreaSizes)
{
	// A crash note: "CORE" and a 336-byte status, with the end note.
	EXPECT_EQ(elf_note_area_size(4, 336), 368u);
	// The crash-dump information note, as /sys/kernel/vmcoreinfo gives it.
	EXPECT_EQ(elf_note_area_size(10, 4096), 4132u);
	EXPECT_EQ(elf_note_area_size(3, 0), 12u + 4 + 12);
}

// The information text grows line by line and is cut at its end.
TEST(Vmcoreinfo, AppendsAndCutsAtTheEnd)
{
	char data[16];
	size_t size = 0;
	vmcoreinfo_append_bytes(data, &size, sizeof(data), "PAGESIZE=4096\n", 14);
	EXPECT_EQ(size, 14u);
	vmcoreinfo_append_bytes(data, &size, sizeof(data), "CRASHTIME=1\n", 12);
	EXPECT_EQ(size, 16u);
	EXPECT_EQ(std::string(data, size), "PAGESIZE=4096\nCR");
	vmcoreinfo_append_bytes(data, &size, sizeof(data), "X", 1);
	EXPECT_EQ(size, 16u);
}

} // namespace
