// Whether the firmware handles AER itself ("firmware first"), from the
// AER sources of the hardware error source table: per device (cached in
// the device) and for the machine as a whole (cached after the first
// walk).
#include <acpi/apei.h>
#include <varno/atomic.h>
#include <varno/export.h>
#include <varno/pci.h>

#include "aer_rules.h"
#include "aerdrv.h"

namespace {

struct aer_hest_parse_info {
	struct pci_dev *pci_dev;
	int firmware_first;
};

int aer_hest_parse(struct acpi_hest_header *hest_hdr, void *data)
{
	auto *info = static_cast<struct aer_hest_parse_info *>(data);
	if (!aer_rules::hest_is_aer_source(hest_hdr->type))
		return 0;
	const auto *p = reinterpret_cast<const struct acpi_hest_aer_common *>(hest_hdr + 1);
	const int ff = !!(p->flags & ACPI_HEST_FIRMWARE_FIRST);
	if (!info->pci_dev) {
		info->firmware_first |= ff;
		return 0;
	}
	struct pci_dev *dev = info->pci_dev;
	const aer_rules::hest_aer_source source{hest_hdr->type, p->flags, p->bus, p->device, p->function};
	const aer_rules::hest_aer_device device{pcie_port_type(dev), static_cast<u8>(dev->class_ >> 16),
						static_cast<u32>(pci_domain_nr(dev->bus)), dev->bus->number,
						static_cast<u8>(PCI_SLOT(dev->devfn)), static_cast<u8>(PCI_FUNC(dev->devfn))};
	if (aer_rules::hest_source_applies(source, device))
		info->firmware_first = ff;
	return 0;
}

// The any-device answer: -1 until the first walk.
constinit int aer_firmware_first_any = -1;

} // namespace

extern "C" {

void aer_set_firmware_first(struct pci_dev *pci_dev)
{
	struct aer_hest_parse_info info = {pci_dev, 0};
	if (apei_hest_parse(aer_hest_parse, &info))
		info.firmware_first = 0;
	pci_dev->__aer_firmware_first = info.firmware_first;
	pci_dev->__aer_firmware_first_valid = 1;
}

int pcie_aer_get_firmware_first(struct pci_dev *dev)
{
	if (!dev->pcie_cap)
		return 0;
	if (!dev->__aer_firmware_first_valid)
		aer_set_firmware_first(dev);
	return dev->__aer_firmware_first;
}
EXPORT_SYMBOL_GPL(pcie_aer_get_firmware_first);

bool aer_acpi_firmware_first(void)
{
	if (aer_firmware_first_any < 0) {
		struct aer_hest_parse_info info = {nullptr, 0};
		if (apei_hest_parse(aer_hest_parse, &info))
			info.firmware_first = 0;
		aer_firmware_first_any = info.firmware_first;
	}
	return aer_firmware_first_any;
}

void aer_firmware_first_reset(void) { aer_firmware_first_any = -1; }

} // extern "C"
