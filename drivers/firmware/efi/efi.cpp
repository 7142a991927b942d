// EFI: the global state, the configuration-table scan, /sys/firmware/efi
// with the system-table files and the variable operations' registration,
// the "efivars" platform device, and the lookup of physical addresses in
// the mapped runtime regions.
#define pr_fmt(fmt) "efi: " fmt

#include <asm/early_ioremap.h>
#include <varno/efi.h>
#include <varno/efi_runtime.h>
#include <varno/efivars.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

extern "C" {
// /sys/firmware/efi, null until set up.
struct kobject *efi_kobj;
}

namespace {

using namespace efi_runtime_rules;

constinit struct efivars generic_efivars;
constinit struct efivar_operations generic_ops;
constinit struct kobject *efivars_kobj;

// Stores the entry's address in the common row that wants guid; false
// when none does.
bool match_common_table(const efi_guid_t &guid, u64 table)
{
	const config_table_row *row =
		match_config_table(guid, common_tables, sizeof(common_tables) / sizeof(common_tables[0]));
	if (!row)
		return false;
	efi.*(row->ptr) = table;
	pr_cont(" %s=0x%lx ", row->name, static_cast<unsigned long>(table));
	return true;
}

// The same in the architecture's list (null-GUID terminated).
bool match_arch_table(const efi_guid_t &guid, u64 table, const struct efi_config_table_type_t *list)
{
	for (; list && !efi_guidcmp_equal(list->guid, NULL_GUID); list++) {
		if (!efi_guidcmp_equal(guid, list->guid))
			continue;
		*list->ptr = table;
		pr_cont(" %s=0x%lx ", list->name, static_cast<unsigned long>(table));
		return true;
	}
	return false;
}

ssize_t systab_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	if (!kobj || !buf)
		return -EINVAL;
	return systab_text(efi, buf, PAGE_SIZE);
}

ssize_t fw_vendor_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "0x%lx\n", efi.fw_vendor);
}

ssize_t runtime_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "0x%lx\n", efi.runtime);
}

ssize_t config_table_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "0x%lx\n", efi.config_table);
}

ssize_t fw_platform_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", efi_enabled(EFI_64BIT) ? 64 : 32);
}

constinit struct kobj_attribute efi_attr_systab = {{"systab", 0400}, systab_show, nullptr};
constinit struct kobj_attribute efi_attr_fw_vendor = {{"fw_vendor", 0444}, fw_vendor_show, nullptr};
constinit struct kobj_attribute efi_attr_runtime = {{"runtime", 0444}, runtime_show, nullptr};
constinit struct kobj_attribute efi_attr_config_table = {{"config_table", 0444}, config_table_show, nullptr};
constinit struct kobj_attribute efi_attr_fw_platform_size = {{"fw_platform_size", 0444}, fw_platform_size_show,
							      nullptr};

constinit struct attribute *efi_subsys_attrs[] = {
	&efi_attr_systab.attr,       &efi_attr_fw_vendor.attr,        &efi_attr_runtime.attr,
	&efi_attr_config_table.attr, &efi_attr_fw_platform_size.attr, nullptr,
};

// The address files are hidden while their value is absent.
u16 efi_attr_is_visible(struct kobject *, struct attribute *attr, int)
{
	if (attr == &efi_attr_fw_vendor.attr && efi.fw_vendor == EFI_INVALID_TABLE_ADDR)
		return 0;
	if (attr == &efi_attr_runtime.attr && efi.runtime == EFI_INVALID_TABLE_ADDR)
		return 0;
	if (attr == &efi_attr_config_table.attr && efi.config_table == EFI_INVALID_TABLE_ADDR)
		return 0;
	return attr->mode;
}

constinit struct attribute_group efi_subsys_attr_group = {
	.name = nullptr,
	.is_visible = efi_attr_is_visible,
	.attrs = efi_subsys_attrs,
};

void generic_ops_register()
{
	generic_ops.get_variable = efi.get_variable;
	generic_ops.get_next_variable = efi.get_next_variable;
	generic_ops.set_variable = efi.set_variable;
	generic_ops.query_variable_store = efi_query_variable_store;
	(void)efivars_register(&generic_efivars, &generic_ops, efi_kobj);
}

void generic_ops_unregister()
{
	(void)efivars_unregister(&generic_efivars);
}

int __init efisubsys_init()
{
	if (!efi_enabled(EFI_BOOT))
		return 0;
	efi_kobj = kobject_create_and_add("efi", firmware_kobj);
	if (!efi_kobj) {
		pr_err("efi: Firmware registration failed.\n");
		return -ENOMEM;
	}
	generic_ops_register();

	int error = sysfs_create_group(efi_kobj, &efi_subsys_attr_group);
	if (error) {
		pr_err("efi: Sysfs attribute export failed with error %d.\n", error);
		generic_ops_unregister();
		kobject_put(efi_kobj);
		efi_kobj = nullptr;
		return error;
	}
	error = efi_runtime_map_init(efi_kobj);
	if (error) {
		sysfs_remove_group(efi_kobj, &efi_subsys_attr_group);
		generic_ops_unregister();
		kobject_put(efi_kobj);
		efi_kobj = nullptr;
		return error;
	}
	efivars_kobj = kobject_create_and_add("efivars", efi_kobj);
	if (!efivars_kobj) {
		pr_err("efivars: Subsystem registration failed.\n");
		efi_runtime_map_remove();
		sysfs_remove_group(efi_kobj, &efi_subsys_attr_group);
		generic_ops_unregister();
		kobject_put(efi_kobj);
		efi_kobj = nullptr;
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(efisubsys_init);

int __init efi_load_efivars()
{
	if (!efi_enabled(EFI_RUNTIME_SERVICES))
		return 0;
	struct platform_device *pdev = platform_device_register_simple("efivars", 0, nullptr, 0);
	return IS_ERR(pdev) ? static_cast<int>(PTR_ERR(pdev)) : 0;
}
device_initcall(efi_load_efivars);

} // namespace

extern "C" {

void efi_config_parse_tables(const void *tables, unsigned long count, bool firmware_64bit,
			     const struct efi_config_table_type_t *arch_tables)
{
	const u8 *p = static_cast<const u8 *>(tables);
	for (unsigned long i = 0; i < count; i++) {
		efi_guid_t guid;
		u64 table;
		config_entry(p, i, firmware_64bit, &guid, &table);
		if (!match_common_table(guid, table))
			match_arch_table(guid, table, arch_tables);
	}
}

int __init efi_config_init(const struct efi_config_table_type_t *arch_tables)
{
	bool is64 = efi_enabled(EFI_64BIT);
	unsigned long count = efi.systab->nr_tables;
	unsigned long size = 0;
	void *tables = nullptr;
	if (config_table_bytes(count, is64, &size))
		tables = early_memremap(efi.systab->tables, size);
	if (!tables) {
		pr_err("Could not map Configuration table!\n");
		return -ENOMEM;
	}
	pr_info("");
	efi_config_parse_tables(tables, count, is64, arch_tables);
	pr_cont("\n");
	early_memunmap(tables, size);
	efi_set_flag(EFI_CONFIG_TABLES);
	return 0;
}

void *efi_lookup_mapped_addr(u64 phys)
{
	struct efi_memory_map *map = efi.memmap;
	if (!map)
		return nullptr;
	if (WARN_ON(!map->map))
		return nullptr;
	u64 virt = lookup_mapped_addr(map->map, map->nr_map, map->desc_size, phys);
	return virt ? reinterpret_cast<void *>(virt) : nullptr;
}

} // extern "C"
