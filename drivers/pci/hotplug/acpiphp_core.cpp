// ACPI PCI hot-plug, the user side: the slots shown to users through the
// hotplug core, their operations (which hand over to the glue), the
// driver's start-up message and the outside provider of attention
// indicators.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpiphp."
#define pr_fmt(fmt) "acpiphp: " fmt

#include "acpiphp.h"

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

bool acpiphp_disabled;
module_param_named(disable, acpiphp_disabled, bool, 0444);

namespace {

// The slot name: the slot number in decimal.
constexpr size_t SLOT_NAME_SIZE = 21;

// Guards attention_info; held across a provider's call so that it is not
// unregistered while running.
constinit DEFINE_MUTEX(attention_lock);
constinit struct acpiphp_attention_info *attention_info;

acpiphp::slot *to_slot(struct hotplug_slot *hotplug_slot) { return static_cast<acpiphp::slot *>(hotplug_slot->private_); }

void log_op(const char *op, struct hotplug_slot *hotplug_slot)
{
	pr_debug("%s - physical_slot = %s\n", op, hotplug_slot_name(hotplug_slot));
}

int enable_slot(struct hotplug_slot *hotplug_slot)
{
	log_op("enable_slot", hotplug_slot);
	return acpiphp_enable_slot(to_slot(hotplug_slot)->acpi_slot);
}

int disable_slot(struct hotplug_slot *hotplug_slot)
{
	log_op("disable_slot", hotplug_slot);
	return acpiphp_disable_slot(to_slot(hotplug_slot)->acpi_slot);
}

// Calls the provider holding a reference on its module; without one (or
// with its module going away) the provider is forgotten and `missing`
// returned.
template <typename Call>
int with_attention_provider(int missing, Call call)
{
	MutexGuard guard(attention_lock);
	if (!attention_info || !try_module_get(attention_info->owner)) {
		attention_info = nullptr;
		return missing;
	}
	const int retval = call(attention_info);
	module_put(attention_info->owner);
	return retval;
}

int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
	log_op("set_attention_status", hotplug_slot);
	return with_attention_provider(-ENODEV, [&](struct acpiphp_attention_info *info) {
		return info->set_attn(hotplug_slot, status);
	});
}

int get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	log_op("get_power_status", hotplug_slot);
	*value = acpiphp_get_power_status(to_slot(hotplug_slot)->acpi_slot);
	return 0;
}

int get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	log_op("get_attention_status", hotplug_slot);
	return with_attention_provider(-EINVAL, [&](struct acpiphp_attention_info *info) {
		return info->get_attn(hotplug_slot, value);
	});
}

int get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	log_op("get_latch_status", hotplug_slot);
	*value = acpiphp_get_latch_status(to_slot(hotplug_slot)->acpi_slot);
	return 0;
}

int get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	log_op("get_adapter_status", hotplug_slot);
	*value = acpiphp_get_adapter_status(to_slot(hotplug_slot)->acpi_slot);
	return 0;
}

// No hardware test, no reset.
constinit struct hotplug_slot_ops acpi_hotplug_slot_ops = {
	nullptr,	    nullptr,	      enable_slot,	    disable_slot,	set_attention_status,
	nullptr,	    get_power_status, get_attention_status, get_latch_status, get_adapter_status,
	nullptr,
};

// Called by the hotplug core when the slot is deregistered.
void release_slot(struct hotplug_slot *hotplug_slot)
{
	acpiphp::slot *slot = to_slot(hotplug_slot);
	kfree(slot->hotplug_slot);
	kfree(slot);
}

} // namespace

int acpiphp_register_hotplug_slot(struct acpiphp_slot *acpiphp_slot, unsigned int sun)
{
	auto *slot = static_cast<acpiphp::slot *>(kzalloc(sizeof(acpiphp::slot), GFP_KERNEL));
	if (!slot)
		return -ENOMEM;
	slot->hotplug_slot = static_cast<struct hotplug_slot *>(kzalloc(sizeof(struct hotplug_slot), GFP_KERNEL));
	if (!slot->hotplug_slot) {
		kfree(slot);
		return -ENOMEM;
	}
	struct hotplug_slot *hotplug_slot = slot->hotplug_slot;
	hotplug_slot->info = &slot->info;
	hotplug_slot->private_ = slot;
	hotplug_slot->release = release_slot;
	hotplug_slot->ops = &acpi_hotplug_slot_ops;
	slot->acpi_slot = acpiphp_slot;
	slot->sun = sun;
	slot->info.power_status = acpiphp_get_power_status(acpiphp_slot);
	slot->info.attention_status = 0;
	slot->info.latch_status = acpiphp_get_latch_status(acpiphp_slot);
	slot->info.adapter_status = acpiphp_get_adapter_status(acpiphp_slot);

	char name[SLOT_NAME_SIZE];
	snprintf(name, sizeof(name), "%u", sun);
	const int retval = __pci_hp_register(hotplug_slot, acpiphp_slot->bus, acpiphp_slot->device, name, THIS_MODULE,
					     "acpiphp");
	if (retval) {
		// Another driver's slot already: the caller says so.
		if (retval != -EBUSY)
			pr_err("pci_hp_register failed with error %d\n", retval);
		kfree(hotplug_slot);
		kfree(slot);
		return retval;
	}
	acpiphp_slot->slot = slot;
	pr_info("Slot [%s] registered\n", hotplug_slot_name(hotplug_slot));
	return 0;
}

void acpiphp_unregister_hotplug_slot(struct acpiphp_slot *acpiphp_slot)
{
	acpiphp::slot *slot = acpiphp_slot->slot;
	pr_info("Slot [%s] unregistered\n", hotplug_slot_name(slot->hotplug_slot));
	// The core's release frees slot.
	acpiphp_slot->slot = nullptr;
	if (const int retval = pci_hp_deregister(slot->hotplug_slot))
		pr_err("pci_hp_deregister failed with error %d\n", retval);
}

extern "C" {

int acpiphp_register_attention(struct acpiphp_attention_info *info)
{
	if (!info || !info->owner || !info->set_attn || !info->get_attn)
		return -EINVAL;
	MutexGuard guard(attention_lock);
	if (attention_info)
		return -EINVAL;
	attention_info = info;
	return 0;
}
EXPORT_SYMBOL_GPL(acpiphp_register_attention);

int acpiphp_unregister_attention(struct acpiphp_attention_info *info)
{
	MutexGuard guard(attention_lock);
	if (!info || attention_info != info)
		return -EINVAL;
	attention_info = nullptr;
	return 0;
}
EXPORT_SYMBOL_GPL(acpiphp_unregister_attention);

void acpiphp_init(void)
{
	pr_info("ACPI Hot Plug PCI Controller Driver version: 0.5%s\n",
		acpiphp_disabled ? ", disabled by user; please report a bug" : "");
}

} // extern "C"
