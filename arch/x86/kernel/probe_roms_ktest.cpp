// The legacy ROM area as the scan left it on this machine, and the option
// ROM lookup for every PCI device.
#include <asm/probe_roms.h>
#include <asm/probe_roms_rules.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/string.h>

namespace {

constexpr unsigned long rom_flags = RESF_BUSY | RESF_READONLY | RESF_MEM;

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
// video ROM's length byte gives its end only when its sum is right.
KTEST(probe_roms, claimed_roms_sum_to_zero_byte_by_byte)
{
	const auto sum_of = [](unsigned long start, unsigned long length) {
		const auto *bytes = static_cast<const volatile u8 *>(__va(start));
		u8 sum = 0;
		for (unsigned long i = 0; i < length; i++)
			sum = static_cast<u8>(sum + bytes[i]);
		return sum;
	};
	const unsigned long video_length = *static_cast<const volatile u8 *>(
						   __va(video_rom_resource.start + rom_rules::rom_length_offset)) *
					   rom_rules::rom_unit;
	KT_EXPECT(video_length > 0);
	const bool video_sum_right = sum_of(video_rom_resource.start, video_length) == 0;
	KT_EXPECT_EQ(video_rom_resource.end == video_rom_resource.start + video_length - 1, video_sum_right);
	for (const struct resource &rom : adapter_rom_resources)
		if (rom.end)
			KT_EXPECT_EQ(sum_of(rom.start, rom.end - rom.start + 1), 0);
	if (extension_rom_resource.parent)
		KT_EXPECT_EQ(sum_of(extension_rom_resource.start,
				    extension_rom_resource.end - extension_rom_resource.start + 1),
			     0);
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
