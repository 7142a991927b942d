// Expansion ROM access: the image walk over images built in memory, the
// option ROM of an e1000e mapped through its ROM BAR with decoding turned
// on only while mapped (or kept on when firmware left it on), and the
// primary display's ROM read from the legacy shadow without touching its
// BAR.
#include "standin_ktest.h"

#include <varno/iomap.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

void put_image(u8 *at, unsigned int length_units, bool last)
{
	at[0] = 0x55;
	at[1] = 0xaa;
	at[0x18] = 0x1c;
	memcpy(at + 0x1c, "PCIR", 4);
	at[0x1c + 0x10] = static_cast<u8>(length_units);
	at[0x1c + 0x11] = static_cast<u8>(length_units >> 8);
	at[0x1c + 0x15] = last ? 0x80 : 0;
}

// The ROM BAR of a function as the scan leaves it, sized here when the
// scan did not record it.
bool rom_resource(struct pci_dev *dev)
{
	if (!dev->rom_base_reg)
		dev->rom_base_reg = PCI_ROM_ADDRESS;
	struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
	if (res->flags)
		return res->start != 0;
	u32 bar = 0, size = 0;
	pci_read_config_dword(dev, dev->rom_base_reg, &bar);
	pci_write_config_dword(dev, dev->rom_base_reg, PCI_ROM_ADDRESS_MASK);
	pci_read_config_dword(dev, dev->rom_base_reg, &size);
	pci_write_config_dword(dev, dev->rom_base_reg, bar);
	size &= PCI_ROM_ADDRESS_MASK;
	if (!size || !(bar & PCI_ROM_ADDRESS_MASK))
		return false;
	res->start = bar & PCI_ROM_ADDRESS_MASK;
	res->end = res->start + (size & ~(size - 1)) - 1;
	res->flags = RESF_MEM | RESF_READONLY;
	return true;
}

u32 rom_bar(struct pci_dev *dev)
{
	u32 bar = 0;
	pci_read_config_dword(dev, dev->rom_base_reg, &bar);
	return bar;
}

} // namespace

// Two images of 16 KiB and 8 KiB (the second the last) in a 64 KiB
// window occupy 24 KiB; a window not starting 0x55 holds nothing.
KTEST(pci_rom, image_walk_over_images_in_memory)
{
	PciStandin *s = PciStandin::create();
	KT_ASSERT(s);
	constexpr size_t window = 0x10000;
	u8 *rom = static_cast<u8 *>(kzalloc(window, GFP_KERNEL));
	if (!rom) {
		kfree(s);
		KT_ASSERT(rom);
	}
	put_image(rom, 32, false);
	put_image(rom + 0x4000, 16, true);
	KT_EXPECT_EQ(pci_get_rom_size(&s->dev, rom, window), 0x6000u);
	// Unmarked, the walk stops at the first bytes that are no image.
	rom[0x4000 + 0x1c + 0x15] = 0;
	KT_EXPECT_EQ(pci_get_rom_size(&s->dev, rom, window), 0x6000u);
	// Capped at the window.
	KT_EXPECT_EQ(pci_get_rom_size(&s->dev, rom, 0x5000), 0x5000u);
	rom[0] = 0;
	KT_EXPECT_EQ(pci_get_rom_size(&s->dev, rom, window), 0u);
	kfree(rom);
	kfree(s);
}

// A ROM copy in memory is handed out as it stands, with its size.
KTEST(pci_rom, copy_in_memory_is_not_mapped)
{
	PciStandin *s = PciStandin::create();
	KT_ASSERT(s);
	u8 *copy = static_cast<u8 *>(kzalloc(0x1000, GFP_KERNEL));
	if (!copy) {
		kfree(s);
		KT_ASSERT(copy);
	}
	struct resource *res = &s->dev.resource[PCI_ROM_RESOURCE];
	res->start = reinterpret_cast<uintptr_t>(copy);
	res->end = res->start + 0x1000 - 1;
	res->flags = RESF_MEM | RESF_ROM_COPY;
	s->dev.rom_base_reg = PCI_ROM_ADDRESS;
	size_t size = 0;
	KT_EXPECT(pci_map_rom(&s->dev, &size) == copy);
	KT_EXPECT_EQ(size, 0x1000u);
	pci_unmap_rom(&s->dev, copy);
	// Nothing touched the ROM BAR.
	KT_EXPECT_EQ(s->get(PCI_ROM_ADDRESS, 4), 0u);
	// Clean-up frees the copy and leaves the resource unset.
	pci_cleanup_rom(&s->dev);
	KT_EXPECT_EQ(res->start, 0u);
	KT_EXPECT(res->flags & RESF_UNSET);
	KT_EXPECT(!(res->flags & RESF_ROM_COPY));
	kfree(s);
}

// The e1000e's option ROM: decoding is on while it is mapped and off
// after, unless it was on to begin with.
KTEST(pci_rom, option_rom_mapped_through_its_bar)
{
	struct pci_dev *dev = pci_get_device(PCI_VENDOR_ID_INTEL, 0x10d3, nullptr);
	if (!dev)
		KT_SKIP("no e1000e on this machine");
	// The test fills the ROM resource only when the scan left it empty;
	// a resource the core placed in the tree stays as it is.
	const bool filled_here = !dev->resource[PCI_ROM_RESOURCE].flags;
	const u8 saved_reg = dev->rom_base_reg;
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!rom_resource(dev)) {
		pci_dev_put(dev);
		KT_SKIP("firmware gave the ROM no address");
	}
	// ROM decoding needs memory decoding on.
	pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd | PCI_COMMAND_MEMORY));
	const u32 before = rom_bar(dev);
	pci_disable_rom(dev);
	struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
	const unsigned long saved_flags = res->flags;
	res->flags &= ~RESF_ROM_ENABLE;
	const size_t window = static_cast<size_t>(res->end - res->start + 1);

	size_t size = 0;
	void __iomem *rom = pci_map_rom(dev, &size);
	KT_EXPECT(rom != nullptr);
	if (rom) {
		KT_EXPECT(rom_bar(dev) & PCI_ROM_ADDRESS_ENABLE);
		KT_EXPECT_EQ((rom_bar(dev) & PCI_ROM_ADDRESS_MASK), res->start);
		KT_EXPECT_EQ(ioread8(rom), 0x55u);
		KT_EXPECT_EQ(ioread8(static_cast<u8 __iomem *>(rom) + 1), 0xaau);
		KT_EXPECT(size > 0 && size <= window);
		KT_EXPECT_EQ(size % 512, 0u);
		pci_unmap_rom(dev, rom);
		KT_EXPECT(!(rom_bar(dev) & PCI_ROM_ADDRESS_ENABLE));
	}

	// Left on by firmware: it stays on after the unmap.
	res->flags |= RESF_ROM_ENABLE;
	pci_enable_rom(dev);
	rom = pci_map_rom(dev, &size);
	KT_EXPECT(rom != nullptr);
	if (rom)
		pci_unmap_rom(dev, rom);
	KT_EXPECT(rom_bar(dev) & PCI_ROM_ADDRESS_ENABLE);

	pci_disable_rom(dev);
	pci_write_config_word(dev, PCI_COMMAND, cmd);
	res->flags = saved_flags;
	if (filled_here && !res->parent) {
		pci_write_config_dword(dev, dev->rom_base_reg, before);
		*res = {};
		dev->rom_base_reg = saved_reg;
	}
	pci_dev_put(dev);
}

// The primary display's ROM comes from the shadow at 0xC0000, where the
// firmware copied the video BIOS; its BAR is never written.
KTEST(pci_rom, video_rom_read_from_the_legacy_shadow)
{
	struct pci_dev *vga = pci_get_class(0x030000, nullptr);
	if (!vga)
		KT_SKIP("no display on this machine");
	struct resource *res = &vga->resource[PCI_ROM_RESOURCE];
	const unsigned long flags = res->flags;
	const u8 saved_reg = vga->rom_base_reg;
	if (!vga->rom_base_reg)
		vga->rom_base_reg = PCI_ROM_ADDRESS;
	res->flags |= RESF_ROM_SHADOW;
	const u32 before = rom_bar(vga);
	size_t size = 0;
	void __iomem *rom = pci_map_rom(vga, &size);
	KT_EXPECT(rom != nullptr);
	if (rom) {
		KT_EXPECT_EQ(ioread8(rom), 0x55u);
		KT_EXPECT_EQ(ioread8(static_cast<u8 __iomem *>(rom) + 1), 0xaau);
		KT_EXPECT(size > 0 && size <= 0x20000);
		KT_EXPECT_EQ(rom_bar(vga), before);
		pci_unmap_rom(vga, rom);
	}
	KT_EXPECT_EQ(rom_bar(vga), before);
	res->flags = flags;
	vga->rom_base_reg = saved_reg;
	pci_dev_put(vga);
}
