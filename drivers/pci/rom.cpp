// Expansion ROM access: decoding of a function's ROM turned on and off
// around its mapping, the legacy shadow of the primary video ROM, copies
// held in memory, and how much of the window the images really occupy.
// ROM decoding shares the address decoder with the memory BARs on many
// devices, so it is left on only while a mapping needs it, unless it was
// on already when the BAR was sized.
#include <asm/page.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/iomap.h>
#include <varno/pci.h>
#include <varno/pci_rules.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

constexpr phys_addr_t VIDEO_ROM_SHADOW = 0xc0000;
constexpr size_t VIDEO_ROM_SHADOW_SIZE = 0x20000; // C000:0 through DFFF:F

u32 rom_bus_address(struct pci_dev *pdev, struct resource *res)
{
	struct pci_bus_region region{};
	pcibios_resource_to_bus(pdev->bus, &region, res);
	return static_cast<u32>(region.start);
}

bool rom_is_copy(const struct resource *res) { return res->flags & (RESF_ROM_COPY | RESF_ROM_BIOS_COPY); }

} // namespace

extern "C" {

int pci_enable_rom(struct pci_dev *pdev)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	if (!res->flags)
		return -1;
	const u32 address = rom_bus_address(pdev, res);
	u32 rom_addr = 0;
	pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
	rom_addr &= ~PCI_ROM_ADDRESS_MASK;
	rom_addr |= address | PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_rom);

void pci_disable_rom(struct pci_dev *pdev)
{
	u32 rom_addr = 0;
	pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
	rom_addr &= ~PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}
EXPORT_SYMBOL_GPL(pci_disable_rom);

size_t pci_get_rom_size(struct pci_dev *pdev, void __iomem *rom, size_t size)
{
	const volatile u8 *bytes = static_cast<const volatile u8 *>(rom);
	bool invalid = false;
	const size_t used = pci_rom_image_size([bytes](unsigned long at) -> u8 { return bytes[at]; }, size, &invalid);
	if (invalid)
		dev_err(&pdev->dev, "Invalid ROM contents\n");
	return used;
}

void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	phys_addr_t start;
	void __iomem *rom;
	if (res->flags & RESF_ROM_SHADOW) {
		// The primary video ROM as the firmware left it in legacy memory:
		// its BAR is not touched.
		start = VIDEO_ROM_SHADOW;
		*size = VIDEO_ROM_SHADOW_SIZE;
	} else {
		if (rom_is_copy(res)) {
			*size = res->start || res->end ? static_cast<size_t>(res->end - res->start + 1) : 0;
			return reinterpret_cast<void __iomem *>(static_cast<uintptr_t>(res->start));
		}
		// Assign an address if the ROM has none in the resource tree.
		if (!res->parent && pci_assign_resource(pdev, PCI_ROM_RESOURCE))
			return nullptr;
		start = res->start;
		*size = static_cast<size_t>(pci_resource_len(pdev, PCI_ROM_RESOURCE));
		if (*size == 0)
			return nullptr;
		if (pci_enable_rom(pdev))
			return nullptr;
	}
	rom = ioremap_nocache(start, *size);
	if (!rom) {
		// Decoding was ours to turn on: turn it off again.
		if (!(res->flags & (RESF_ROM_ENABLE | RESF_ROM_SHADOW | RESF_ROM_COPY)))
			pci_disable_rom(pdev);
		return nullptr;
	}
	*size = pci_get_rom_size(pdev, rom, *size);
	return rom;
}
EXPORT_SYMBOL(pci_map_rom);

void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	if (rom_is_copy(res))
		return;
	iounmap(rom);
	// Decoding stays on when it was on before, and for the shadow.
	if (!(res->flags & (RESF_ROM_ENABLE | RESF_ROM_SHADOW)))
		pci_disable_rom(pdev);
}
EXPORT_SYMBOL(pci_unmap_rom);

void pci_cleanup_rom(struct pci_dev *pdev)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	if (!(res->flags & RESF_ROM_COPY))
		return;
	kfree(reinterpret_cast<void *>(static_cast<uintptr_t>(res->start)));
	res->flags |= RESF_UNSET;
	res->flags &= ~RESF_ROM_COPY;
	res->start = 0;
	res->end = 0;
}

void __iomem *pci_platform_rom(struct pci_dev *pdev, size_t *size)
{
	if (!pdev->rom || !pdev->romlen)
		return nullptr;
	*size = pdev->romlen;
	return static_cast<void __iomem *>(__va(pdev->rom));
}
EXPORT_SYMBOL(pci_platform_rom);

} // extern "C"
