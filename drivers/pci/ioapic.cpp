// IO-APICs that appear as PCI functions: the "ioapic" driver hands them to
// the platform as hot-pluggable interrupt controllers, named by the first
// global system interrupt their ACPI companion's "_GSB" gives. The x86
// platform refuses every such registration, so on x86 the driver binds to
// nothing and leaves the device as it found it.
#include <acpi/acpi_bus.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/iomap.h>
#include <varno/pci.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>

namespace {

struct ioapic {
	acpi_handle handle;
	u32 gsi_base;
};

constexpr u32 PCI_CLASS_SYSTEM_PIC_IOAPIC = 0x080010;
constexpr u32 PCI_CLASS_SYSTEM_PIC_IOXAPIC = 0x080020;

int ioapic_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	struct acpi_device *companion = ACPI_COMPANION(&dev->dev);
	if (!companion)
		return -EINVAL;
	acpi_handle handle = companion->handle;
	unsigned long long gsb = 0;
	if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_GSB", nullptr, &gsb)))
		return -EINVAL;
	auto *ioapic = static_cast<struct ioapic *>(kzalloc(sizeof(struct ioapic), GFP_KERNEL));
	if (!ioapic)
		return -ENOMEM;
	ioapic->handle = handle;
	ioapic->gsi_base = static_cast<u32>(gsb);
	const char *type = dev->class_ == PCI_CLASS_SYSTEM_PIC_IOAPIC ? "IOAPIC" : "IOxAPIC";

	// Each step undoes itself unless the registration succeeds.
	bool registered = false;
	UndoUnless free_record(registered, [&] { kfree(ioapic); });
	if (pci_enable_device(dev))
		return -ENODEV;
	UndoUnless disable(registered, [&] { pci_disable_device(dev); });
	pci_set_master(dev);
	if (pci_request_region(dev, 0, type))
		return -ENODEV;
	UndoUnless release(registered, [&] { pci_release_region(dev, 0); });
	if (acpi_register_ioapic(handle, pci_resource_start(dev, 0), ioapic->gsi_base))
		return -ENODEV;
	registered = true;
	pci_set_drvdata(dev, ioapic);
	dev_info(&dev->dev, "%s at %pR, GSI %u\n", type, &dev->resource[0], ioapic->gsi_base);
	return 0;
}

void ioapic_remove(struct pci_dev *dev)
{
	auto *ioapic = static_cast<struct ioapic *>(pci_get_drvdata(dev));
	acpi_unregister_ioapic(ioapic->handle, ioapic->gsi_base);
	pci_release_region(dev, 0);
	pci_disable_device(dev);
	kfree(ioapic);
}

constexpr pci_device_id ioapic_class_row(u32 class_)
{
	return pci_device_id{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_, 0xffffff, 0};
}

constinit const struct pci_device_id ioapic_devices[] = {
	ioapic_class_row(PCI_CLASS_SYSTEM_PIC_IOAPIC),
	ioapic_class_row(PCI_CLASS_SYSTEM_PIC_IOXAPIC),
	PCI_DEVICE_ID_END(),
};

} // namespace

extern "C" {

struct pci_driver ioapic_driver = {
	.name = "ioapic",
	.id_table = ioapic_devices,
	.probe = ioapic_probe,
	.remove = ioapic_remove,
};

static int __init ioapic_init(void) { return pci_register_driver(&ioapic_driver); }
device_initcall(ioapic_init);

} // extern "C"
