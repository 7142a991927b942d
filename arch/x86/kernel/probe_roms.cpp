// The legacy ROM area below 1 MiB: the video BIOS, the adapter option
// ROMs, the extension ROM and the system ROM, each claimed as a busy,
// read-only memory range; and the option ROM of a PCI device among them.
#include <asm/io.h>
#include <asm/page.h>
#include <asm/probe_roms_rules.h>
#include <asm/probe_roms.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned long rom_flags = RESF_BUSY | RESF_READONLY | RESF_MEM;
static_assert(rom_flags == 0x80004200);

constexpr struct resource rom_resource(const char *name, unsigned long start, unsigned long end)
{
	return {start, end, name, rom_flags, nullptr, nullptr, nullptr};
}

// The ROMs are read through the direct mapping with fault-tolerant
// reads: a hole in the area reads as "no ROM here".
struct LowMemoryReader {
	bool read8(unsigned long addr, u8 *out) const
	{
		return probe_kernel_read(out, __va(addr), sizeof(*out)) == 0;
	}
	bool read16(unsigned long addr, u16 *out) const
	{
		return probe_kernel_read(out, __va(addr), sizeof(*out)) == 0;
	}
	bool read(unsigned long addr, u8 *out, unsigned long len) const
	{
		return probe_kernel_read(out, __va(addr), len) == 0;
	}
};

} // namespace

extern "C" {

struct resource video_rom_resource =
	rom_resource("Video ROM", rom_rules::video_rom_start, rom_rules::video_rom_end);

struct resource adapter_rom_resources[rom_rules::adapter_rom_count] = {
	rom_resource("Adapter ROM", rom_rules::adapter_rom_start, 0), rom_resource("Adapter ROM", 0, 0),
	rom_resource("Adapter ROM", 0, 0),			    rom_resource("Adapter ROM", 0, 0),
	rom_resource("Adapter ROM", 0, 0),			    rom_resource("Adapter ROM", 0, 0),
};

struct resource extension_rom_resource =
	rom_resource("Extension ROM", rom_rules::extension_rom_start, rom_rules::extension_rom_end);

struct resource system_rom_resource =
	rom_resource("System ROM", rom_rules::system_rom_start, rom_rules::system_rom_end);

void __init probe_roms(void)
{
	rom_rules::scan_roms(LowMemoryReader{}, video_rom_resource, adapter_rom_resources, extension_rom_resource,
			     system_rom_resource, [](struct resource *r) { request_resource(&iomem_resource, r); });
}

} // extern "C"

namespace {

// The device's own IDs, else an entry of its bound driver's table (up to
// the first entry with vendor 0).
bool match_id(struct pci_dev *pdev, u16 vendor, u16 device)
{
	if (pdev->vendor == vendor && pdev->device == device)
		return true;
	const struct pci_driver *drv = pdev->driver;
	if (!drv || !drv->id_table)
		return false;
	for (const struct pci_device_id *id = drv->id_table; id->vendor; id++) {
		if (id->vendor == vendor && id->device == device)
			return true;
	}
	return false;
}

const struct resource *find_oprom(struct pci_dev *pdev)
{
	return rom_rules::find_oprom(LowMemoryReader{}, adapter_rom_resources,
				     [pdev](u16 vendor, u16 device) { return match_id(pdev, vendor, device); });
}

} // namespace

extern "C" {

void __iomem *pci_map_biosrom(struct pci_dev *pdev)
{
	const struct resource *oprom = find_oprom(pdev);
	if (!oprom)
		return nullptr;
	return ioremap_nocache(oprom->start, oprom->end - oprom->start + 1);
}
EXPORT_SYMBOL(pci_map_biosrom);

void pci_unmap_biosrom(void __iomem *image)
{
	iounmap(image);
}
EXPORT_SYMBOL(pci_unmap_biosrom);

size_t pci_biosrom_size(struct pci_dev *pdev)
{
	const struct resource *oprom = find_oprom(pdev);
	return oprom ? oprom->end - oprom->start + 1 : 0;
}
EXPORT_SYMBOL(pci_biosrom_size);

} // extern "C"
