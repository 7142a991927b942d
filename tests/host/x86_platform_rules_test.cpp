// The x86 platform's start-up rules on made-up inputs: the legacy ROM
// scan over a ROM-area image, the option-ROM lookup, the Simple Boot Flag
// values, window trimming, and the firmware framebuffer's formats, sizes
// and per-model corrections.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <asm/bootflag_rules.h>
#include <asm/probe_roms_rules.h>
#include <asm/resource_rules.h>
#include <asm/sysfb_rules.h>

namespace {

constexpr unsigned long area_start = 0xc0000, area_end = 0x100000;

// The ROM area from 0xC0000 to 1 MiB, with holes that cannot be read.
struct RomArea {
	std::vector<u8> bytes = std::vector<u8>(area_end - area_start, 0);
	std::set<unsigned long> holes;

	bool read8(unsigned long addr, u8 *out) const
	{
		if (addr < area_start || addr >= area_end || holes.count(addr))
			return false;
		*out = bytes[addr - area_start];
		return true;
	}
	bool read16(unsigned long addr, u16 *out) const
	{
		u8 lo, hi;
		if (!read8(addr, &lo) || !read8(addr + 1, &hi))
			return false;
		*out = static_cast<u16>(lo | hi << 8);
		return true;
	}
	bool read(unsigned long addr, u8 *out, unsigned long len) const
	{
		for (unsigned long i = 0; i < len; i++)
			if (!read8(addr + i, &out[i]))
				return false;
		return true;
	}
	u8 &at(unsigned long addr) { return bytes[addr - area_start]; }
	void put16(unsigned long addr, u16 v)
	{
		at(addr) = static_cast<u8>(v);
		at(addr + 1) = static_cast<u8>(v >> 8);
	}
	// A ROM of units × 512 bytes; its last byte makes the sum right
	// unless bad_sum.
	void rom(unsigned long addr, u8 units, bool bad_sum = false)
	{
		put16(addr, 0xaa55);
		at(addr + 2) = units;
		u8 sum = 0;
		for (unsigned long i = 0; i + 1 < units * 512ul; i++)
			sum = static_cast<u8>(sum + at(addr + i));
		at(addr + units * 512ul - 1) = static_cast<u8>(-sum + (bad_sum ? 1 : 0));
	}
};

struct Res {
	unsigned long start, end;
	bool claimed = false;
};

struct Scan {
	Res video{0xc0000, 0xc7fff};
	Res adapters[6] = {{0xc8000, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
	Res extension{0xe0000, 0xeffff};
	Res system{0xf0000, 0xfffff};

	explicit Scan(const RomArea &area)
	{
		rom_rules::scan_roms(area, video, adapters, extension, system, [](Res *r) { r->claimed = true; });
	}
	int adapter_count() const
	{
		int n = 0;
		for (const Res &r : adapters)
			n += r.end != 0;
		return n;
	}
};

} // namespace

TEST(RomScan, video_rom_with_length_zero_keeps_its_default_end)
{
	RomArea area;
	area.put16(0xc0000, 0xaa55);
	area.rom(0xc8000, 4);
	Scan s(area);
	EXPECT_TRUE(s.video.claimed);
	EXPECT_EQ(s.video.start, 0xc0000ul);
	EXPECT_EQ(s.video.end, 0xc7ffful);
	ASSERT_EQ(s.adapter_count(), 1);
	EXPECT_EQ(s.adapters[0].start, 0xc8000ul);
	EXPECT_EQ(s.adapters[0].end, 0xc87fful);
	EXPECT_TRUE(s.adapters[0].claimed);
	EXPECT_TRUE(s.system.claimed);
	EXPECT_FALSE(s.extension.claimed);
}

TEST(RomScan, video_rom_length_sets_its_end_and_the_adapter_scan_start)
{
	struct Case {
		u8 units;
		bool bad_sum;
		unsigned long end;
		unsigned long first_adapter; // where the first adapter ROM is found
	};
	const Case cases[] = {
		{0x40, false, 0xc7fff, 0xc8000},
		{0x41, false, 0xc81ff, 0xc8800},
		{0x41, true, 0xc7fff, 0xc8000}, // claimed with the default end
	};
	for (const Case &c : cases) {
		RomArea area;
		area.rom(0xc8800, 4);
		area.rom(0xc8000, 1); // inside a long video ROM, or a ROM of its own
		// The video ROM's sum is made right (or wrong) through a byte of
		// its own, so the ROMs it may overlap stay whole.
		area.put16(0xc0000, 0xaa55);
		area.at(0xc0002) = c.units;
		u8 sum = 0;
		for (unsigned long a = 0xc0000; a < 0xc0000 + c.units * 512ul; a++)
			sum = static_cast<u8>(sum + area.at(a));
		area.at(0xc0010) = static_cast<u8>(-sum + (c.bad_sum ? 1 : 0));
		Scan s(area);
		SCOPED_TRACE(c.units);
		EXPECT_TRUE(s.video.claimed);
		EXPECT_EQ(s.video.end, c.end);
		ASSERT_GE(s.adapter_count(), 1);
		EXPECT_EQ(s.adapters[0].start, c.first_adapter);
	}
}

TEST(RomScan, video_rom_found_later_and_unreadable_length_skipped)
{
	RomArea area;
	area.put16(0xc0000, 0xaa55);
	area.holes.insert(0xc0002); // the length byte cannot be read
	area.rom(0xc0800, 0x10);
	Scan s(area);
	EXPECT_EQ(s.video.start, 0xc0800ul);
	EXPECT_EQ(s.video.end, 0xc0800ul + 0x10 * 512 - 1);
	EXPECT_TRUE(s.video.claimed);
}

TEST(RomScan, extension_rom_limits_the_adapter_scan)
{
	RomArea area;
	area.put16(0xc0000, 0xaa55);
	area.rom(0xe0000, 0); // signature only; the sum over 64 KiB decides
	// 4 KiB from 0xDF800: it would cross 0xE0000. Made after the extension
	// ROM's signature, which lies inside it, so that its own sum holds and
	// only the limit keeps it out.
	area.rom(0xdf800, 8);
	area.rom(0xe8000, 4); // inside the extension ROM: never scanned
	u8 sum = 0;
	for (unsigned long a = 0xe0000; a < 0xeffff; a++)
		sum = static_cast<u8>(sum + area.at(a));
	area.at(0xeffff) = static_cast<u8>(-sum);
	u8 crossing = 0;
	for (unsigned long a = 0xdf800; a < 0xdf800 + 8 * 512; a++)
		crossing = static_cast<u8>(crossing + area.at(a));
	ASSERT_EQ(crossing, 0);
	Scan s(area);
	EXPECT_TRUE(s.extension.claimed);
	EXPECT_EQ(s.adapter_count(), 0);
}

TEST(RomScan, extension_rom_with_a_bad_sum_is_not_claimed)
{
	RomArea area;
	area.put16(0xe0000, 0xaa55);
	area.at(0xe0005) = 2; // the 64 KiB no longer sum to 0
	area.rom(0xe8000, 4);
	Scan s(area);
	EXPECT_FALSE(s.extension.claimed);
	ASSERT_EQ(s.adapter_count(), 1);
	EXPECT_EQ(s.adapters[0].start, 0xe8000ul);
}

TEST(RomScan, at_most_six_adapter_roms_and_bad_ones_skipped)
{
	RomArea area;
	area.put16(0xc0000, 0xaa55);
	area.rom(0xc8000, 4, true); // bad checksum
	area.put16(0xc8800, 0xaa55); // length 0
	for (unsigned long i = 0; i < 7; i++)
		area.rom(0xd0000 + i * 0x1000, 3); // 1.5 KiB each
	Scan s(area);
	ASSERT_EQ(s.adapter_count(), 6);
	for (unsigned long i = 0; i < 6; i++) {
		EXPECT_EQ(s.adapters[i].start, 0xd0000 + i * 0x1000);
		EXPECT_EQ(s.adapters[i].end, 0xd0000 + i * 0x1000 + 3 * 512 - 1);
		EXPECT_TRUE(s.adapters[i].claimed);
	}
}

namespace {

// An adapter ROM at addr with a PCI data structure at +0x40.
void option_rom(RomArea &area, unsigned long addr, u16 vendor, u16 device, u8 revision,
		std::vector<u16> list = {})
{
	area.put16(addr + 0x18, 0x40);
	area.put16(addr + 0x40 + 4, vendor);
	area.put16(addr + 0x40 + 6, device);
	area.at(addr + 0x40 + 0x0c) = revision;
	if (!list.empty()) {
		area.put16(addr + 0x40 + 8, 0x20);
		for (size_t i = 0; i < list.size(); i++)
			area.put16(addr + 0x60 + 2 * i, list[i]);
	}
}

} // namespace

// The word-at-a-time sum gives the byte-by-byte sum for every length up to
// past one fold, at every start within a word, on bytes that fill the
// lanes (all ones) and on mixed ones.
TEST(RomScan, byte_sum_matches_the_sum_of_each_byte)
{
	std::vector<u8> ones(2200, 0xff), mixed(2200);
	for (size_t i = 0; i < mixed.size(); i++)
		mixed[i] = static_cast<u8>(i * 131 + (i >> 3) * 7 + 3);
	for (const std::vector<u8> *bytes : {&ones, &mixed}) {
		for (unsigned long offset = 0; offset < 8; offset++) {
			for (unsigned long n : {0ul, 1ul, 7ul, 8ul, 9ul, 255ul, 256ul, 1023ul, 1024ul, 1025ul, 1031ul,
						2048ul, 2191ul}) {
				u8 expected = 0;
				for (unsigned long i = 0; i < n; i++)
					expected = static_cast<u8>(expected + (*bytes)[offset + i]);
				EXPECT_EQ(rom_rules::byte_sum(bytes->data() + offset, n), expected)
					<< "offset " << offset << " length " << n;
			}
		}
	}
}

TEST(OptionRomLookup, finds_by_ids_then_by_device_list)
{
	RomArea area;
	Res roms[6] = {{0xc8000, 0xc87ff}, {0xc9000, 0xc97ff}, {0xca000, 0xca7ff}, {0, 0}, {0xcc000, 0xcc7ff}, {0, 0}};
	option_rom(area, 0xc8000, 0x1234, 0x1111, 3);
	option_rom(area, 0xc9000, 0x8086, 0x0001, 3, {0x0002, 0x0003, 0});
	option_rom(area, 0xca000, 0x10de, 0x0100, 2, {0x0200, 0}); // list ignored below revision 3
	option_rom(area, 0xcc000, 0x5555, 0x5555, 3);              // after a free entry: never looked at
	struct Case {
		u16 vendor, device;
		int rom; // index, or -1
	};
	const Case cases[] = {
		{0x1234, 0x1111, 0}, {0x8086, 0x0001, 1}, {0x8086, 0x0003, 1}, {0x8086, 0x0004, -1},
		{0x10de, 0x0100, 2}, {0x10de, 0x0200, -1}, {0x5555, 0x5555, -1},
	};
	for (const Case &c : cases) {
		const Res *found = rom_rules::find_oprom(area, roms, [&](u16 v, u16 d) {
			return v == c.vendor && d == c.device;
		});
		SCOPED_TRACE(c.device);
		if (c.rom < 0)
			EXPECT_EQ(found, nullptr);
		else
			EXPECT_EQ(found, &roms[c.rom]);
	}
}

TEST(OptionRomLookup, unreadable_data_structure_skips_the_rom)
{
	RomArea area;
	Res roms[6] = {{0xc8000, 0xc87ff}, {0xc9000, 0xc97ff}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
	option_rom(area, 0xc8000, 0x1234, 0x1111, 3);
	area.holes.insert(0xc8000 + 0x40 + 4);
	option_rom(area, 0xc9000, 0x1234, 0x1111, 3);
	const Res *found = rom_rules::find_oprom(area, roms, [](u16 v, u16 d) { return v == 0x1234 && d == 0x1111; });
	EXPECT_EQ(found, &roms[1]);
}

TEST(SimpleBootFlag, validity_and_value_after_boot)
{
	using namespace bootflag_rules;
	struct Case {
		u8 read;
		bool valid;
		u8 written;
	};
	const Case cases[] = {
		{0x03, false, 0x01}, {0x01, true, 0x01}, {0x80, true, 0x80}, {0x83, true, 0x01},
		{0x86, true, 0x80},  {0x08, false, 0x80}, {0x7f, false, 0x01}, {0x00, false, 0x80},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.read);
		EXPECT_EQ(sbf_value_valid(c.read), c.valid);
		EXPECT_EQ(sbf_value_after_boot(c.read), c.written);
	}
	// Every value ends as 0x01 or 0x80 with odd parity.
	for (unsigned v = 0; v < 256; v++) {
		u8 w = sbf_value_after_boot(static_cast<u8>(v));
		EXPECT_EQ(w, (v & SBF_PNPOS) ? 0x01 : 0x80);
		EXPECT_TRUE(sbf_value_valid(w));
	}
}

TEST(WindowTrimming, keeps_the_larger_part_outside_each_range)
{
	using x86_resource_rules::remove_range;
	struct Case {
		u64 start, end;   // window
		u64 rstart, rend; // range taken out
		u64 want_start, want_end;
	};
	const Case cases[] = {
		{0xffd00000, 0xffffffff, 0xffe00000, 0xffffffff, 0xffd00000, 0xffdfffff},
		{0xfff00000, 0x1ffffffffULL, 0xffe00000, 0xffffffff, 0x100000000ULL, 0x1ffffffffULL},
		{0x1000, 0x4fff, 0x2000, 0x3fff, 0x4000, 0x4fff},       // equal parts: the upper one
		{0x1000, 0x5fff, 0x2000, 0x3fff, 0x4000, 0x5fff},       // upper larger
		{0x0000, 0x4fff, 0x3000, 0x3fff, 0x0000, 0x2fff},       // lower larger
		{0x1000, 0x1fff, 0x3000, 0x3fff, 0x1000, 0x1fff},       // no overlap
		{0x3000, 0x3fff, 0x2000, 0x4fff, 0x3000, 0x2fff},       // covered: empty
		{0x0000, 0xffff, 0x0000, ~0ULL, 0x1, 0x0},              // covered from 0: empty
		{0x1000, ~0ULL, 0x2000, ~0ULL, 0x1000, 0x1fff},         // range to the top
	};
	for (const Case &c : cases) {
		u64 s = c.start, e = c.end;
		remove_range(&s, &e, c.rstart, c.rend);
		SCOPED_TRACE(c.start);
		EXPECT_EQ(s, c.want_start);
		EXPECT_EQ(e, c.want_end);
	}
}

namespace {

struct screen_info efi_screen(u8 depth, u8 rs, u8 rp, u8 gs, u8 gp, u8 bs, u8 bp, u8 xs, u8 xp)
{
	struct screen_info si = {};
	si.orig_video_isVGA = VIDEO_TYPE_EFI;
	si.lfb_width = 1024;
	si.lfb_height = 768;
	si.lfb_depth = depth;
	si.lfb_linelength = 4096;
	si.lfb_base = 0xc0000000;
	si.lfb_size = 48;
	si.red_size = rs, si.red_pos = rp, si.green_size = gs, si.green_pos = gp;
	si.blue_size = bs, si.blue_pos = bp, si.rsvd_size = xs, si.rsvd_pos = xp;
	return si;
}

} // namespace

TEST(SimpleFramebuffer, each_format_is_found_from_its_channels)
{
	for (const simplefb_format &f : sysfb_rules::simplefb_formats) {
		struct screen_info si = efi_screen(static_cast<u8>(f.bits_per_pixel), f.red.length, f.red.offset,
						   f.green.length, f.green.offset, f.blue.length, f.blue.offset,
						   f.transp.length, f.transp.offset);
		struct simplefb_platform_data mode = {};
		ASSERT_TRUE(sysfb_rules::parse_mode(&si, &mode)) << f.name;
		EXPECT_STREQ(mode.format, f.name);
		EXPECT_EQ(f.red.msb_right | f.green.msb_right | f.blue.msb_right | f.transp.msb_right, 0u);
	}
	struct screen_info si = efi_screen(32, 8, 16, 8, 8, 8, 0, 8, 24);
	struct simplefb_platform_data mode = {};
	ASSERT_TRUE(sysfb_rules::parse_mode(&si, &mode));
	EXPECT_STREQ(mode.format, "a8r8g8b8");
	EXPECT_EQ(mode.width, 1024u);
	EXPECT_EQ(mode.height, 768u);
	EXPECT_EQ(mode.stride, 4096u);
	EXPECT_EQ(sysfb_rules::simplefb_size(&mode), 3ull << 20);
	EXPECT_TRUE(sysfb_rules::simplefb_fits(&si, &mode));
	si.lfb_size = 47;
	EXPECT_FALSE(sysfb_rules::simplefb_fits(&si, &mode));
}

TEST(SimpleFramebuffer, only_efi_and_vesa_screens_in_a_known_format)
{
	struct screen_info si = efi_screen(32, 8, 16, 8, 8, 8, 0, 8, 24);
	struct simplefb_platform_data mode = {};
	si.orig_video_isVGA = VIDEO_TYPE_VLFB;
	EXPECT_TRUE(sysfb_rules::parse_mode(&si, &mode));
	EXPECT_STREQ(sysfb_rules::fallback_device_name(&si), "vesa-framebuffer");
	si.orig_video_isVGA = 0;
	EXPECT_FALSE(sysfb_rules::parse_mode(&si, &mode));
	EXPECT_STREQ(sysfb_rules::fallback_device_name(&si), "platform-framebuffer");
	si = efi_screen(32, 8, 16, 8, 8, 8, 0, 8, 8); // reserved at the wrong place
	EXPECT_FALSE(sysfb_rules::parse_mode(&si, &mode));
	EXPECT_STREQ(sysfb_rules::fallback_device_name(&si), "efi-framebuffer");
	// The size is whole pages of lines.
	struct simplefb_platform_data odd = {100, 3, 100, "r5g6b5"};
	EXPECT_EQ(sysfb_rules::simplefb_size(&odd), 4096u);
}

TEST(PerModelCorrections, quirks_skipped_only_for_efi_with_the_capability)
{
	struct screen_info si = {};
	EXPECT_TRUE(sysfb_rules::wants_quirks(&si));
	si.capabilities = VIDEO_CAPABILITY_SKIP_QUIRKS;
	EXPECT_TRUE(sysfb_rules::wants_quirks(&si));
	si.orig_video_isVGA = VIDEO_TYPE_EFI;
	EXPECT_FALSE(sysfb_rules::wants_quirks(&si));
}

TEST(PerModelCorrections, list_entries_fill_or_force_fields)
{
	auto in_vga = [](unsigned long) { return true; };
	auto not_in_vga = [](unsigned long) { return false; };

	// An empty entry changes nothing.
	struct screen_info si = {};
	EXPECT_FALSE(sysfb_rules::apply_dmi_info(&si, efifb_dmi_list[M_MBP_2], in_vga));
	EXPECT_FALSE(sysfb_rules::apply_dmi_info(&si, efifb_dmi_list[M_UNKNOWN], in_vga));

	// No firmware base: the entry's, when a display device holds it.
	si = {};
	EXPECT_TRUE(sysfb_rules::apply_dmi_info(&si, efifb_dmi_list[M_I24], in_vga));
	EXPECT_EQ(si.lfb_base, 0x80010000u);
	EXPECT_EQ(si.lfb_linelength, 8192);
	EXPECT_EQ(si.lfb_width, 1920);
	EXPECT_EQ(si.lfb_height, 1200);
	EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_EFI);

	// A guessed base outside every display device clears the screen.
	si = {};
	si.lfb_width = 800;
	si.orig_video_isVGA = VIDEO_TYPE_VLFB;
	EXPECT_FALSE(sysfb_rules::apply_dmi_info(&si, efifb_dmi_list[M_I24], not_in_vga));
	EXPECT_EQ(si.lfb_base, 0u);
	EXPECT_EQ(si.lfb_width, 0);
	EXPECT_EQ(si.orig_video_isVGA, 0);

	// A firmware base stays; firmware sizes stay unless forced.
	si = {};
	si.lfb_base = 0x90000000;
	si.lfb_width = 1280, si.lfb_height = 800, si.lfb_linelength = 5120;
	si.orig_video_isVGA = VIDEO_TYPE_VLFB;
	EXPECT_TRUE(sysfb_rules::apply_dmi_info(&si, efifb_dmi_list[M_MBA_3], not_in_vga));
	EXPECT_EQ(si.lfb_base, 0x90000000u);
	EXPECT_EQ(si.lfb_linelength, 8192);
	EXPECT_EQ(si.lfb_width, 1280);
	EXPECT_EQ(si.lfb_height, 800);
	EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_VLFB);

	// Without a firmware base the stride-only entry has none to give.
	si.lfb_base = 0;
	EXPECT_FALSE(sysfb_rules::apply_dmi_info(&si, efifb_dmi_list[M_MBA_3], in_vga));
	EXPECT_EQ(si.lfb_linelength, 0);
	EXPECT_EQ(si.lfb_width, 0);
	EXPECT_EQ(si.lfb_height, 0);
	EXPECT_EQ(si.orig_video_isVGA, 0);
}

TEST(PerModelCorrections, list_names_and_empty_entries)
{
	EXPECT_STREQ(efifb_dmi_list[M_I17].optname, "i17");
	EXPECT_STREQ(efifb_dmi_list[M_MBP_8_2].optname, "mbp82");
	EXPECT_EQ(efifb_dmi_list[M_I27_11_1].stride, 10240);
	for (int empty : {M_MB_2, M_MB_3, M_MB_SR, M_UNKNOWN}) {
		EXPECT_EQ(efifb_dmi_list[empty].optname, nullptr);
		EXPECT_EQ(efifb_dmi_list[empty].base, 0ul);
	}
	EXPECT_EQ(efifb_dmi_list[M_MBA_3].flags, OVERRIDE_STRIDE);
}
