// The Xen platform PCI device: the device model's device of a hardware-
// virtual guest. Its memory window holds the grant-table frames, and its
// interrupt line carries event-channel notifications when the hypervisor
// cannot inject them through a vector of their own. Probing it routes the
// event delivery, places and starts the grant table and probes the store
// bus for split-driver devices.
#include "platform-pci.h"
#include "platform_pci_rules.h"

#include <asm/page.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/pci.h>
#include <varno/scope_exit.h>
#include <varno/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/xenbus.h>

namespace {

constexpr const char *DRV_NAME = "xen-platform-pci";
constexpr u32 PCI_VENDOR_ID_XEN = 0x5853;
constexpr u32 PCI_DEVICE_ID_XEN_PLATFORM = 0x0001;

// The route given to the hypervisor, kept for resume.
constinit u64 callback_via;

irqreturn_t do_hvm_evtchn_intr(int, void *)
{
	xen_hvm_evtchn_do_upcall();
	return IRQ_HANDLED;
}

} // namespace

extern "C" {

constinit u64 platform_mmio, platform_mmiolen, platform_mmio_alloc;

u64 platform_pci_callback_via(const struct pci_dev *pdev)
{
	return xen_platform_pci_rules::callback_via(pdev->irq, static_cast<u32>(pci_domain_nr(pdev->bus)),
						    pdev->bus->number, static_cast<u8>(pdev->devfn), pdev->pin);
}

int platform_pci_init(struct pci_dev *pdev, const struct pci_device_id *)
{
	if (!xen_domain())
		return -ENODEV;
	if (int ret = pci_enable_device(pdev))
		return ret;
	bool done = false;
	UndoUnless disable(done, [pdev] { pci_disable_device(pdev); });

	const u64 ioaddr = pci_resource_start(pdev, 0);
	const u64 mmio_addr = pci_resource_start(pdev, 1);
	const u64 mmio_len = pci_resource_len(pdev, 1);
	if (mmio_addr == 0 || ioaddr == 0) {
		dev_err(&pdev->dev, "no resources found\n");
		return -ENOENT;
	}
	if (int ret = pci_request_region(pdev, 1, DRV_NAME))
		return ret;
	UndoUnless release_mmio(done, [pdev] { pci_release_region(pdev, 1); });
	if (int ret = pci_request_region(pdev, 0, DRV_NAME))
		return ret;
	UndoUnless release_io(done, [pdev] { pci_release_region(pdev, 0); });
	platform_mmio = mmio_addr;
	platform_mmiolen = mmio_len;

	bool irq_taken = false;
	UndoUnless free_line(done, [pdev, &irq_taken] {
		if (irq_taken)
			free_irq(pdev->irq, pdev);
	});
	if (!xen_have_vector_callback) {
		if (int ret = request_irq(pdev->irq, do_hvm_evtchn_intr, IRQH_NOBALANCING | IRQH_TRIGGER_RISING, DRV_NAME,
					  pdev)) {
			dev_warn(&pdev->dev, "request_irq failed err=%d\n", ret);
			return ret;
		}
		irq_taken = true;
		callback_via = platform_pci_callback_via(pdev);
		if (int ret = xen_set_callback_via(callback_via)) {
			dev_warn(&pdev->dev, "Unable to set the evtchn callback err=%d\n", ret);
			return ret;
		}
	}

	// The grant frames take the window's free part from its start. A
	// window too small for them stops the probe.
	const u64 alloc_before = platform_mmio_alloc;
	UndoUnless give_back(done, [alloc_before] { platform_mmio_alloc = alloc_before; });
	u64 grant_frames = 0;
	if (!xen_platform_pci_rules::alloc_window(platform_mmio, platform_mmiolen, &platform_mmio_alloc,
						  u64(gnttab_max_grant_frames()) * PAGE_SIZE, &grant_frames)) {
		dev_err(&pdev->dev, "the memory window cannot hold the grant table\n");
		return -ENOMEM;
	}
	if (int ret = gnttab_setup_auto_xlat_frames(grant_frames))
		return ret;
	if (int ret = gnttab_init()) {
		gnttab_free_auto_xlat_frames();
		return ret;
	}
	xenbus_probe(nullptr);
	done = true;
	return 0;
}

int platform_pci_resume(struct pci_dev *pdev)
{
	if (xen_have_vector_callback)
		return 0;
	const int err = xen_set_callback_via(callback_via);
	if (err)
		dev_err(&pdev->dev, "platform_pci_resume failure!\n");
	return err;
}

} // extern "C"

namespace {

constinit const struct pci_device_id platform_pci_tbl[] = {
	PCI_DEVICE_DATA(PCI_VENDOR_ID_XEN, PCI_DEVICE_ID_XEN_PLATFORM, 0),
	PCI_DEVICE_ID_END(),
};

constinit struct pci_driver platform_driver = [] {
	struct pci_driver d = {};
	d.name = DRV_NAME;
	d.id_table = platform_pci_tbl;
	d.probe = platform_pci_init;
	d.resume_early = platform_pci_resume;
	return d;
}();

int __init platform_pci_module_init(void) { return __pci_register_driver(&platform_driver, nullptr, "platform_pci"); }
device_initcall(platform_pci_module_init);

} // namespace
