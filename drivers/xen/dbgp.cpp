// The USB debug port under Xen: the hypervisor may drive a host
// controller's debug port as its own console, so the initial domain tells
// it before it resets that controller and when the reset is done.
#include <asm/xen/hypercall.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/xen.h>
#include <varno/xen/hooks.h>
#include <varno/xen/interface/physdev.h>

namespace {

int xen_dbgp_op(struct device *hcd, u8 op)
{
	if (!xen_initial_domain())
		return 0;
	struct physdev_dbgp_op dbgp = {};
	dbgp.op = op;
	if (hcd && hcd->bus == &pci_bus_type) {
		const struct pci_dev *pdev = to_pci_dev(hcd);
		dbgp.bus = PHYSDEVOP_DBGP_BUS_PCI;
		dbgp.u.pci.seg = static_cast<u16>(pci_domain_nr(pdev->bus));
		dbgp.u.pci.bus = pdev->bus->number;
		dbgp.u.pci.devfn = static_cast<u8>(pdev->devfn);
	} else {
		dbgp.bus = PHYSDEVOP_DBGP_BUS_UNKNOWN;
	}
	// An -ENOSYS is asked again through the single-record form.
	return HYPERVISOR_physdev_op(PHYSDEVOP_dbgp_op, &dbgp);
}

} // namespace

extern "C" {

int xen_dbgp_reset_prep(struct device *hcd) { return xen_dbgp_op(hcd, PHYSDEVOP_DBGP_RESET_PREPARE); }
EXPORT_SYMBOL_GPL(xen_dbgp_reset_prep);

int xen_dbgp_external_startup(struct device *hcd) { return xen_dbgp_op(hcd, PHYSDEVOP_DBGP_RESET_DONE); }
EXPORT_SYMBOL_GPL(xen_dbgp_external_startup);

} // extern "C"
