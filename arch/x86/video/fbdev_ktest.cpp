// Which framebuffer is on the primary display device: the one whose parent
// is the VGA arbiter's default device (QEMU's adapter), and, only when
// there is no default device, the one whose parent's ROM is the shadowed
// video BIOS.
#include <varno/device.h>
#include <varno/fb.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/vgaarb.h>

namespace {

// A PCI device that is never registered, its ROM marked as the shadowed
// video BIOS: only read as a framebuffer's parent.
struct ShadowedStandIn {
	struct pci_dev *pdev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	ShadowedStandIn()
	{
		if (!pdev)
			return;
		pdev->dev.bus = &pci_bus_type;
		pdev->class_ = 0x030000;
		pdev->resource[PCI_ROM_RESOURCE].flags = RESF_ROM_SHADOW;
	}
	~ShadowedStandIn() { kfree(pdev); }
	ShadowedStandIn(const ShadowedStandIn &) = delete;
	ShadowedStandIn &operator=(const ShadowedStandIn &) = delete;
};

// No default device for the scope; the old one is put back at its end.
class NoDefaultDevice {
public:
	NoDefaultDevice() : old_(pci_dev_get(vga_default_device())) { vga_set_default_device(nullptr); }
	~NoDefaultDevice()
	{
		vga_set_default_device(old_);
		pci_dev_put(old_);
	}
	NoDefaultDevice(const NoDefaultDevice &) = delete;
	NoDefaultDevice &operator=(const NoDefaultDevice &) = delete;

private:
	struct pci_dev *old_;
};

// -1 when no framebuffer could be allocated.
int primary_with_parent(struct device *parent)
{
	struct fb_info *info = framebuffer_alloc(0, parent);
	if (!info)
		return -1;
	int primary = fb_is_primary_device(info);
	framebuffer_release(info);
	return primary;
}

} // namespace

KTEST(fbdev_primary, the_default_vga_device_is_the_primary_one_whatever_its_rom)
{
	struct pci_dev *vga = vga_default_device();
	if (!vga)
		KT_SKIP("no VGA adapter on this machine");
	ShadowedStandIn shadowed;
	KT_ASSERT(shadowed.pdev != nullptr);
	struct device plain = {};

	KT_EXPECT_EQ(primary_with_parent(&vga->dev), 1);
	// With a default device a shadowed ROM elsewhere does not count.
	KT_EXPECT_EQ(primary_with_parent(&shadowed.pdev->dev), 0);
	KT_EXPECT_EQ(primary_with_parent(&plain), 0);
	KT_EXPECT_EQ(primary_with_parent(nullptr), 0);
}

KTEST(fbdev_primary, without_a_default_device_the_shadowed_rom_decides)
{
	ShadowedStandIn shadowed;
	KT_ASSERT(shadowed.pdev != nullptr);
	struct device plain = {};
	NoDefaultDevice none;

	KT_EXPECT_EQ(primary_with_parent(&shadowed.pdev->dev), 1);
	shadowed.pdev->resource[PCI_ROM_RESOURCE].flags = 0;
	KT_EXPECT_EQ(primary_with_parent(&shadowed.pdev->dev), 0);
	KT_EXPECT_EQ(primary_with_parent(&plain), 0);
	KT_EXPECT_EQ(primary_with_parent(nullptr), 0);
}
