// The PCI core's platform power interface through ACPI: whether a
// function's companion can set its power state, the mapping of PCI
// D-states to ACPI device states and back, wake-up armed through the
// companion or the first bridge above that takes it, wake notifications
// turned into PME handling, and the start-up that applies the FADT's
// boot-architecture flags forbidding MSI and ASPM.
//
// The notification handlers run in the ACPI notification thread; they only
// read flags, clear PME status and resume devices at run time.
#include "core.h"

#include <acpi/acpi_bus.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/msi.h>
#include <varno/pci-acpi.h>
#include <varno/pci.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>

namespace {

// Boot-architecture flags of the FADT this glue applies.
constexpr u16 ACPI_FADT_NO_MSI = 1u << 3;
constexpr u16 ACPI_FADT_NO_ASPM = 1u << 4;

// PCI state -> ACPI state when setting one: D3hot goes to ACPI D3cold, the
// state in which the companion's methods cut power.
constexpr int pci_to_acpi_state[] = {ACPI_STATE_D0, ACPI_STATE_D1, ACPI_STATE_D2, ACPI_STATE_D3_COLD,
				     ACPI_STATE_D3_COLD};
static_assert(sizeof(pci_to_acpi_state) / sizeof(pci_to_acpi_state[0]) == PCI_D3cold + 1);

pci_power_t acpi_to_pci_state(int acpi_state)
{
	switch (acpi_state) {
	case ACPI_STATE_D0:
		return PCI_D0;
	case ACPI_STATE_D1:
		return PCI_D1;
	case ACPI_STATE_D2:
		return PCI_D2;
	case ACPI_STATE_D3_HOT:
		return PCI_D3hot;
	case ACPI_STATE_D3_COLD:
		return PCI_D3cold;
	default:
		return PCI_POWER_ERROR;
	}
}

bool acpi_pci_power_manageable(struct pci_dev *dev)
{
	acpi_handle handle = ACPI_HANDLE(&dev->dev);
	return handle ? acpi_bus_power_manageable(handle) : false;
}

int acpi_pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	acpi_handle handle = ACPI_HANDLE(&dev->dev);
	// An ejectable device's power belongs to the hot-plug code.
	if (!handle || acpi_has_method(handle, "_EJ0"))
		return -ENODEV;
	if (state < PCI_D0 || state > PCI_D3cold)
		return -EINVAL;
	if (state == PCI_D3cold && dev_pm_qos_flags(&dev->dev, DEVQOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL)
		return -EBUSY;
	const int error = acpi_bus_set_power(handle, pci_to_acpi_state[state]);
	if (!error)
		dev_dbg(&dev->dev, "power state changed by ACPI to %s\n",
			acpi_power_state_string(pci_to_acpi_state[state]));
	return error;
}

pci_power_t acpi_pci_choose_state(struct pci_dev *pdev)
{
	const int d_max = pdev->no_d3cold ? ACPI_STATE_D3_HOT : ACPI_STATE_D3_COLD;
	const int acpi_state = acpi_pm_device_sleep_state(&pdev->dev, nullptr, d_max);
	if (acpi_state < 0)
		return PCI_POWER_ERROR;
	return acpi_to_pci_state(acpi_state);
}

// Wake-up armed on the host bridge device of a root bus, or on each bridge
// from the device's bus upwards until one takes it. With `stop_at_pme`, a
// bridge that signals PME by interrupt ends the walk without a call (the
// PME service handles what is below it).
void propagate_wake(struct pci_dev *dev, bool enable, int (*arm)(struct device *, bool), bool stop_at_pme)
{
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge) {
			if (bus->bridge)
				arm(bus->bridge, enable);
			return;
		}
		if (stop_at_pme && bridge->pme_interrupt)
			return;
		if (!arm(&bridge->dev, enable))
			return;
	}
}

int acpi_pci_sleep_wake(struct pci_dev *dev, bool enable)
{
	if (acpi_bus_can_wakeup(ACPI_HANDLE(&dev->dev)))
		return acpi_pm_device_sleep_wake(&dev->dev, enable);
	propagate_wake(dev, enable, acpi_pm_device_sleep_wake, false);
	return 0;
}

int acpi_pci_run_wake(struct pci_dev *dev, bool enable)
{
	// PME by interrupt reaches the PCIe PME service without ACPI, unless
	// the device lost its power at run time.
	if (dev->pme_interrupt && !dev->runtime_d3cold)
		return 0;
	if (!acpi_pm_device_run_wake(&dev->dev, enable))
		return 0;
	propagate_wake(dev, enable, acpi_pm_device_run_wake, true);
	return 0;
}

constinit const struct pci_platform_pm_ops acpi_pci_platform_pm = {
	acpi_pci_power_manageable, acpi_pci_set_power_state, acpi_pci_choose_state,
	acpi_pci_sleep_wake,	   acpi_pci_run_wake,
};

void pci_acpi_wake_bus(acpi_handle, u32 event, void *context)
{
	if (event == ACPI_NOTIFY_DEVICE_WAKE && context)
		pci_pme_wakeup_bus(static_cast<struct pci_bus *>(context));
}

void pci_acpi_wake_dev(acpi_handle, u32 event, void *context)
{
	if (event != ACPI_NOTIFY_DEVICE_WAKE || !context)
		return;
	auto *pci_dev = static_cast<struct pci_dev *>(context);
	// Its wake signal works: polling is not needed.
	pci_dev->pme_poll = 0;
	if (pci_dev->current_state == PCI_D3cold) {
		// Nothing answers configuration reads now: resume first.
		pm_wakeup_event(&pci_dev->dev, 100);
		pm_runtime_resume(&pci_dev->dev);
		return;
	}
	if (pci_dev->pme_support)
		pci_check_pme_status(pci_dev);
	pm_wakeup_event(&pci_dev->dev, 100);
	pm_runtime_resume(&pci_dev->dev);
	if (pci_dev->subordinate)
		pci_pme_wakeup_bus(pci_dev->subordinate);
}

bool pci_acpi_bus_match(struct device *dev) { return dev->bus == &pci_bus_type; }

struct acpi_device *acpi_pci_find_companion(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	const bool check_children = pci_core::is_bridge(pci_dev);
	// The _ADR of a PCI function: device number in the high word, function
	// in the low.
	const u64 addr = (static_cast<u64>(PCI_SLOT(pci_dev->devfn)) << 16) | PCI_FUNC(pci_dev->devfn);
	return dev->parent ? acpi_find_child_device(ACPI_COMPANION(dev->parent), addr, check_children) : nullptr;
}

void pci_acpi_setup(struct device *dev);
void pci_acpi_cleanup(struct device *dev);

constinit struct acpi_bus_type acpi_pci_bus = {
	{nullptr, nullptr}, "PCI", pci_acpi_bus_match, acpi_pci_find_companion, pci_acpi_setup, pci_acpi_cleanup,
};

void pci_acpi_setup(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return;
	pci_acpi_add_pm_notifier(adev, pci_dev);
	if (!adev->wakeup.flags.valid)
		return;
	device_set_wakeup_capable(dev, true);
	acpi_pci_sleep_wake(pci_dev, false);
	if (adev->wakeup.flags.run_wake)
		dev->power.run_wake = true;
}

void pci_acpi_cleanup(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	if (!adev)
		return;
	pci_acpi_remove_pm_notifier(adev);
	if (adev->wakeup.flags.valid) {
		device_set_wakeup_capable(dev, false);
		dev->power.run_wake = false;
	}
}

} // namespace

extern "C" {

acpi_status pci_acpi_add_bus_pm_notifier(struct acpi_device *dev, struct pci_bus *pci_bus)
{
	return acpi_add_pm_notifier(dev, pci_acpi_wake_bus, pci_bus);
}

acpi_status pci_acpi_remove_bus_pm_notifier(struct acpi_device *dev)
{
	return acpi_remove_pm_notifier(dev, pci_acpi_wake_bus);
}

acpi_status pci_acpi_add_pm_notifier(struct acpi_device *dev, struct pci_dev *pci_dev)
{
	return acpi_add_pm_notifier(dev, pci_acpi_wake_dev, pci_dev);
}

acpi_status pci_acpi_remove_pm_notifier(struct acpi_device *dev)
{
	return acpi_remove_pm_notifier(dev, pci_acpi_wake_dev);
}

phys_addr_t acpi_pci_root_get_mcfg_addr(acpi_handle handle)
{
	unsigned long long mcfg_addr = 0;
	if (!handle || ACPI_FAILURE(acpi_evaluate_integer(handle, "_CBA", nullptr, &mcfg_addr)))
		return 0;
	return static_cast<phys_addr_t>(mcfg_addr);
}

void acpi_pci_add_bus(struct pci_bus *bus)
{
	if (acpi_pci_disabled || !bus->bridge)
		return;
	acpi_pci_slot_enumerate(bus);
	acpiphp_enumerate_slots(bus);
}

void acpi_pci_remove_bus(struct pci_bus *bus)
{
	if (acpi_pci_disabled || !bus->bridge)
		return;
	acpiphp_remove_slots(bus);
	acpi_pci_slot_remove(bus);
}

int acpi_pci_init(void)
{
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_MSI) {
		pr_info("ACPI FADT declares the system doesn't support MSI, so disable it\n");
		pci_no_msi();
	}
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_ASPM) {
		pr_info("ACPI FADT declares the system doesn't support PCIe ASPM, so disable it\n");
		pcie_no_aspm();
	}
	if (register_acpi_bus_type(&acpi_pci_bus))
		return 0;
	pci_set_platform_pm(&acpi_pci_platform_pm);
	acpi_pci_slot_init();
	acpiphp_init();
	return 0;
}
arch_initcall(acpi_pci_init);

} // extern "C"
