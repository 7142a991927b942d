// ACPI PCI slots: the physical slots the namespace names by "_SUN" (slot
// user number) on the device objects directly below a PCI bus's bridge
// node, each shown as a PCI slot named by the decimal number, one per
// device number. The PCI-ACPI glue calls in as buses come and go.
//
// slot_list_lock is held across a bus's whole enumeration and across its
// removal, so the two never interleave on the list.
#include <acpi/acpi_bus.h>
#include <varno/dmi.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/pci-acpi.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

#include "pci_irq_rules.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pci_slot."

namespace {

constexpr char MY_NAME[] = "pci_slot";
constexpr int SLOT_NAME_SIZE = 21; // the digits of a 64-bit number and NUL

bool debug;

struct acpi_pci_slot {
	struct pci_slot *pci_slot;
	struct list_head list; // in slot_list
};

constinit LIST_HEAD(slot_list);
constinit DEFINE_MUTEX(slot_list_lock);
int check_sta_before_sun;

template <typename... Args>
void slot_debug(const char *fmt, Args... args)
{
	if (debug)
		printk(fmt, args...);
}

// One device object below the bus's bridge node: a slot when it has
// "_ADR" and "_SUN" (and, where so listed, says it is present).
acpi_status register_slot(acpi_handle handle, u32, void *context, void **)
{
	auto *pci_bus = static_cast<struct pci_bus *>(context);
	char path[128];
	struct acpi_buffer buffer = {sizeof(path), path};
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer)))
		path[0] = '\0';
	slot_debug(KERN_DEBUG "%s: Checking slot on path: %s\n", MY_NAME, path);
	unsigned long long sta = 0;
	if (check_sta_before_sun && ACPI_SUCCESS(acpi_evaluate_integer(handle, "_STA", nullptr, &sta)) &&
	    !(sta & ACPI_STA_DEVICE_PRESENT))
		return AE_OK;
	unsigned long long adr = 0;
	acpi_status status = acpi_evaluate_integer(handle, "_ADR", nullptr, &adr);
	if (ACPI_FAILURE(status)) {
		slot_debug(KERN_DEBUG "%s: _ADR returned %d on %s\n", MY_NAME, static_cast<int>(status), path);
		return AE_OK;
	}
	unsigned long long sun = 0;
	status = acpi_evaluate_integer(handle, "_SUN", nullptr, &sun);
	if (ACPI_FAILURE(status)) {
		slot_debug(KERN_DEBUG "%s: _SUN returned %d on %s\n", MY_NAME, static_cast<int>(status), path);
		return AE_OK;
	}
	const int device = static_cast<int>(pci_irq_rules::adr_slot(adr));
	// Several functions of one device name one slot.
	struct acpi_pci_slot *slot;
	list_for_each_entry(slot, &slot_list, list) {
		struct pci_slot *pci_slot = slot->pci_slot;
		if (pci_slot->bus == pci_bus && pci_slot->number == device)
			return AE_OK;
	}
	slot = static_cast<struct acpi_pci_slot *>(kmalloc(sizeof(*slot), GFP_KERNEL));
	if (!slot) {
		printk(KERN_ERR "%s: %s: cannot allocate memory\n", MY_NAME, "register_slot");
		return AE_OK;
	}
	char name[SLOT_NAME_SIZE];
	snprintf(name, sizeof(name), "%llu", sun);
	struct pci_slot *pci_slot = pci_create_slot(pci_bus, device, name, nullptr);
	if (IS_ERR(pci_slot)) {
		printk(KERN_ERR "%s: pci_create_slot returned %ld\n", MY_NAME, PTR_ERR(pci_slot));
		kfree(slot);
		return AE_OK;
	}
	slot->pci_slot = pci_slot;
	list_add(&slot->list, &slot_list);
	get_device(&pci_bus->dev);
	slot_debug(KERN_DEBUG "%s: pci_slot: %p, pci_bus: %x, device: %d, name: %s\n", MY_NAME,
		   static_cast<void *>(pci_slot), pci_bus->number, device, name);
	return AE_OK;
}

int __init do_sta_before_sun(const struct dmi_system_id *d)
{
	printk(KERN_INFO "%s: %s detected: will evaluate _STA before calling _SUN\n", MY_NAME, d->ident);
	check_sta_before_sun = 1;
	return 0;
}

constinit const struct dmi_system_id acpi_pci_slot_dmi_table[] = {
	{do_sta_before_sun,
	 "Fujitsu PRIMEQUEST",
	 {dmi_match_entry(DMI_BIOS_VENDOR, "FUJITSU LIMITED"), dmi_match_entry(DMI_BIOS_VERSION, "PRIMEQUEST")},
	 nullptr},
	{nullptr, nullptr, {}, nullptr},
};

} // namespace

module_param(debug, bool, 0644);

extern "C" {

void acpi_pci_slot_enumerate(struct pci_bus *bus)
{
	acpi_handle handle = bus->bridge ? ACPI_HANDLE(bus->bridge) : nullptr;
	if (!handle)
		return;
	MutexGuard guard(slot_list_lock);
	acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, register_slot, nullptr, bus, nullptr);
}

void acpi_pci_slot_remove(struct pci_bus *bus)
{
	MutexGuard guard(slot_list_lock);
	struct acpi_pci_slot *slot, *tmp;
	list_for_each_entry_safe(slot, tmp, &slot_list, list) {
		if (slot->pci_slot->bus != bus)
			continue;
		list_del(&slot->list);
		pci_destroy_slot(slot->pci_slot);
		put_device(&bus->dev);
		kfree(slot);
	}
}

void __init acpi_pci_slot_init(void) { dmi_check_system(acpi_pci_slot_dmi_table); }

} // extern "C"
