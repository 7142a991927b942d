// Whether a framebuffer belongs to the primary display device, the one
// whose firmware framebuffer sits in the legacy VGA window.
#include <varno/device.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/pci.h>
#include <varno/vgaarb.h>

// The primary display device is the VGA arbiter's default device. Only
// when there is none does the expansion ROM decide: the PCI device whose
// ROM is the shadowed video BIOS. A framebuffer without a parent device is
// never the primary one, nor, without a default device, one whose parent
// is off the PCI bus.
extern "C" int fb_is_primary_device(struct fb_info *info)
{
	struct device *device = info->device;
	if (!device)
		return 0;
	if (struct pci_dev *default_device = vga_default_device())
		return device == &default_device->dev ? 1 : 0;
	if (device->bus != &pci_bus_type)
		return 0;
	const struct pci_dev *pdev = to_pci_dev(device);
	return (pdev->resource[PCI_ROM_RESOURCE].flags & RESF_ROM_SHADOW) ? 1 : 0;
}
EXPORT_SYMBOL(fb_is_primary_device);
