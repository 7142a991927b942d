// ACPI PCI hot-plug, the glue to the namespace: for every PCI bus with an
// ACPI companion a bridge record with the slots and functions of the
// device objects below it; a hot-plug context on each function's object,
// through which the ACPI core's hot-plug work hands over bus checks,
// device checks and eject requests; and the enabling (scan, bridge set-up,
// resources, platform parameters, "_REG") and disabling ("_EJ0") of slots.
//
// Locks, outermost first: acpi_scan_lock (held by ACPI events and by the
// user requests), the PCI rescan-and-remove lock (around every enable and
// disable, so events and user requests on a slot are serialised),
// bridge_mutex (bridge_list only). acpi_hp_context_lock is taken alone and
// briefly, never around a PCI scan: it guards every object's `hp`, the
// contexts' counts and links, and `is_going_away`. Bridge counts are
// atomic (kref).
#define pr_fmt(fmt) "acpiphp_glue: " fmt

#include "acpiphp.h"
#include "acpiphp_rules.h"

#include <asm/pci_x86.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/slab.h>

using namespace acpiphp_rules;

namespace {

LIST_HEAD(bridge_list);
constinit DEFINE_MUTEX(bridge_mutex); // guards bridge_list

// The namespace address space of PCI configuration, and "connect", the
// two arguments of "_REG".
constexpr u64 ACPI_ADR_SPACE_PCI_CONFIG = 2;
constexpr u64 ACPI_REG_CONNECT = 1;

// The configuration-retry wait of the vendor read at build time.
constexpr int VENDOR_ID_TIMEOUT_MS = 60000;

struct acpiphp_context *func_to_context(struct acpiphp_func *func)
{
	return container_of(func, struct acpiphp_context, func);
}

struct acpi_device *func_to_acpi_device(struct acpiphp_func *func) { return func_to_context(func)->hp.self; }

acpi_handle func_to_handle(struct acpiphp_func *func) { return func_to_acpi_device(func)->handle; }

// The kind of the context behind an object's `hp`: every context of this
// driver starts with it, at the same distance before `hp`.
acpiphp_context_kind context_kind(struct acpi_hotplug_context *hp)
{
	return container_of(hp, struct acpiphp_context, hp)->kind;
}

void free_bridge(struct kref *kref);

void get_bridge(struct acpiphp_bridge *bridge) { kref_get(&bridge->ref); }

void put_bridge(struct acpiphp_bridge *bridge) { kref_put(&bridge->ref, free_bridge); }

// A new function context installed as adev's `hp`, with one reference.
struct acpiphp_context *acpiphp_init_context_locked(struct acpi_device *adev)
{
	lockdep_assert_held(&acpi_hp_context_lock);
	auto *context = static_cast<struct acpiphp_context *>(kzalloc(sizeof(struct acpiphp_context), GFP_KERNEL));
	if (!context)
		return nullptr;
	context->kind = acpiphp_context_kind::function;
	context->refcount = 1;
	context->hp.self = adev;
	context->hp.notify = acpiphp_hotplug_notify;
	context->hp.uevent = nullptr;
	context->hp.fixup = acpiphp_post_dock_fixup;
	adev->hp = &context->hp;
	return context;
}

// adev's function context with a reference taken, or null.
struct acpiphp_context *acpiphp_get_context_locked(struct acpi_device *adev)
{
	lockdep_assert_held(&acpi_hp_context_lock);
	if (!adev->hp || context_kind(adev->hp) != acpiphp_context_kind::function)
		return nullptr;
	struct acpiphp_context *context = container_of(adev->hp, struct acpiphp_context, hp);
	context->refcount++;
	return context;
}

void acpiphp_put_context_locked(struct acpiphp_context *context)
{
	lockdep_assert_held(&acpi_hp_context_lock);
	if (--context->refcount)
		return;
	// The bridge built on this function holds a reference of its own.
	WARN_ON(context->bridge);
	// A bus built again while this context's bridge was still held has
	// given the object a context of its own: that one stays.
	if (context->hp.self->hp == &context->hp)
		context->hp.self->hp = nullptr;
	kfree(context);
}

// The context of an object whose event or fix-up is to be handled, with
// a reference on its parent bridge (which keeps the context), or null
// when it has none or its bridge is going away. Keeps no context
// reference.
struct acpiphp_context *acpiphp_grab_context(struct acpi_device *adev)
{
	MutexGuard guard(acpi_hp_context_lock);
	struct acpiphp_context *context = acpiphp_get_context_locked(adev);
	if (!context)
		return nullptr;
	const bool going_away = context->func.parent->is_going_away;
	if (!going_away)
		get_bridge(context->func.parent);
	acpiphp_put_context_locked(context);
	return going_away ? nullptr : context;
}

void free_bridge(struct kref *kref)
{
	struct acpiphp_bridge *bridge = container_of(kref, struct acpiphp_bridge, ref);
	struct acpiphp_bridge *parent = nullptr;
	{
		MutexGuard guard(acpi_hp_context_lock);
		struct acpiphp_slot *slot, *next;
		list_for_each_entry_safe(slot, next, &bridge->slots, node) {
			struct acpiphp_func *func, *tmp;
			list_for_each_entry_safe(func, tmp, &slot->funcs, sibling)
				acpiphp_put_context_locked(func_to_context(func));
			kfree(slot);
		}
		// A root bridge has no context in a parent.
		if (struct acpiphp_context *context = bridge->context) {
			parent = context->func.parent;
			context->bridge = nullptr;
			acpiphp_put_context_locked(context);
		}
	}
	// The parent's last reference frees it, which takes the context lock
	// again: dropped outside.
	if (parent)
		put_bridge(parent);
	put_device(&bridge->pci_bus->dev);
	pci_dev_put(bridge->pci_dev);
	kfree(bridge);
}

// Whether the bridge is a PCIe port with a hot-plug capable slot.
bool native_capable_port(struct acpiphp_bridge *bridge)
{
	struct pci_dev *pdev = bridge->pci_dev;
	if (!pdev || !pci_is_pcie(pdev) || !(pdev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT))
		return false;
	u32 sltcap = 0;
	return !pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &sltcap) && (sltcap & PCI_EXP_SLTCAP_HPC);
}

// Whether the root bridge above the bridge's bus was granted native PCIe
// hot-plug control.
bool native_control_granted(struct acpiphp_bridge *bridge)
{
	struct pci_bus *root_bus = bridge->pci_bus;
	while (root_bus->parent)
		root_bus = root_bus->parent;
	struct acpi_pci_root *root = root_bus->bridge ? acpi_pci_find_root(ACPI_HANDLE(root_bus->bridge)) : nullptr;
	return root && (root->osc_control_set & ACPI_OSC_PCIE_HOTPLUG_CONTROL);
}

// The namespace walk's step for one object below a bridge: a function
// context, and the slot of its device number (made, and perhaps shown to
// users, for the first function of the number).
acpi_status acpiphp_add_context(acpi_handle handle, u32, void *data, void **)
{
	auto *bridge = static_cast<struct acpiphp_bridge *>(data);
	struct pci_bus *pbus = bridge->pci_bus;
	unsigned long long adr = 0;
	const acpi_status status = acpi_evaluate_integer(handle, "_ADR", nullptr, &adr);
	if (ACPI_FAILURE(status)) {
		if (status != AE_NOT_FOUND)
			acpi_handle_printk(KERN_WARNING, handle, "can't evaluate _ADR (%#x)\n", status);
		return AE_OK;
	}
	struct acpi_device *adev = nullptr;
	if (acpi_bus_get_device(handle, &adev) || !adev)
		return AE_OK;
	const u8 device = adr_device(adr);
	const u8 function = adr_function(adr);

	struct acpiphp_context *context;
	{
		MutexGuard guard(acpi_hp_context_lock);
		context = acpiphp_init_context_locked(adev);
		if (context) {
			context->func.function = function;
			context->func.parent = bridge;
		}
	}
	if (!context) {
		acpi_handle_printk(KERN_ERR, handle, "No hotplug context\n");
		return AE_NOT_EXIST;
	}
	struct acpiphp_func *newfunc = &context->func;
	// A dock's "_EJ0" is run by the dock driver after "_DCK".
	if (!is_dock_device(adev) && acpi_has_method(handle, "_EJ0"))
		newfunc->flags = ACPIPHP_FUNC_HAS_EJ0;
	if (acpi_has_method(handle, "_STA"))
		newfunc->flags |= ACPIPHP_FUNC_HAS_STA;

	struct acpiphp_slot *slot = nullptr, *s;
	list_for_each_entry(s, &bridge->slots, node) {
		if (s->device == device) {
			slot = s;
			break;
		}
	}
	if (!slot) {
		slot = static_cast<struct acpiphp_slot *>(kzalloc(sizeof(struct acpiphp_slot), GFP_KERNEL));
		if (!slot) {
			MutexGuard guard(acpi_hp_context_lock);
			acpiphp_put_context_locked(context);
			return AE_NO_MEMORY;
		}
		slot->bus = pbus;
		slot->device = device;
		INIT_LIST_HEAD(&slot->funcs);
		list_add_tail(&slot->node, &bridge->slots);

		// Slots are shown for functions that are ejectable or in a dock,
		// unless native PCIe hot-plug shows them itself. Registration
		// may fail: the slot still serves ACPI events.
		if (slot_exposed(acpi_pci_check_ejectable(pbus, handle), is_dock_device(adev),
				 native_capable_port(bridge), native_control_granted(bridge))) {
			bridge->nr_slots++;
			unsigned long long sun = 0;
			if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_SUN", nullptr, &sun)))
				sun = static_cast<unsigned long long>(bridge->nr_slots);
			pr_debug("found ACPI PCI Hotplug slot %llu at PCI %04x:%02x:%02x\n", sun, pci_domain_nr(pbus),
				 pbus->number, device);
			if (int retval = acpiphp_register_hotplug_slot(slot, static_cast<unsigned int>(sun))) {
				slot->slot = nullptr;
				bridge->nr_slots--;
				if (retval == -EBUSY)
					pr_warn("Slot %llu already registered by another hotplug driver\n", sun);
				else
					pr_warn("acpiphp_register_hotplug_slot failed (err code = 0x%x)\n", retval);
			}
		}
	}
	newfunc->slot = slot;
	list_add_tail(&newfunc->sibling, &slot->funcs);
	u32 val = 0;
	if (pci_bus_read_dev_vendor_id(pbus, static_cast<int>(PCI_DEVFN(device, function)), &val, VENDOR_ID_TIMEOUT_MS))
		slot->flags |= ACPIPHP_SLOT_ENABLED;
	return AE_OK;
}

// Takes the bridge's slots from users and its functions from the ACPI
// events, and marks it going away.
void cleanup_bridge(struct acpiphp_bridge *bridge)
{
	struct acpiphp_slot *slot;
	list_for_each_entry(slot, &bridge->slots, node) {
		struct acpiphp_func *func;
		list_for_each_entry(func, &slot->funcs, sibling) {
			MutexGuard guard(acpi_hp_context_lock);
			struct acpi_hotplug_context *hp = &func_to_context(func)->hp;
			hp->notify = nullptr;
			hp->fixup = nullptr;
		}
		slot->flags |= ACPIPHP_SLOT_GOING_AWAY;
		if (slot->slot)
			acpiphp_unregister_hotplug_slot(slot);
	}
	{
		MutexGuard guard(bridge_mutex);
		list_del(&bridge->list);
	}
	MutexGuard guard(acpi_hp_context_lock);
	bridge->is_going_away = true;
}

// Detaches and frees the root context of a root bus's companion.
void detach_root_context(struct acpi_device *adev)
{
	struct acpi_hotplug_context *hp;
	{
		MutexGuard guard(acpi_hp_context_lock);
		hp = adev->hp;
		if (!hp || context_kind(hp) != acpiphp_context_kind::root)
			return;
		adev->hp = nullptr;
	}
	kfree(container_of(hp, struct acpiphp_root_context, hp));
}

// The highest bus number in use at and below bus.
unsigned char acpiphp_max_busnr(struct pci_bus *bus)
{
	unsigned char max = static_cast<unsigned char>(bus->busn_res.start);
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node) {
		const unsigned char n = pci_bus_max_busnr(child);
		if (n > max)
			max = n;
	}
	return max;
}

// The slot's status: the first nonzero "_STA" of its functions, or, for a
// function without one, 0x0F when it answers in configuration space.
unsigned int get_slot_status(struct acpiphp_slot *slot)
{
	unsigned long long sta = 0;
	struct acpiphp_func *func;
	list_for_each_entry(func, &slot->funcs, sibling) {
		if (func->flags & ACPIPHP_FUNC_HAS_STA) {
			unsigned long long value = 0;
			if (ACPI_SUCCESS(acpi_evaluate_integer(func_to_handle(func), "_STA", nullptr, &value)) && value) {
				sta = value;
				break;
			}
		} else {
			u32 dvid = 0xffffffff;
			pci_bus_read_config_dword(slot->bus, static_cast<int>(PCI_DEVFN(slot->device, func->function)),
						  PCI_VENDOR_ID, &dvid);
			if (dvid != 0xffffffff) {
				sta = STA_ALL;
				break;
			}
		}
	}
	return static_cast<unsigned int>(sta);
}

// Whether a device of the slot's number asked to be left alone.
bool slot_no_hotplug(struct acpiphp_slot *slot)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_list) {
		if (PCI_SLOT(dev->devfn) == slot->device && dev->ignore_hotplug)
			return true;
	}
	return false;
}

// Scans the ACPI subtree of each function (powering what it finds to D0)
// and then the PCI slot; the number of new functions.
int acpiphp_rescan_slot(struct acpiphp_slot *slot)
{
	struct acpiphp_func *func;
	list_for_each_entry(func, &slot->funcs, sibling) {
		struct acpi_device *adev = func_to_acpi_device(func);
		acpi_bus_scan(adev->handle);
		if (adev->flags.initialized && adev->flags.visited)
			acpi_device_set_power(adev, ACPI_STATE_D0);
	}
	return pci_scan_slot(slot->bus, static_cast<int>(PCI_DEVFN(slot->device, 0)));
}

// A bridge found in the slot becomes a hot-plug bridge when it is one of
// the slot's functions (unless a quirk or PCIe marked it already).
void check_hotplug_bridge(struct acpiphp_slot *slot, struct pci_dev *dev)
{
	if (!dev->subordinate || dev->is_hotplug_bridge)
		return;
	struct acpiphp_func *func;
	list_for_each_entry(func, &slot->funcs, sibling) {
		if (PCI_FUNC(dev->devfn) == func->function) {
			dev->is_hotplug_bridge = 1;
			break;
		}
	}
}

// Removes the devices of bus whose resources could not all be placed.
void acpiphp_sanitize_bus(struct pci_bus *bus)
{
	struct pci_dev *dev, *tmp;
	list_for_each_entry_safe_reverse(dev, tmp, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
			const struct resource *res = &dev->resource[i];
			if (resource_unassigned(res->flags & (RESF_IO | RESF_MEM), res->start, res->end)) {
				pci_stop_and_remove_bus_device(dev);
				break;
			}
		}
	}
}

void acpiphp_set_acpi_region(struct acpiphp_slot *slot)
{
	struct acpiphp_func *func;
	list_for_each_entry(func, &slot->funcs, sibling) {
		union acpi_object params[2];
		params[0].integer.type = ACPI_TYPE_INTEGER;
		params[0].integer.value = ACPI_ADR_SPACE_PCI_CONFIG;
		params[1].integer.type = ACPI_TYPE_INTEGER;
		params[1].integer.value = ACPI_REG_CONNECT;
		struct acpi_object_list args = {2, params};
		// Whether the firmware has "_REG" or not, the slot is enabled.
		acpi_evaluate_object(func_to_handle(func), "_REG", &args, nullptr);
	}
}

// Brings the slot's functions into use; under the rescan-and-remove lock.
void enable_slot(struct acpiphp_slot *slot)
{
	lockdep_assert_held(&pci_rescan_remove_lock);
	struct pci_bus *bus = slot->bus;
	LIST_HEAD(add_list);
	acpiphp_rescan_slot(slot);
	int max = acpiphp_max_busnr(bus);
	for (int pass = 0; pass < 2; pass++) {
		struct pci_dev *dev;
		list_for_each_entry(dev, &bus->devices, bus_list) {
			if (PCI_SLOT(dev->devfn) != slot->device || !pci_dev_is_bridge(dev))
				continue;
			max = pci_scan_bridge(bus, dev, max, pass);
			if (pass && dev->subordinate) {
				check_hotplug_bridge(slot, dev);
				pcibios_resource_survey_bus(dev->subordinate);
				__pci_bus_size_bridges(dev->subordinate, &add_list);
			}
		}
	}
	__pci_bus_assign_resources(bus, &add_list, nullptr);
	acpiphp_sanitize_bus(bus);
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		pci_configure_slot(dev);
	acpiphp_set_acpi_region(slot);
	// New devices are taken to be powered already.
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->is_added)
			dev->current_state = PCI_D0;
	}
	pci_bus_add_devices(bus);

	slot->flags |= ACPIPHP_SLOT_ENABLED;
	struct acpiphp_func *func;
	list_for_each_entry(func, &slot->funcs, sibling) {
		struct pci_dev *found = pci_get_slot(bus, PCI_DEVFN(slot->device, func->function));
		if (!found) {
			// A function the resources could not be found for.
			slot->flags &= ~ACPIPHP_SLOT_ENABLED;
			continue;
		}
		pci_dev_put(found);
	}
}

// Takes every function of the slot's number out of use.
void disable_slot(struct acpiphp_slot *slot)
{
	lockdep_assert_held(&pci_rescan_remove_lock);
	struct pci_bus *bus = slot->bus;
	struct pci_dev *dev, *prev;
	// The whole slot, not only the functions the namespace names.
	list_for_each_entry_safe_reverse(dev, prev, &bus->devices, bus_list) {
		if (PCI_SLOT(dev->devfn) == slot->device)
			pci_stop_and_remove_bus_device(dev);
	}
	struct acpiphp_func *func;
	list_for_each_entry(func, &slot->funcs, sibling)
		acpi_bus_trim(func_to_acpi_device(func));
	slot->flags &= ~ACPIPHP_SLOT_ENABLED;
}

// A device whose firmware object says it is gone, and which no longer
// answers, is removed; a live bridge has its own bus trimmed.
void trim_stale_devices(struct pci_dev *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(&dev->dev);
	struct pci_bus *bus = dev->subordinate;
	bool alive = dev->ignore_hotplug;
	if (adev && !alive) {
		unsigned long long sta = 0;
		alive = ACPI_SUCCESS(acpi_evaluate_integer(adev->handle, "_STA", nullptr, &sta)) &&
			slot_status_valid(sta);
	}
	if (!alive)
		alive = pci_device_is_present(dev);
	if (!alive) {
		pci_stop_and_remove_bus_device(dev);
		if (adev)
			acpi_bus_trim(adev);
	} else if (bus) {
		pm_runtime_get_sync(&dev->dev);
		struct pci_dev *child, *tmp;
		list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
			trim_stale_devices(child);
		pm_runtime_put(&dev->dev);
	}
}

// Brings every slot of the bridge in line with its status.
void acpiphp_check_bridge(struct acpiphp_bridge *bridge)
{
	lockdep_assert_held(&pci_rescan_remove_lock);
	if (bridge->is_going_away)
		return;
	struct acpiphp_slot *slot;
	list_for_each_entry(slot, &bridge->slots, node) {
		struct pci_bus *bus = slot->bus;
		if (slot_no_hotplug(slot))
			continue;
		if (slot_status_valid(get_slot_status(slot))) {
			struct pci_dev *dev, *tmp;
			list_for_each_entry_safe_reverse(dev, tmp, &bus->devices, bus_list) {
				if (PCI_SLOT(dev->devfn) == slot->device)
					trim_stale_devices(dev);
			}
			enable_slot(slot);
		} else {
			disable_slot(slot);
		}
	}
}

int acpiphp_disable_and_eject_slot(struct acpiphp_slot *slot)
{
	if (slot->flags & ACPIPHP_SLOT_GOING_AWAY)
		return -ENODEV;
	disable_slot(slot);
	struct acpiphp_func *func;
	list_for_each_entry(func, &slot->funcs, sibling) {
		if (!(func->flags & ACPIPHP_FUNC_HAS_EJ0))
			continue;
		acpi_handle handle = func_to_handle(func);
		if (ACPI_FAILURE(acpi_evaluate_ej0(handle)))
			acpi_handle_printk(KERN_ERR, handle, "_EJ0 failed\n");
		break;
	}
	return 0;
}

// The bridge of bus on bridge_list, or null.
struct acpiphp_bridge *find_bridge_locked(struct pci_bus *bus)
{
	lockdep_assert_held(&bridge_mutex);
	struct acpiphp_bridge *bridge;
	list_for_each_entry(bridge, &bridge_list, list) {
		if (bridge->pci_bus == bus)
			return bridge;
	}
	return nullptr;
}

void hotplug_event(u32 type, struct acpiphp_context *context)
{
	struct acpiphp_func *func = &context->func;
	struct acpiphp_bridge *bridge;
	{
		MutexGuard guard(acpi_hp_context_lock);
		bridge = context->bridge;
		if (bridge)
			get_bridge(bridge);
	}
	{
		MutexGuard guard(pci_rescan_remove_lock);
		// Read under the lock: a bridge still being built (under it)
		// links its functions to their slots last.
		struct acpiphp_slot *slot = func->slot;
		switch (type) {
		case ACPI_NOTIFY_BUS_CHECK:
			pr_debug("Bus check in %s()\n", "hotplug_event");
			if (bridge)
				acpiphp_check_bridge(bridge);
			else if (!(slot->flags & ACPIPHP_SLOT_GOING_AWAY))
				enable_slot(slot);
			break;
		case ACPI_NOTIFY_DEVICE_CHECK:
			pr_debug("Device check in %s()\n", "hotplug_event");
			if (bridge)
				acpiphp_check_bridge(bridge);
			else if (!(slot->flags & ACPIPHP_SLOT_GOING_AWAY) && acpiphp_rescan_slot(slot))
				acpiphp_check_bridge(func->parent);
			break;
		case ACPI_NOTIFY_EJECT_REQUEST:
			pr_debug("Eject request in %s()\n", "hotplug_event");
			acpiphp_disable_and_eject_slot(slot);
			break;
		default:
			break;
		}
	}
	if (bridge)
		put_bridge(bridge);
}

} // namespace

extern "C" {

int acpiphp_hotplug_notify(struct acpi_device *adev, u32 type)
{
	struct acpiphp_context *context = acpiphp_grab_context(adev);
	if (!context)
		return -ENODATA;
	hotplug_event(type, context);
	put_bridge(context->func.parent);
	return 0;
}

void acpiphp_post_dock_fixup(struct acpi_device *adev)
{
	struct acpiphp_context *context = acpiphp_grab_context(adev);
	if (!context)
		return;
	struct pci_bus *bus = context->func.slot->bus;
	// A bad "_DCK" may rewrite the secondary number of the slot's bridge.
	if (bus->self) {
		u32 buses = 0;
		pci_read_config_dword(bus->self, PCI_PRIMARY_BUS, &buses);
		const u8 start = static_cast<u8>(bus->busn_res.start);
		if (dock_bus_numbers_stale(buses, start))
			pci_write_config_dword(bus->self, PCI_PRIMARY_BUS,
					       dock_bus_numbers(buses, bus->primary, start,
								static_cast<u8>(bus->busn_res.end)));
	}
	put_bridge(context->func.parent);
}

void acpiphp_enumerate_slots(struct pci_bus *bus)
{
	if (acpiphp_disabled || !bus->bridge)
		return;
	struct acpi_device *adev = ACPI_COMPANION(bus->bridge);
	if (!adev)
		return;
	acpi_handle handle = adev->handle;
	auto *bridge = static_cast<struct acpiphp_bridge *>(kzalloc(sizeof(struct acpiphp_bridge), GFP_KERNEL));
	if (!bridge) {
		acpi_handle_printk(KERN_ERR, handle, "No memory for bridge object\n");
		return;
	}
	INIT_LIST_HEAD(&bridge->slots);
	kref_init(&bridge->ref);
	bridge->pci_dev = pci_dev_get(bus->self);
	bridge->pci_bus = bus;
	// The bus is kept for the bridge's life, as its device may be.
	get_device(&bus->dev);

	bool attached = false;
	{
		MutexGuard guard(acpi_hp_context_lock);
		if (!bus->parent) {
			auto *root_context = static_cast<struct acpiphp_root_context *>(
				kzalloc(sizeof(struct acpiphp_root_context), GFP_KERNEL));
			if (root_context) {
				root_context->kind = acpiphp_context_kind::root;
				root_context->root_bridge = bridge;
				root_context->hp.self = adev;
				adev->hp = &root_context->hp;
				attached = true;
			}
		} else if (struct acpiphp_context *context = acpiphp_get_context_locked(adev)) {
			// Made when the parent bridge was built; without it the
			// parent is native PCIe hot-plug's or not ours at all.
			bridge->context = context;
			context->bridge = bridge;
			get_bridge(context->func.parent);
			attached = true;
		}
	}
	if (!attached) {
		put_device(&bus->dev);
		pci_dev_put(bridge->pci_dev);
		kfree(bridge);
		return;
	}
	// On the list before its functions, which refer to it.
	{
		MutexGuard guard(bridge_mutex);
		list_add(&bridge->list, &bridge_list);
	}
	if (ACPI_FAILURE(acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, acpiphp_add_context, nullptr, bridge,
					     nullptr))) {
		acpi_handle_printk(KERN_ERR, handle, "failed to register slots\n");
		// The root context would outlive the bridge it points to.
		if (!bus->parent)
			detach_root_context(adev);
		cleanup_bridge(bridge);
		put_bridge(bridge);
	}
}

void acpiphp_remove_slots(struct pci_bus *bus)
{
	struct acpiphp_bridge *found;
	{
		MutexGuard guard(bridge_mutex);
		found = find_bridge_locked(bus);
	}
	if (!found)
		return;
	if (!bus->parent && bus->bridge)
		if (struct acpi_device *adev = ACPI_COMPANION(bus->bridge))
			detach_root_context(adev);
	cleanup_bridge(found);
	put_bridge(found);
}

// The caller (the root bridge's bus check) holds acpi_scan_lock.
void acpiphp_check_host_bridge(struct acpi_device *adev)
{
	struct acpiphp_bridge *bridge = nullptr;
	{
		MutexGuard guard(acpi_hp_context_lock);
		if (adev->hp && context_kind(adev->hp) == acpiphp_context_kind::root) {
			bridge = container_of(adev->hp, struct acpiphp_root_context, hp)->root_bridge;
			if (bridge)
				get_bridge(bridge);
		}
	}
	if (!bridge)
		return;
	{
		MutexGuard guard(pci_rescan_remove_lock);
		acpiphp_check_bridge(bridge);
	}
	put_bridge(bridge);
}

} // extern "C"

int acpiphp_enable_slot(struct acpiphp_slot *slot)
{
	// The namespace scan of the enable needs the scan lock, taken before
	// the rescan-and-remove lock as on every other path.
	AcpiScanLockGuard scan_guard;
	MutexGuard guard(pci_rescan_remove_lock);
	if (slot->flags & ACPIPHP_SLOT_GOING_AWAY)
		return -ENODEV;
	if (!(slot->flags & ACPIPHP_SLOT_ENABLED))
		enable_slot(slot);
	return 0;
}

int acpiphp_disable_slot(struct acpiphp_slot *slot)
{
	AcpiScanLockGuard scan_guard;
	MutexGuard guard(pci_rescan_remove_lock);
	return acpiphp_disable_and_eject_slot(slot);
}

u8 acpiphp_get_power_status(struct acpiphp_slot *slot) { return slot->flags & ACPIPHP_SLOT_ENABLED ? 1 : 0; }

u8 acpiphp_get_latch_status(struct acpiphp_slot *slot) { return slot_latch_status(get_slot_status(slot)); }

u8 acpiphp_get_adapter_status(struct acpiphp_slot *slot) { return slot_adapter_status(get_slot_status(slot)); }

struct acpiphp_bridge *acpiphp_find_bridge(struct pci_bus *bus)
{
	MutexGuard guard(bridge_mutex);
	struct acpiphp_bridge *bridge = find_bridge_locked(bus);
	if (bridge)
		get_bridge(bridge);
	return bridge;
}

void acpiphp_put_bridge(struct acpiphp_bridge *bridge) { put_bridge(bridge); }
