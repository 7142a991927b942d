// The record a hotplug controller describes a slot by, and its operation
// table. The hotplug core that registers them is not in the tree yet: the
// slot layer reads only `ops` (for the slot's "module" link) and records
// which hotplug slot claimed a physical slot.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct module;
struct pci_slot;
struct hotplug_slot;
struct hotplug_slot_info;

struct hotplug_slot_ops {
	struct module *owner; // filled in by the core at registration
	const char *mod_name; // the owner's name, likewise
	int (*enable_slot)(struct hotplug_slot *slot);
	int (*disable_slot)(struct hotplug_slot *slot);
	int (*set_attention_status)(struct hotplug_slot *slot, u8 value);
	int (*hardware_test)(struct hotplug_slot *slot, u32 value);
	int (*get_power_status)(struct hotplug_slot *slot, u8 *value);
	int (*get_attention_status)(struct hotplug_slot *slot, u8 *value);
	int (*get_latch_status)(struct hotplug_slot *slot, u8 *value);
	int (*get_adapter_status)(struct hotplug_slot *slot, u8 *value);
	int (*reset_slot)(struct hotplug_slot *slot, int probe);
};

struct hotplug_slot {
	struct hotplug_slot_ops *ops;
	struct hotplug_slot_info *info;
	void (*release)(struct hotplug_slot *slot);
	void *private_;
	struct list_head slot_list;
	struct pci_slot *pci_slot;
};
