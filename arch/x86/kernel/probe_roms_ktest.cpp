// The legacy ROM area as the scan left it on this machine, and the option
// ROM lookup for every PCI device.
#include <asm/probe_roms.h>
#include <asm/probe_roms_rules.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr unsigned long rom_flags = RESF_BUSY | RESF_READONLY | RESF_MEM;

// The 8-bit sum of [start, start + length) read one byte at a time; false
// when a byte cannot be read.
template <class Reader>
bool sum_byte_by_byte(const Reader &r, unsigned long start, unsigned long length, u8 *sum)
{
	*sum = 0;
	for (unsigned long i = 0; i < length; i++) {
		u8 byte;
		if (!r.read8(start + i, &byte))
			return false;
		*sum = static_cast<u8>(*sum + byte);
	}
	return true;
}

// Whether a video ROM entry found at start ends where the scan should
// have claimed it: at the ROM's own last byte when its length byte gives
// a length and the bytes sum to 0, else at the area's default end. A
// 32 KiB ROM at the area's start ends at the default end either way, so
// the end alone does not tell whether the sum was right.
template <class Reader>
bool video_rom_end_as_claimed(const Reader &r, unsigned long start, unsigned long end)
{
	u8 units;
	if (!r.read8(start + rom_rules::rom_length_offset, &units))
		return false;
	const unsigned long length = units * rom_rules::rom_unit;
	u8 sum;
	const bool accepted = length && sum_byte_by_byte(r, start, length, &sum) && sum == 0;
	return end == (accepted ? start + length - 1 : rom_rules::video_rom_end);
}

// The machine's low memory, read directly.
struct LowMemory {
	bool read8(unsigned long addr, u8 *out) const
	{
		*out = *static_cast<const volatile u8 *>(__va(addr));
		return true;
	}
};

// A made-up video ROM area: the bytes of [video_rom_start, adapter_rom_start)
// and nothing readable elsewhere, so the scan finds no other ROM.
struct VideoAreaImage {
	u8 *bytes;
	static constexpr unsigned long size = rom_rules::adapter_rom_start - rom_rules::video_rom_start;

	bool in(unsigned long addr, unsigned long len) const
	{
		return addr >= rom_rules::video_rom_start && addr - rom_rules::video_rom_start <= size &&
		       len <= size - (addr - rom_rules::video_rom_start);
	}
	bool read8(unsigned long addr, u8 *out) const { return read(addr, out, 1); }
	bool read16(unsigned long addr, u16 *out) const
	{
		return in(addr, 2) && (memcpy(out, bytes + (addr - rom_rules::video_rom_start), 2), true);
	}
	bool read(unsigned long addr, u8 *out, unsigned long len) const
	{
		return in(addr, len) && (memcpy(out, bytes + (addr - rom_rules::video_rom_start), len), true);
	}
};

} // namespace

// The machine's firmware puts its VGA BIOS at the area's start and its own
// ROM at the top; both are claimed busy and read-only.
KTEST(probe_roms, video_and_system_roms_are_claimed_read_only)
{
	KT_EXPECT_EQ(video_rom_resource.start, 0xc0000UL);
	KT_EXPECT(video_rom_resource.end > video_rom_resource.start);
	KT_EXPECT(video_rom_resource.parent != nullptr);
	KT_EXPECT_EQ(video_rom_resource.flags, rom_flags);
	KT_EXPECT_STREQ(video_rom_resource.name, "Video ROM");
	KT_EXPECT(system_rom_resource.parent != nullptr);
	KT_EXPECT_EQ(system_rom_resource.start, 0xf0000UL);
	KT_EXPECT_EQ(system_rom_resource.end, 0xfffffUL);
	KT_EXPECT_EQ(system_rom_resource.flags, rom_flags);
}

// Each claimed ROM's bytes, summed one by one here, come to 0: the scan's
// word-at-a-time sum accepted exactly the ROMs whose bytes sum to 0. The
// video ROM is claimed whatever its sum, at its own end only when the sum
// is right.
KTEST(probe_roms, claimed_roms_sum_to_zero_byte_by_byte)
{
	const auto sum_of = [](unsigned long start, unsigned long length) {
		u8 sum;
		sum_byte_by_byte(LowMemory{}, start, length, &sum);
		return sum;
	};
	u8 video_units;
	LowMemory{}.read8(video_rom_resource.start + rom_rules::rom_length_offset, &video_units);
	KT_EXPECT(video_units > 0);
	KT_EXPECT(video_rom_end_as_claimed(LowMemory{}, video_rom_resource.start, video_rom_resource.end));
	for (const struct resource &rom : adapter_rom_resources)
		if (rom.end)
			KT_EXPECT_EQ(sum_of(rom.start, rom.end - rom.start + 1), 0);
	if (extension_rom_resource.parent)
		KT_EXPECT_EQ(sum_of(extension_rom_resource.start,
				    extension_rom_resource.end - extension_rom_resource.start + 1),
			     0);
}

// The judgement of the video ROM's end above, on the scan of made-up video
// ROMs: every length and sum, including a 32 KiB ROM with a bad sum, whose
// own end is the default end.
KTEST(probe_roms, video_rom_end_judged_by_what_the_scan_claims)
{
	u8 *bytes = static_cast<u8 *>(kmalloc(VideoAreaImage::size, GFP_KERNEL));
	KT_ASSERT(bytes);
	const VideoAreaImage image{bytes};
	const struct {
		unsigned long start;
		u8 units;
		bool sum_right;
	} cases[] = {
		{0xc0000, 64, true}, {0xc0000, 64, false}, {0xc0000, 32, true}, {0xc0000, 32, false},
		{0xc0000, 0, true},  {0xc0800, 4, true},   {0xc0800, 4, false}, {0xc0800, 60, false},
	};
	for (const auto &c : cases) {
		memset(bytes, 0, VideoAreaImage::size);
		u8 *rom = bytes + (c.start - rom_rules::video_rom_start);
		rom[0] = 0x55;
		rom[1] = 0xaa;
		rom[rom_rules::rom_length_offset] = c.units;
		const unsigned long length = c.units * rom_rules::rom_unit;
		if (length) {
			// The last byte makes the sum 0, or 1 for a bad one.
			u8 sum = 0;
			for (unsigned long i = 0; i + 1 < length; i++)
				sum = static_cast<u8>(sum + rom[i]);
			rom[length - 1] = static_cast<u8>((c.sum_right ? 0 : 1) - sum);
		}
		struct Res {
			unsigned long start, end;
		};
		Res video{rom_rules::video_rom_start, rom_rules::video_rom_end};
		Res adapters[rom_rules::adapter_rom_count] = {{rom_rules::adapter_rom_start, 0}};
		Res extension{rom_rules::extension_rom_start, rom_rules::extension_rom_end};
		Res system{rom_rules::system_rom_start, rom_rules::system_rom_end};
		int claimed = 0;
		rom_rules::scan_roms(image, video, adapters, extension, system, [&](Res *) { claimed++; });
		KT_EXPECT_EQ(video.start, c.start);
		// The video and system ROMs.
		KT_EXPECT_EQ(claimed, 2);
		KT_EXPECT(video_rom_end_as_claimed(image, video.start, video.end));
	}
	kfree(bytes);
}

// Filled adapter entries come first, each claimed, above the video ROM
// and below the extension or system ROM, at a 2 KiB boundary.
KTEST(probe_roms, adapter_roms_fill_from_the_first_entry)
{
	const unsigned long upper =
		extension_rom_resource.parent ? extension_rom_resource.start : system_rom_resource.start;
	bool free_seen = false;
	for (const struct resource &rom : adapter_rom_resources) {
		KT_EXPECT_STREQ(rom.name, "Adapter ROM");
		if (rom.end == 0) {
			free_seen = true;
			KT_EXPECT(rom.parent == nullptr);
			continue;
		}
		KT_EXPECT(!free_seen);
		KT_EXPECT(rom.parent != nullptr);
		KT_EXPECT(rom.start > video_rom_resource.end);
		KT_EXPECT(rom.start >= 0xc8000UL);
		KT_EXPECT(rom.end < upper);
		KT_EXPECT_EQ(rom.start % 2048, 0UL);
	}
}

// A device's option ROM is found only among the claimed adapter ROMs;
// its mapping starts with the ROM signature and has the entry's size.
KTEST(probe_roms, option_rom_lookup_agrees_with_the_adapter_entries)
{
	int devices = 0;
	for (struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); dev;
	     dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) {
		devices++;
		size_t size = pci_biosrom_size(dev);
		void __iomem *image = pci_map_biosrom(dev);
		KT_EXPECT_EQ(image == nullptr, size == 0);
		if (!image)
			continue;
		bool is_entry = false;
		for (const struct resource &rom : adapter_rom_resources)
			is_entry |= rom.end && rom.end - rom.start + 1 == size;
		KT_EXPECT(is_entry);
		u16 signature;
		memcpy(&signature, image, sizeof(signature));
		KT_EXPECT_EQ(signature, rom_rules::rom_signature);
		pci_unmap_biosrom(image);
	}
	KT_EXPECT(devices > 0);
}
