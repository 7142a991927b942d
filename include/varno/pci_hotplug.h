// The hotplug core's records: the slot a hotplug controller driver
// describes, its operation table and cached status, and the platform's
// hotplug parameters that are programmed into every newly added card.
//
// A controller driver owns its `hotplug_slot` (allocates it, and frees it
// from `release`, which the core calls at deregistration); the core links
// it to a PCI slot object and publishes the slot's control files there.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct module;
struct pci_bus;
struct pci_dev;
struct pci_slot;
struct hotplug_slot;

// Every operation returns 0 or a negative error number; any of
// `enable_slot` .. `reset_slot` may be missing.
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
	// With `probe` nonzero, only say whether a reset is possible.
	int (*reset_slot)(struct hotplug_slot *slot, int probe);
};

// The values the slot files show when the driver has no "get" operation.
struct hotplug_slot_info {
	u8 power_status;
	u8 attention_status;
	u8 latch_status;
	u8 adapter_status;
};

struct hotplug_slot {
	struct hotplug_slot_ops *ops;	       // required
	struct hotplug_slot_info *info;	       // required
	void (*release)(struct hotplug_slot *slot); // required: frees the slot
	void *private_;			       // the driver's own slot record
	struct list_head slot_list;	       // in pci_hotplug_slot_list (pci_hp_mutex)
	struct pci_slot *pci_slot;	       // created at registration
};

// Conventional PCI settings.
struct hpp_type0 {
	u32 revision;
	u8 cache_line_size; // in 32-bit words
	u8 latency_timer;
	u8 enable_serr;
	u8 enable_perr;
};

// PCI-X settings (read, never programmed).
struct hpp_type1 {
	u32 revision;
	u8 max_mem_read;
	u8 avg_max_split;
	u16 tot_max_split;
};

// PCI Express settings: AND/OR pairs applied as (old & and) | or.
struct hpp_type2 {
	u32 revision;
	u32 unc_err_mask_and;
	u32 unc_err_mask_or;
	u32 unc_err_sever_and;
	u32 unc_err_sever_or;
	u32 cor_err_mask_and;
	u32 cor_err_mask_or;
	u32 adv_err_cap_and;
	u32 adv_err_cap_or;
	u16 pci_exp_devctl_and;
	u16 pci_exp_devctl_or;
	u16 pci_exp_lnkctl_and;
	u16 pci_exp_lnkctl_or;
	u32 sec_unc_err_sever_and; // read but not programmed
	u32 sec_unc_err_sever_or;
	u32 sec_unc_err_mask_and;
	u32 sec_unc_err_mask_or;
};

// Each of t0, t1, t2 is null or points at the record beside it.
struct hotplug_params {
	struct hpp_type0 *t0;
	struct hpp_type1 *t1;
	struct hpp_type2 *t2;
	struct hpp_type0 type0_data;
	struct hpp_type1 type1_data;
	struct hpp_type2 type2_data;
};

extern "C" {

// The hotplug core.
int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *bus, int devnr,
		      const char *name, struct module *owner, const char *mod_name);
int pci_hp_deregister(struct hotplug_slot *slot);
int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info);
// The name of a registered slot: the name of its PCI slot object.
const char *hotplug_slot_name(const struct hotplug_slot *slot);
int pci_hp_add_bridge(struct pci_dev *dev);
void pci_configure_slot(struct pci_dev *dev);

// The platform's hotplug parameters and firmware control (ACPI hotplug).
int pci_get_hp_params(struct pci_dev *dev, struct hotplug_params *hpp);
int acpi_get_hp_hw_control_from_firmware(struct pci_dev *dev, u32 flags);
int acpi_pci_check_ejectable(struct pci_bus *pbus, void *handle); // handle: acpi_handle
int acpi_pci_detect_ejectable(void *handle);

// The CompactPCI hotplug core, started and stopped by the hotplug core.
int cpci_hotplug_init(int debug);
void cpci_hotplug_exit(void);

} // extern "C"

