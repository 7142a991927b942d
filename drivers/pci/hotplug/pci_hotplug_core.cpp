// The hotplug core: controller drivers register each slot they control;
// the core attaches it to a PCI slot object, publishes the slot's control
// files ("power", "attention", "latch", "adapter", "test") in that
// object's directory and turns writes to them into the driver's
// operations. Beside it, the two routines every controller driver runs
// on a new card: a bus number range for a hot-added bridge, and the
// platform's hotplug parameters programmed into each function.
//
// pci_hp_mutex guards pci_hotplug_slot_list and serialises registration
// and deregistration. The file operations take no lock of the core: they
// hold a reference on the driver's module and rely on its own locking.
#define MODULE_PARAM_PREFIX "pci_hotplug."

#include <varno/aer.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "pci_hotplug_rules.h"

using pci_hotplug_rules::SlotFile;

namespace {

constexpr char MY_NAME[] = "pci_hotplug";
constexpr size_t kPageSize = 4096;

constinit bool debug = false;

#define hp_dbg(fmt, ...)                                                           \
	do {                                                                       \
		if (debug)                                                         \
			printk(KERN_DEBUG "%s: %s: " fmt, MY_NAME, __func__, ##__VA_ARGS__); \
	} while (0)

// Conventional settings used when the platform gives none.
constexpr struct hpp_type0 pci_default_type0 = {1, 8, 0x40, 0, 0};

constinit LIST_HEAD(pci_hotplug_slot_list); // pci_hp_mutex
constinit DEFINE_MUTEX(pci_hp_mutex);

// A reference on the module behind a slot's operations for one file
// operation; `held()` is false while the module is going away.
class ModuleRef {
public:
	explicit ModuleRef(const struct hotplug_slot *slot)
		: owner_(slot->ops->owner), held_(try_module_get(owner_)) {}
	~ModuleRef()
	{
		if (held_)
			module_put(owner_);
	}
	ModuleRef(const ModuleRef &) = delete;
	ModuleRef &operator=(const ModuleRef &) = delete;
	bool held() const { return held_; }

private:
	struct module *owner_;
	bool held_;
};

// A status byte: the driver's "get" operation, else the cached byte.
template <int (*hotplug_slot_ops::*Get)(struct hotplug_slot *, u8 *), u8 hotplug_slot_info::*Cached>
int get_status(struct hotplug_slot *slot, u8 *value)
{
	ModuleRef ref(slot);
	if (!ref.held())
		return -ENODEV;
	if (slot->ops->*Get)
		return (slot->ops->*Get)(slot, value);
	*value = slot->info->*Cached;
	return 0;
}

template <int (*hotplug_slot_ops::*Get)(struct hotplug_slot *, u8 *), u8 hotplug_slot_info::*Cached>
ssize_t status_read_file(struct pci_slot *pci_slot, char *buf)
{
	u8 value = 0;
	if (const int retval = get_status<Get, Cached>(pci_slot->hotplug, &value))
		return retval;
	return snprintf(buf, kPageSize, "%d\n", value);
}

ssize_t power_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	const unsigned long lpower = simple_strtoul(buf, nullptr, 10);
	hp_dbg("power = %d\n", static_cast<u8>(lpower));
	ModuleRef ref(slot);
	if (!ref.held())
		return -ENODEV;
	int retval = 0;
	switch (pci_hotplug_rules::power_request(lpower)) {
	case pci_hotplug_rules::PowerRequest::disable:
		if (slot->ops->disable_slot)
			retval = slot->ops->disable_slot(slot);
		break;
	case pci_hotplug_rules::PowerRequest::enable:
		if (slot->ops->enable_slot)
			retval = slot->ops->enable_slot(slot);
		break;
	case pci_hotplug_rules::PowerRequest::invalid:
		printk(KERN_ERR "%s: Illegal value specified for power\n", MY_NAME);
		retval = -EINVAL;
		break;
	}
	return retval ? retval : static_cast<ssize_t>(count);
}

ssize_t attention_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	const u8 attention = static_cast<u8>(simple_strtoul(buf, nullptr, 10));
	hp_dbg(" - attention = %d\n", attention);
	ModuleRef ref(slot);
	if (!ref.held())
		return -ENODEV;
	const int retval = slot->ops->set_attention_status ? slot->ops->set_attention_status(slot, attention) : 0;
	return retval ? retval : static_cast<ssize_t>(count);
}

ssize_t test_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
	struct hotplug_slot *slot = pci_slot->hotplug;
	const u32 test = static_cast<u32>(simple_strtoul(buf, nullptr, 10));
	hp_dbg("test = %d\n", test);
	ModuleRef ref(slot);
	if (!ref.held())
		return -ENODEV;
	const int retval = slot->ops->hardware_test ? slot->ops->hardware_test(slot, test) : 0;
	return retval ? retval : static_cast<ssize_t>(count);
}

constexpr u16 MODE_RW = S_IFREG | S_IRUGO | S_IWUSR;
constexpr u16 MODE_RO = S_IFREG | S_IRUGO;

constinit struct pci_slot_attribute hotplug_slot_attr_power = {
	{"power", MODE_RW},
	status_read_file<&hotplug_slot_ops::get_power_status, &hotplug_slot_info::power_status>, power_write_file};
constinit struct pci_slot_attribute hotplug_slot_attr_attention = {
	{"attention", MODE_RW},
	status_read_file<&hotplug_slot_ops::get_attention_status, &hotplug_slot_info::attention_status>,
	attention_write_file};
constinit struct pci_slot_attribute hotplug_slot_attr_latch = {
	{"latch", MODE_RO}, status_read_file<&hotplug_slot_ops::get_latch_status, &hotplug_slot_info::latch_status>,
	nullptr};
constinit struct pci_slot_attribute hotplug_slot_attr_presence = {
	{"adapter", MODE_RO},
	status_read_file<&hotplug_slot_ops::get_adapter_status, &hotplug_slot_info::adapter_status>, nullptr};
constinit struct pci_slot_attribute hotplug_slot_attr_test = {{"test", MODE_RW}, nullptr, test_write_file};

const struct attribute *slot_file(SlotFile file)
{
	switch (file) {
	case SlotFile::power:
		return &hotplug_slot_attr_power.attr;
	case SlotFile::attention:
		return &hotplug_slot_attr_attention.attr;
	case SlotFile::latch:
		return &hotplug_slot_attr_latch.attr;
	case SlotFile::adapter:
		return &hotplug_slot_attr_presence.attr;
	case SlotFile::test:
		return &hotplug_slot_attr_test.attr;
	}
	return nullptr;
}

// Removes the files of the first `count` kinds that the slot's operations
// earned.
void fs_remove_slot_files(struct hotplug_slot *slot, size_t count)
{
	struct kobject *kobj = &slot->pci_slot->kobj;
	for (size_t i = 0; i < count; i++)
		if (pci_hotplug_rules::slot_file_wanted(*slot->ops, pci_hotplug_rules::SLOT_FILES[i]))
			sysfs_remove_file_ns(kobj, slot_file(pci_hotplug_rules::SLOT_FILES[i]), nullptr);
}

// The slot files its operations earn, in table order; on a failure those
// made so far are removed again.
int fs_add_slot(struct hotplug_slot *slot)
{
	struct kobject *kobj = &slot->pci_slot->kobj;
	constexpr size_t kinds = sizeof(pci_hotplug_rules::SLOT_FILES) / sizeof(pci_hotplug_rules::SLOT_FILES[0]);
	for (size_t i = 0; i < kinds; i++) {
		const SlotFile file = pci_hotplug_rules::SLOT_FILES[i];
		if (!pci_hotplug_rules::slot_file_wanted(*slot->ops, file))
			continue;
		if (const int retval = sysfs_create_file_ns(kobj, slot_file(file), nullptr)) {
			fs_remove_slot_files(slot, i);
			return retval;
		}
	}
	return 0;
}

void fs_remove_slot(struct hotplug_slot *slot)
{
	fs_remove_slot_files(slot, sizeof(pci_hotplug_rules::SLOT_FILES) / sizeof(pci_hotplug_rules::SLOT_FILES[0]));
	pci_hp_remove_module_link(slot->pci_slot);
}

struct hotplug_slot *get_slot_from_name_locked(const char *name)
{
	lockdep_assert_held(&pci_hp_mutex);
	struct hotplug_slot *slot;
	list_for_each_entry(slot, &pci_hotplug_slot_list, slot_list)
		if (strcmp(hotplug_slot_name(slot), name) == 0)
			return slot;
	return nullptr;
}

// The platform's PCI Express settings.
void program_hpp_type2(struct pci_dev *dev, const struct hpp_type2 *hpp)
{
	if (!hpp)
		return;
	if (!pci_hotplug_rules::type2_supported(hpp->revision)) {
		dev_warn(&dev->dev, "PCIe settings rev %d not supported\n", hpp->revision);
		return;
	}
	u16 reg16 = 0;
	if (!pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &reg16))
		pcie_capability_write_word(dev, PCI_EXP_DEVCTL,
					   pci_hotplug_rules::and_or(reg16, hpp->pci_exp_devctl_and, hpp->pci_exp_devctl_or));
	if (dev->subordinate && !pcie_capability_read_word(dev, PCI_EXP_LNKCTL, &reg16))
		pcie_capability_write_word(dev, PCI_EXP_LNKCTL,
					   pci_hotplug_rules::and_or(reg16, hpp->pci_exp_lnkctl_and, hpp->pci_exp_lnkctl_or));

	const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (!pos)
		return;
	const struct {
		int offset;
		u32 and_mask, or_mask;
	} aer_registers[] = {
		{PCI_ERR_UNCOR_MASK, hpp->unc_err_mask_and, hpp->unc_err_mask_or},
		{PCI_ERR_UNCOR_SEVER, hpp->unc_err_sever_and, hpp->unc_err_sever_or},
		{PCI_ERR_COR_MASK, hpp->cor_err_mask_and, hpp->cor_err_mask_or},
		{PCI_ERR_CAP, hpp->adv_err_cap_and, hpp->adv_err_cap_or},
	};
	for (const auto &r : aer_registers) {
		u32 reg32 = 0;
		pci_read_config_dword(dev, pos + r.offset, &reg32);
		pci_write_config_dword(dev, pos + r.offset, pci_hotplug_rules::and_or(reg32, r.and_mask, r.or_mask));
	}
}

void program_hpp_type1(struct pci_dev *dev, const struct hpp_type1 *hpp)
{
	if (hpp)
		dev_warn(&dev->dev, "PCI-X settings not supported\n");
}

void program_hpp_type0(struct pci_dev *dev, const struct hpp_type0 *hpp)
{
	using pci_hotplug_rules::Type0Choice;
	switch (pci_hotplug_rules::type0_choice(hpp, hpp ? hpp->revision : 0, pci_is_pcie(dev))) {
	case Type0Choice::none:
		return;
	case Type0Choice::defaults:
		dev_info(&dev->dev, "using default PCI settings\n");
		hpp = &pci_default_type0;
		break;
	case Type0Choice::defaults_for_rev:
		dev_warn(&dev->dev, "PCI settings rev %d not supported; using defaults\n", hpp->revision);
		hpp = &pci_default_type0;
		break;
	case Type0Choice::record:
		break;
	}
	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, hpp->cache_line_size);
	pci_write_config_byte(dev, PCI_LATENCY_TIMER, hpp->latency_timer);
	u16 command = 0;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	pci_write_config_word(dev, PCI_COMMAND, pci_hotplug_rules::type0_command(command, hpp->enable_serr, hpp->enable_perr));
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		pci_write_config_byte(dev, PCI_SEC_LATENCY_TIMER, hpp->latency_timer);
		u16 control = 0;
		pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &control);
		pci_write_config_word(dev, PCI_BRIDGE_CONTROL, pci_hotplug_rules::type0_bridge_control(control, hpp->enable_serr, hpp->enable_perr));
	}
}

} // namespace

module_param(debug, bool, 0644);

extern "C" {

int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *bus, int devnr, const char *name,
		      struct module *owner, const char *mod_name)
{
	if (!slot)
		return -ENODEV;
	if (!slot->info || !slot->ops)
		return -EINVAL;
	if (!slot->release) {
		hp_dbg("Why are you trying to register a hotplug slot without a proper release function?\n");
		return -EINVAL;
	}
	slot->ops->owner = owner;
	slot->ops->mod_name = mod_name;

	MutexGuard guard(pci_hp_mutex);
	// The slot object is found or made here, so that a slot another
	// driver made for naming is taken over rather than duplicated.
	struct pci_slot *pci_slot = pci_create_slot(bus, devnr, name, slot);
	if (IS_ERR(pci_slot))
		return static_cast<int>(PTR_ERR(pci_slot));
	slot->pci_slot = pci_slot;
	pci_slot->hotplug = slot;
	list_add(&slot->slot_list, &pci_hotplug_slot_list);
	pci_hp_create_module_link(pci_slot);

	if (const int result = fs_add_slot(slot)) {
		pci_hp_remove_module_link(pci_slot);
		list_del(&slot->slot_list);
		pci_slot->hotplug = nullptr;
		slot->pci_slot = nullptr;
		pci_destroy_slot(pci_slot);
		return result;
	}
	kobject_uevent(&pci_slot->kobj, KOBJ_ADD);
	hp_dbg("Added slot %s to the list\n", name);
	return 0;
}
EXPORT_SYMBOL_GPL(__pci_hp_register);

int pci_hp_deregister(struct hotplug_slot *slot)
{
	// A slot never registered has no PCI slot object, hence no name.
	if (!slot || !slot->pci_slot)
		return -ENODEV;
	MutexGuard guard(pci_hp_mutex);
	if (get_slot_from_name_locked(hotplug_slot_name(slot)) != slot)
		return -ENODEV;
	list_del(&slot->slot_list);
	struct pci_slot *pci_slot = slot->pci_slot; // the slot is gone after release
	fs_remove_slot(slot);
	hp_dbg("Removed slot %s from the list\n", hotplug_slot_name(slot));
	slot->release(slot);
	pci_slot->hotplug = nullptr;
	pci_destroy_slot(pci_slot);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_hp_deregister);

int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info)
{
	if (!slot || !info)
		return -ENODEV;
	memcpy(slot->info, info, sizeof(struct hotplug_slot_info));
	return 0;
}
EXPORT_SYMBOL_GPL(pci_hp_change_slot_info);

const char *hotplug_slot_name(const struct hotplug_slot *slot) { return pci_slot_name(slot->pci_slot); }
EXPORT_SYMBOL_GPL(hotplug_slot_name);

int pci_hp_add_bridge(struct pci_dev *dev)
{
	struct pci_bus *parent = dev->bus;
	const int domain = pci_domain_nr(parent);
	const int busnr = pci_hotplug_rules::first_free_bus(
		static_cast<int>(parent->busn_res.start), static_cast<int>(parent->busn_res.end),
		[domain](int nr) { return pci_find_bus(domain, nr) != nullptr; });
	if (busnr < 0) {
		dev_err(&dev->dev, "No bus number available for hot-added bridge %s\n", dev_name(&dev->dev));
		return -1;
	}
	int max = busnr - 1;
	for (int pass = 0; pass < 2; pass++)
		max = pci_scan_bridge(parent, dev, max, pass);
	return dev->subordinate ? 0 : -1;
}
EXPORT_SYMBOL_GPL(pci_hp_add_bridge);

void pci_configure_slot(struct pci_dev *dev)
{
	if (!pci_hotplug_rules::configurable(dev->hdr_type, dev->class_))
		return;
	pcie_bus_configure_settings(dev->bus);

	struct hotplug_params hpp = {};
	if (pci_get_hp_params(dev, &hpp)) {
		dev_warn(&dev->dev, "no hotplug settings from platform\n");
		hpp = {};
	}
	program_hpp_type2(dev, hpp.t2);
	program_hpp_type1(dev, hpp.t1);
	program_hpp_type0(dev, hpp.t0);

	if (dev->subordinate) {
		struct pci_dev *cdev;
		list_for_each_entry(cdev, &dev->subordinate->devices, bus_list)
			pci_configure_slot(cdev);
	}
}
EXPORT_SYMBOL_GPL(pci_configure_slot);

} // extern "C"

static int __init pci_hotplug_init(void)
{
	if (const int result = cpci_hotplug_init(debug)) {
		printk(KERN_ERR "%s: cpci_hotplug_init with error %d\n", MY_NAME, result);
		return result;
	}
	printk(KERN_INFO "%s: PCI Hot Plug PCI Core version: 0.5\n", MY_NAME);
	return 0;
}
device_initcall(pci_hotplug_init);

[[maybe_unused]] static void __exit pci_hotplug_exit(void) { cpci_hotplug_exit(); }
module_exit(pci_hotplug_exit);
