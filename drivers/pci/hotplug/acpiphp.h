// ACPI PCI hot-plug: the records of the bridges, slots and functions
// built from the namespace below every PCI bus with an ACPI companion,
// and what the glue (acpiphp_glue.cpp: building, ACPI events, enabling
// and disabling slots) and the slot registration (acpiphp_core.cpp: the
// user-visible slots and their operations) share.
//
// Who frees what: a bridge is freed when its last reference goes (the
// bridge list holds one, as does every bridge built on a function of it,
// and every event in progress); it frees its slots and drops a reference
// on each function's context. A context is freed, and its object's `hp`
// cleared, when its count (changed only under acpi_hp_context_lock)
// reaches 0. A user-visible slot is freed by the hotplug core's release.
#pragma once

#include <acpi/acpi_bus.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/pci-acpi.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/types.h>

struct acpiphp_slot;

// Each hot-plug driver has a `struct slot` of its own: this one lives in
// the driver's namespace so that the drivers' records stay apart.
namespace acpiphp {

// The user-visible slot registered with the hotplug core.
struct slot {
	struct hotplug_slot *hotplug_slot;
	struct acpiphp_slot *acpi_slot;
	struct hotplug_slot_info info;
	unsigned int sun;
};

} // namespace acpiphp

// One per PCI bus with an ACPI companion.
struct acpiphp_bridge {
	struct list_head list;	// in bridge_list, under bridge_mutex
	struct list_head slots; // of struct acpiphp_slot
	struct kref ref;
	// The context of the bridge's own function in its parent bridge;
	// null for a root bus.
	struct acpiphp_context *context;
	int nr_slots; // exposed to users so far; also the fallback slot number
	struct pci_bus *pci_bus; // a reference on its device is held
	struct pci_dev *pci_dev; // referenced; null for a root bus
	bool is_going_away;	 // under acpi_hp_context_lock
};

// Slot flags.
inline constexpr u32 ACPIPHP_SLOT_ENABLED = 0x1;
inline constexpr u32 ACPIPHP_SLOT_GOING_AWAY = 0x2;

// One per device number with at least one function in the namespace.
struct acpiphp_slot {
	struct list_head node; // in the bridge's slots
	struct pci_bus *bus;
	struct list_head funcs; // of struct acpiphp_func
	acpiphp::slot *slot;	// the user-visible slot, or null
	u8 device;
	u32 flags; // ACPIPHP_SLOT_*, under the PCI rescan-and-remove lock
};

// Function flags.
inline constexpr u32 ACPIPHP_FUNC_HAS_STA = 0x1;
inline constexpr u32 ACPIPHP_FUNC_HAS_EJ0 = 0x2;

// One per ACPI device object with "_ADR" below a bridge.
struct acpiphp_func {
	struct acpiphp_bridge *parent;
	struct acpiphp_slot *slot;
	struct list_head sibling; // in the slot's funcs
	u8 function;
	u32 flags; // ACPIPHP_FUNC_*
};

// What an object's `hp` belongs to: every context of this driver starts
// with its kind, then the ACPI core's context, at the same offsets.
enum class acpiphp_context_kind : u32 { function, root };

// The hot-plug context of a function, its object's `hp`.
struct acpiphp_context {
	acpiphp_context_kind kind;
	struct acpi_hotplug_context hp;
	struct acpiphp_func func;
	struct acpiphp_bridge *bridge; // built for the bus behind this function
	unsigned int refcount;	       // under acpi_hp_context_lock
};

// The `hp` of a host bridge's object: only `self`, no callbacks.
struct acpiphp_root_context {
	acpiphp_context_kind kind;
	struct acpi_hotplug_context hp;
	struct acpiphp_bridge *root_bridge;
};

static_assert(__builtin_offsetof(acpiphp_context, hp) == __builtin_offsetof(acpiphp_root_context, hp));

// An outside provider of attention indicators (at most one).
struct acpiphp_attention_info {
	int (*set_attn)(struct hotplug_slot *slot, u8 status);
	int (*get_attn)(struct hotplug_slot *slot, u8 *status);
	struct module *owner;
};

// "acpiphp.disable": no bridges are built, no slots appear.
extern bool acpiphp_disabled;

// The slot registration (acpiphp_core.cpp).
int acpiphp_register_hotplug_slot(struct acpiphp_slot *slot, unsigned int sun);
void acpiphp_unregister_hotplug_slot(struct acpiphp_slot *slot);

// The glue's answers to user requests (acpiphp_glue.cpp).
int acpiphp_enable_slot(struct acpiphp_slot *slot);
int acpiphp_disable_slot(struct acpiphp_slot *slot);
u8 acpiphp_get_power_status(struct acpiphp_slot *slot);
u8 acpiphp_get_latch_status(struct acpiphp_slot *slot);
u8 acpiphp_get_adapter_status(struct acpiphp_slot *slot);

extern "C" {
// The hot-plug context's callbacks (the other entry points are in
// <varno/pci-acpi.h>) and the attention provider's registration.
int acpiphp_hotplug_notify(struct acpi_device *adev, u32 type);
void acpiphp_post_dock_fixup(struct acpi_device *adev);
int acpiphp_register_attention(struct acpiphp_attention_info *info);
int acpiphp_unregister_attention(struct acpiphp_attention_info *info);
}

// For the in-kernel tests: the bridge of a bus, with a reference the
// caller drops with acpiphp_put_bridge; null when the bus has none.
struct acpiphp_bridge *acpiphp_find_bridge(struct pci_bus *bus);
void acpiphp_put_bridge(struct acpiphp_bridge *bridge);
