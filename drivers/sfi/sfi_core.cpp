// The Simple Firmware Interface: finding and verifying SYST at boot (only
// without ACPI), checking every table it lists, lookups by signature, and
// a binary file per table under /sys/firmware/sfi/tables.
//
// Discovery and file creation run single-threaded at boot. Afterwards
// SYST (and the XSDT) stay mapped for the system's life and are only
// read; every other table is mapped privately while it is used.
#include <asm/early_ioremap.h>
#include <asm/ioremap.h>
#include <varno/acpi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/sfi.h>
#include <varno/sfi_rules.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "sfi_core.h"

using namespace sfi_rules;

int sfi_disabled;
EXPORT_SYMBOL(sfi_disabled);

u64 syst_pa;
struct sfi_table_simple *syst_va;
u32 sfi_use_ioremap;

namespace {

constexpr const char *sfi_web_page = "http://simplefirmware.org";

struct sfi_table_key empty_key = {nullptr, nullptr, nullptr};

// One file of /sys/firmware/sfi/tables.
struct sfi_table_attr {
	struct bin_attribute attr;
	char name[8]; // the signature, terminated
	struct list_head list; // in table_attrs
};

constinit struct kobject *sfi_kobj;
constinit struct kobject *tables_kobj;
// The files made, for their removal; boot and the tests only.
LIST_HEAD(table_attrs);

void sfi_print_table_header(u64 pa, const struct sfi_table_header *header)
{
	pr_info("SFI: %4.4s %llX, %04X (v%d %6.6s %8.8s)\n", header->sig, static_cast<unsigned long long>(pa),
		header->len, header->rev, header->oem_id, header->oem_table_id);
}

u64 syst_entry(size_t index)
{
	u64 pa;
	memcpy(&pa, &syst_va->pentry[index], sizeof(pa));
	return pa;
}

size_t syst_entry_count()
{
	return entry_count(syst_va->header.len, sizeof(struct sfi_table_header), sizeof(u64));
}

} // namespace

extern "C" void disable_sfi(void)
{
	sfi_disabled = 1;
}

// No mapping for an address or size of 0; early mappings until
// sfi_init_late switches to cached ioremap mappings.
extern "C" void *sfi_map_memory(u64 phys, u32 size)
{
	if (!phys || !size)
		return nullptr;
	if (sfi_use_ioremap)
		return ioremap_cache(phys, size);
	return early_memremap(phys, size);
}

extern "C" void sfi_unmap_memory(void *virt, u32 size)
{
	if (!virt || !size)
		return;
	if (sfi_use_ioremap)
		iounmap(virt);
	else
		early_memunmap(virt, size);
}

// A header on the SYST page is reached through the SYST mapping (which
// covers its whole page); a table within its header's page through the
// header's mapping; any other through a mapping of its whole length. A
// length past 1 MiB is not mapped: the header alone lets verification
// refuse it.
extern "C" struct sfi_table_header *sfi_map_table(u64 pa)
{
	const u32 header_len = sizeof(struct sfi_table_header);
	const bool on_syst_page = syst_va && on_page(syst_pa, pa, header_len);
	struct sfi_table_header *th;
	if (on_syst_page)
		th = reinterpret_cast<struct sfi_table_header *>(reinterpret_cast<u8 *>(syst_va) + (pa - syst_pa));
	else
		th = static_cast<struct sfi_table_header *>(sfi_map_memory(pa, header_len));
	if (!th)
		return nullptr;
	// A table shorter than its header still has its header read (it is
	// printed before verification refuses it): never map less.
	const u32 length = th->len < header_len ? header_len : th->len;
	if (on_page(pa, pa, length) || length > sfi_table_max_len)
		return th;
	if (!on_syst_page)
		sfi_unmap_memory(th, header_len);
	return static_cast<struct sfi_table_header *>(sfi_map_memory(pa, length));
}

// Undoes sfi_map_table: the same rules tell what was mapped. A table
// reached through the SYST mapping shares SYST's (virtual) page.
extern "C" void sfi_unmap_table(struct sfi_table_header *th)
{
	const u32 header_len = sizeof(struct sfi_table_header);
	const u64 va = reinterpret_cast<u64>(th);
	const u32 length = th->len < header_len ? header_len : th->len;
	const bool header_mapping = on_page(va, va, length) || length > sfi_table_max_len;
	if (!header_mapping) {
		sfi_unmap_memory(th, length);
		return;
	}
	if (syst_va && on_page(reinterpret_cast<u64>(syst_va), va, header_len))
		return;
	sfi_unmap_memory(th, header_len);
}

extern "C" int sfi_verify_table(struct sfi_table_header *table)
{
	Verification v = sfi_verify(reinterpret_cast<const u8 *>(table), table->len);
	switch (v.verdict) {
	case Verdict::bad_length:
		pr_err("SFI: Invalid table length 0x%x\n", table->len);
		return -EINVAL;
	case Verdict::bad_checksum:
		pr_err("SFI: Checksum %2.2X should be %2.2X\n", v.stored, v.expected);
		return -EINVAL;
	case Verdict::ok:
		break;
	}
	return 0;
}

extern "C" struct sfi_table_header *sfi_check_table(u64 pa, struct sfi_table_key *key)
{
	struct sfi_table_header *th = sfi_map_table(pa);
	if (!th)
		return ERR_PTR<struct sfi_table_header>(-ENOMEM);
	if (!key->sig) {
		sfi_print_table_header(pa, th);
		struct sfi_table_header *ret = nullptr;
		if (sfi_verify_table(th))
			ret = ERR_PTR<struct sfi_table_header>(-EINVAL);
		sfi_unmap_table(th);
		return ret;
	}
	if (key_matches(th, key))
		return th;
	sfi_unmap_table(th);
	return nullptr;
}

extern "C" struct sfi_table_header *sfi_get_table(struct sfi_table_key *key)
{
	if (!syst_va)
		return nullptr;
	const size_t count = syst_entry_count();
	for (size_t i = 0; i < count; i++) {
		struct sfi_table_header *th = sfi_check_table(syst_entry(i), key);
		if (!IS_ERR_OR_NULL(th))
			return th;
	}
	return nullptr;
}

extern "C" void sfi_put_table(struct sfi_table_header *table)
{
	sfi_unmap_table(table);
}

extern "C" int sfi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
			       sfi_table_handler handler)
{
	if (sfi_disabled || !handler || !signature)
		return -EINVAL;
	struct sfi_table_key key = {signature, oem_id, oem_table_id};
	struct sfi_table_header *table = sfi_get_table(&key);
	if (!table)
		return -EINVAL;
	int ret = handler(table);
	sfi_put_table(table);
	return ret;
}
EXPORT_SYMBOL_GPL(sfi_table_parse);

// The SYST listing every table: its first 32 bytes mapped early (the
// whole table lies on that page), each listed table printed and verified.
extern "C" int __init sfi_parse_syst(void)
{
	syst_va = static_cast<struct sfi_table_simple *>(sfi_map_memory(syst_pa, syst_early_map_len));
	if (!syst_va)
		return -ENOMEM;
	const size_t count = syst_entry_count();
	for (size_t i = 0; i < count; i++) {
		struct sfi_table_header *tbl = sfi_check_table(syst_entry(i), &empty_key);
		if (IS_ERR(tbl))
			return static_cast<int>(PTR_ERR(tbl));
	}
	return 0;
}

extern "C" int __init sfi_find_syst_in(u64 begin, u32 size)
{
	auto *start = static_cast<u8 *>(sfi_map_memory(begin, size));
	if (!start)
		return -1;
	int found = -1;
	for (size_t offset = 0; offset + syst_search_step <= size; offset += syst_search_step) {
		if (syst_candidate(start, size, offset) != SystCandidate::candidate)
			continue;
		auto *th = reinterpret_cast<struct sfi_table_header *>(start + offset);
		const u64 pa = begin + offset;
		sfi_print_table_header(pa, th);
		if (sfi_verify_table(th))
			continue;
		if (syst_crosses_page(pa, th->len)) {
			pr_info("SFI: SYST 0x%llx + 0x%x crosses page\n", static_cast<unsigned long long>(pa), th->len);
			continue;
		}
		syst_pa = pa;
		found = 0;
		break;
	}
	sfi_unmap_memory(start, size);
	return found;
}

namespace {

int __init sfi_find_syst()
{
	return sfi_find_syst_in(syst_search_begin, static_cast<u32>(syst_search_end - syst_search_begin + 1));
}

} // namespace

extern "C" void __init sfi_init(void)
{
	if (!acpi_disabled)
		disable_sfi();
	if (sfi_disabled)
		return;
	pr_info("SFI: Simple Firmware Interface v0.81 %s\n", sfi_web_page);
	if (sfi_find_syst() || sfi_parse_syst() || sfi_platform_init()) {
		// A listing refused half-way gives its early mapping back: no
		// later step uses it, and no early slot may stay held.
		if (syst_va) {
			sfi_unmap_memory(syst_va, syst_early_map_len);
			syst_va = nullptr;
		}
		disable_sfi();
	}
}

extern "C" void __init sfi_init_late(void)
{
	if (sfi_disabled)
		return;
	const u32 length = syst_va->header.len;
	sfi_unmap_memory(syst_va, syst_early_map_len);
	sfi_use_ioremap = 1;
	syst_va = static_cast<struct sfi_table_simple *>(sfi_map_memory(syst_pa, length));
	if (!syst_va) {
		disable_sfi();
		return;
	}
	sfi_acpi_init();
}

namespace {

using table_lookup = struct sfi_table_header *(*)(struct sfi_table_key *key);
using table_release = void (*)(struct sfi_table_header *table);

struct sfi_lookup {
	table_lookup get;
	table_release put;
};

// The XSDT's tables are ACPI tables; their header starts as ours does.
constinit const sfi_lookup syst_lookup = {sfi_get_table, sfi_put_table};
constinit const sfi_lookup xsdt_lookup = {
	[](struct sfi_table_key *key) {
		return reinterpret_cast<struct sfi_table_header *>(sfi_acpi_get_table(key));
	},
	[](struct sfi_table_header *table) {
		sfi_acpi_put_table(reinterpret_cast<struct acpi_table_header *>(table));
	}};

// Each read looks the table up afresh by its signature; SYST itself is
// read from the kept mapping.
ssize_t sfi_table_show(struct file *, struct kobject *, struct bin_attribute *bin_attr, char *buf, loff_t offset,
		       size_t count)
{
	auto *tbl_attr = container_of(bin_attr, struct sfi_table_attr, attr);
	if (!strncmp(tbl_attr->name, SFI_SIG_SYST, SFI_SIGNATURE_SIZE))
		return memory_read_from_buffer(buf, count, &offset, syst_va, syst_va->header.len);
	auto *lookup = static_cast<const sfi_lookup *>(bin_attr->private_);
	struct sfi_table_key key = {tbl_attr->name, nullptr, nullptr};
	struct sfi_table_header *th = lookup->get(&key);
	if (!th)
		return 0;
	ssize_t ret = memory_read_from_buffer(buf, count, &offset, th, th->len);
	lookup->put(th);
	return ret;
}

void sfi_sysfs_install_table(u64 pa, const sfi_lookup *lookup)
{
	struct sfi_table_header *th = sfi_map_table(pa);
	if (!th)
		return;
	// A table without a signature has no name to show it under.
	if (!th->sig[0]) {
		sfi_unmap_table(th);
		return;
	}
	auto *tbl_attr = static_cast<struct sfi_table_attr *>(kzalloc(sizeof(struct sfi_table_attr), GFP_KERNEL));
	if (!tbl_attr) {
		sfi_unmap_table(th);
		return;
	}
	memcpy(tbl_attr->name, th->sig, SFI_SIGNATURE_SIZE);
	tbl_attr->attr.attr.name = tbl_attr->name;
	tbl_attr->attr.attr.mode = 0400;
	tbl_attr->attr.size = th->len;
	tbl_attr->attr.read = sfi_table_show;
	tbl_attr->attr.private_ = const_cast<sfi_lookup *>(lookup);
	sfi_unmap_table(th);
	if (sysfs_create_bin_file(tables_kobj, &tbl_attr->attr)) {
		kfree(tbl_attr);
		return;
	}
	list_add_tail(&tbl_attr->list, &table_attrs);
}

} // namespace

extern "C" int sfi_sysfs_init(void)
{
	if (sfi_disabled)
		return 0;
	sfi_kobj = kobject_create_and_add("sfi", firmware_kobj);
	if (!sfi_kobj)
		return 0;
	tables_kobj = kobject_create_and_add("tables", sfi_kobj);
	if (!tables_kobj) {
		kobject_put(sfi_kobj);
		sfi_kobj = nullptr;
		return 0;
	}
	sfi_sysfs_install_table(syst_pa, &syst_lookup);
	const size_t count = syst_entry_count();
	for (size_t i = 0; i < count; i++)
		sfi_sysfs_install_table(syst_entry(i), &syst_lookup);
	if (xsdt_va) {
		const size_t xsdt_count = sfi_xsdt_entry_count();
		for (size_t i = 0; i < xsdt_count; i++)
			sfi_sysfs_install_table(sfi_xsdt_entry(i), &xsdt_lookup);
	}
	kobject_uevent(tables_kobj, KOBJ_ADD);
	kobject_uevent(sfi_kobj, KOBJ_ADD);
	pr_info("SFI: SFI sysfs interfaces init success\n");
	return 0;
}
core_initcall(sfi_sysfs_init);

extern "C" void sfi_sysfs_remove(void)
{
	struct sfi_table_attr *tbl_attr, *next;
	list_for_each_entry_safe(tbl_attr, next, &table_attrs, list) {
		sysfs_remove_bin_file(tables_kobj, &tbl_attr->attr);
		list_del(&tbl_attr->list);
		kfree(tbl_attr);
	}
	kobject_put(tables_kobj);
	tables_kobj = nullptr;
	kobject_put(sfi_kobj);
	sfi_kobj = nullptr;
}
