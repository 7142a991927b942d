// The legacy ROM area's resources and the option-ROM lookup for drivers.
#pragma once

#include <asm/ioremap.h>
#include <varno/types.h>

struct resource;
struct pci_dev;

extern "C" {
// The video BIOS, the adapter option ROMs (the filled ones first; a free
// one has end 0), the extension ROM and the system ROM, claimed by
// probe_roms during the architecture set-up.
extern struct resource video_rom_resource;
extern struct resource adapter_rom_resources[6];
extern struct resource extension_rom_resource;
extern struct resource system_rom_resource;
void probe_roms(void);

// The device's option ROM among the adapter ROMs, mapped uncached, or
// null; its size in bytes, or 0 when there is none.
void __iomem *pci_map_biosrom(struct pci_dev *pdev);
void pci_unmap_biosrom(void __iomem *image);
size_t pci_biosrom_size(struct pci_dev *pdev);
}
