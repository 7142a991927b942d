// Whether a framebuffer belongs to the primary display device, the one
// whose firmware framebuffer sits in the legacy VGA window.
#include <varno/device.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/pci.h>

// The primary display device is the PCI display device whose expansion
// ROM is the shadowed video BIOS. A framebuffer without a parent device,
// or with a parent off the PCI bus, is never the primary one.
extern "C" int fb_is_primary_device(struct fb_info *info)
{
	struct device *device = info->device;
	if (!device || device->bus != &pci_bus_type)
		return 0;
	const struct pci_dev *pdev = to_pci_dev(device);
	return (pdev->resource[PCI_ROM_RESOURCE].flags & RESF_ROM_SHADOW) ? 1 : 0;
}
EXPORT_SYMBOL(fb_is_primary_device);
