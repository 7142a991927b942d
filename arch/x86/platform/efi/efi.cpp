// EFI boot set-up: the firmware's system table and memory map taken over
// at boot, and the questions asked of the memory map. Keeping and freeing
// boot-services memory, the memory-map quirks and the variable-store
// reserve are in quirks.cpp.
//
// Everything here runs on the boot processor before the others start,
// except the memory-map queries, which read state that no longer changes.
#include <asm/bootparam.h>
#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/early_ioremap.h>
#include <asm/efi_rules.h>
#include <asm/page.h>
#include <varno/efi-bgrt.h>
#include <varno/efi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/printk.h>
#include <varno/rtc.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>

extern struct boot_params boot_params;

extern "C" {
struct efi efi = {
	.systab = nullptr,
	.runtime_version = 0,
	.mps = EFI_INVALID_TABLE_ADDR,
	.acpi = EFI_INVALID_TABLE_ADDR,
	.acpi20 = EFI_INVALID_TABLE_ADDR,
	.smbios = EFI_INVALID_TABLE_ADDR,
	.sal_systab = EFI_INVALID_TABLE_ADDR,
	.boot_info = EFI_INVALID_TABLE_ADDR,
	.hcdp = EFI_INVALID_TABLE_ADDR,
	.uga = EFI_INVALID_TABLE_ADDR,
	.uv_systab = EFI_INVALID_TABLE_ADDR,
};
EXPORT_SYMBOL(efi);
struct efi efi_phys;
efi_system_table_t efi_systab;
struct efi_memory_map memmap;
int add_efi_memmap;
EXPORT_SYMBOL(add_efi_memmap);
bool disable_runtime;
bool efi_no_storage_paranoia;
u64 efi_setup;
}

namespace {

constexpr std::size_t VENDOR_MAX = 100;
char vendor[VENDOR_MAX] = "unknown";

// Temporary early mappings released when the scope ends.
class EarlyMap {
public:
	EarlyMap(u64 phys, unsigned long size) : size_(size), p_(early_memremap(phys, size)) {}
	~EarlyMap()
	{
		if (p_)
			early_memunmap(p_, size_);
	}
	EarlyMap(const EarlyMap &) = delete;
	EarlyMap &operator=(const EarlyMap &) = delete;
	void *get() const { return p_; }
	explicit operator bool() const { return p_ != nullptr; }

private:
	unsigned long size_;
	void *p_;
};

u64 efi_systab_phys()
{
	return boot_params.efi_info.efi_systab | (static_cast<u64>(boot_params.efi_info.efi_systab_hi) << 32);
}

u64 efi_memmap_phys()
{
	return boot_params.efi_info.efi_memmap | (static_cast<u64>(boot_params.efi_info.efi_memmap_hi) << 32);
}

int __init efi_systab_init(u64 phys)
{
	if (efi_enabled(EFI_64BIT)) {
		efi_setup_data data{};
		if (efi_setup) {
			EarlyMap m(efi_setup, sizeof(data));
			if (!m)
				return -ENOMEM;
			memcpy(&data, m.get(), sizeof(data));
		}
		EarlyMap m(phys, sizeof(efi_system_table_t));
		if (!m) {
			pr_err("efi: Couldn't map the system table!\n");
			return -ENOMEM;
		}
		memcpy(&efi_systab, m.get(), sizeof(efi_systab));
		if (efi_setup) {
			efi_systab.fw_vendor = data.fw_vendor;
			efi_systab.runtime = data.runtime;
			efi_systab.tables = data.tables;
		}
	} else {
		EarlyMap m(phys, sizeof(efi_system_table_32_t));
		if (!m) {
			pr_err("efi: Couldn't map the system table!\n");
			return -ENOMEM;
		}
		efi_system_table_32_t t;
		memcpy(&t, m.get(), sizeof(t));
		efi_systab = efi_rules::widen_systab(t);
	}
	efi.systab = &efi_systab;

	switch (efi_rules::check_systab(efi_systab.hdr)) {
	case efi_rules::SystabCheck::bad_signature:
		pr_err("efi: System table signature incorrect!\n");
		return -EINVAL;
	case efi_rules::SystabCheck::old_revision:
		pr_err("efi: Warning: System table version %d.%02d, expected 1.00 or greater!\n",
		       efi_systab.hdr.revision >> 16, efi_systab.hdr.revision & 0xffff);
		break;
	case efi_rules::SystabCheck::ok:
		break;
	}
	efi_set_flag(EFI_SYSTEM_TABLES);
	return 0;
}

// Reads the vendor's name: up to 99 characters through one mapping.
void __init efi_read_vendor()
{
	u16 name[VENDOR_MAX];
	EarlyMap m(efi.systab->fw_vendor, sizeof(name));
	if (!m) {
		pr_err("efi: Could not map the firmware vendor!\n");
		return;
	}
	memcpy(name, m.get(), sizeof(name));
	name[VENDOR_MAX - 1] = 0;
	efi_rules::vendor_name(name, vendor, VENDOR_MAX);
}

// With a previous kernel's record on 64-bit firmware: its SMBIOS address
// replaces the one in the firmware's configuration table.
int __init efi_reuse_config(u64 tables, u64 nr_tables)
{
	if (!efi_setup || !efi_enabled(EFI_64BIT))
		return 0;
	efi_setup_data data;
	{
		EarlyMap m(efi_setup, sizeof(data));
		if (!m)
			return -ENOMEM;
		memcpy(&data, m.get(), sizeof(data));
	}
	if (!data.smbios)
		return 0;
	if (nr_tables > PAGE_SIZE * 64 / sizeof(efi_config_table_64_t))
		return -EINVAL;
	const unsigned long size = static_cast<unsigned long>(nr_tables * sizeof(efi_config_table_64_t));
	EarlyMap m(tables, size);
	if (!m) {
		pr_err("efi: Could not map Configuration table!\n");
		return -ENOMEM;
	}
	auto *t = static_cast<efi_config_table_64_t *>(m.get());
	for (u64 i = 0; i < nr_tables; i++)
		if (efi_guidcmp_equal(t[i].guid, SMBIOS_TABLE_GUID))
			t[i].table = data.smbios;
	return 0;
}

int __init efi_runtime_init()
{
	if (efi_enabled(EFI_64BIT)) {
		EarlyMap m(efi.systab->runtime, sizeof(efi_runtime_services_t));
		if (!m) {
			pr_err("efi: Could not map the runtime service table!\n");
			return -ENOMEM;
		}
		const auto *rt = static_cast<const efi_runtime_services_t *>(m.get());
		efi_phys.set_virtual_address_map =
			reinterpret_cast<efi_set_virtual_address_map_t *>(rt->set_virtual_address_map);
	} else {
		EarlyMap m(efi.systab->runtime, sizeof(efi_runtime_services_32_t));
		if (!m) {
			pr_err("efi: Could not map the runtime service table!\n");
			return -ENOMEM;
		}
		const auto *rt = static_cast<const efi_runtime_services_32_t *>(m.get());
		efi_phys.set_virtual_address_map = reinterpret_cast<efi_set_virtual_address_map_t *>(
			static_cast<unsigned long>(rt->set_virtual_address_map));
	}
	efi_set_flag(EFI_RUNTIME_SERVICES);
	return 0;
}

int __init efi_memmap_init()
{
	if (!memmap.phys_map || memmap.nr_map <= 0) {
		pr_err("efi: Could not map the memory map!\n");
		return -EINVAL;
	}
	const unsigned long size = static_cast<unsigned long>(memmap.nr_map) * memmap.desc_size;
	memmap.map = early_memremap(memmap.phys_map, size);
	if (!memmap.map) {
		pr_err("efi: Could not map the memory map!\n");
		return -ENOMEM;
	}
	memmap.map_end = static_cast<u8 *>(memmap.map) + size;
	return 0;
}

void __init do_add_efi_memmap()
{
	for (int i = 0; i < memmap.nr_map; i++) {
		const efi_memory_desc_t *md = efi_rules::desc_at(memmap.map, memmap.desc_size, i);
		u64 end;
		if (!efi_rules::desc_end(*md, &end))
			continue;
		e820_add_region(md->phys_addr, end - md->phys_addr,
				static_cast<int>(efi_rules::e820_type(md->type, md->attribute)));
	}
	sanitize_e820_map(e820.map, E820_X_MAX, &e820.nr_map);
}

void __init print_efi_memmap()
{
	for (int i = 0; i < memmap.nr_map; i++) {
		const efi_memory_desc_t *md = efi_rules::desc_at(memmap.map, memmap.desc_size, i);
		const u64 size = md->num_pages << EFI_PAGE_SHIFT;
		pr_info("efi: mem%02u: type=%u, attr=0x%llx, range=[0x%016llx-0x%016llx) (%lluMB)\n", i, md->type,
			static_cast<unsigned long long>(md->attribute), static_cast<unsigned long long>(md->phys_addr),
			static_cast<unsigned long long>(md->phys_addr + size),
			static_cast<unsigned long long>(md->num_pages >> (20 - EFI_PAGE_SHIFT)));
	}
}

} // namespace

extern "C" bool efi_enabled(int facility)
{
	return (__atomic_load_n(&efi.flags, __ATOMIC_RELAXED) >> facility) & 1;
}

extern "C" void efi_set_flag(int facility)
{
	__atomic_fetch_or(&efi.flags, 1UL << facility, __ATOMIC_RELAXED);
}

// Native calls on 64-bit firmware; 32-bit firmware through the thunk,
// which the old mapping scheme does not have.
extern "C" bool efi_runtime_supported(void)
{
	return efi_enabled(EFI_64BIT) || !efi_enabled(EFI_OLD_MEMMAP);
}

// The configuration-table scan is the sysfs side's; without it the boot
// set-up goes on with every table absent.
extern "C" __attribute__((weak)) int efi_config_init(const struct efi_config_table_type_t *)
{
	return 0;
}

extern "C" int __init efi_memblock_x86_reserve_range(void)
{
	const u64 phys = efi_memmap_phys();
	const u32 size = boot_params.efi_info.efi_memmap_size;
	const u32 desc_size = boot_params.efi_info.efi_memdesc_size;
	efi.memmap = &memmap;
	// A descriptor size the walks cannot step by leaves no map: efi_init
	// then refuses it.
	if (!efi_rules::memmap_well_formed(size, desc_size) || !size || !phys) {
		pr_err("efi: Memory map of %u bytes in descriptors of %u bytes is malformed\n", size, desc_size);
		return 0;
	}
	memmap.phys_map = phys;
	memmap.nr_map = static_cast<int>(size / desc_size);
	memmap.desc_version = boot_params.efi_info.efi_memdesc_version;
	memmap.desc_size = desc_size;
	if (memblock_reserve(phys, size))
		pr_err("efi: Could not reserve the memory map\n");
	efi.memmap = &memmap;
	return 0;
}

extern "C" void __init efi_init(void)
{
	efi_phys.systab = reinterpret_cast<efi_system_table_t *>(efi_systab_phys());
	if (efi_systab_init(efi_systab_phys()))
		return;

	efi.config_table = static_cast<unsigned long>(efi.systab->tables);
	efi.fw_vendor = static_cast<unsigned long>(efi.systab->fw_vendor);
	efi.runtime = static_cast<unsigned long>(efi.systab->runtime);

	efi_read_vendor();
	pr_info("efi: EFI v%u.%.02u by %s\n", efi.systab->hdr.revision >> 16, efi.systab->hdr.revision & 0xffff,
		vendor);

	if (efi_reuse_config(efi.systab->tables, efi.systab->nr_tables))
		return;
	if (efi_config_init(nullptr))
		return;

	if (!efi_runtime_supported()) {
		pr_info("efi: No EFI runtime due to 32/64-bit mismatch with kernel\n");
	} else {
		if (disable_runtime)
			return;
		if (efi_runtime_init())
			return;
	}

	// Without the memory map the runtime regions cannot be mapped: the
	// services are not usable after all.
	if (efi_memmap_init()) {
		__atomic_fetch_and(&efi.flags, ~(1UL << EFI_RUNTIME_SERVICES), __ATOMIC_RELAXED);
		return;
	}
	if (add_efi_memmap)
		do_add_efi_memmap();
	efi_set_flag(EFI_MEMMAP);
	print_efi_memmap();
}

extern "C" void __init efi_late_init(void)
{
	efi_bgrt_init();
}

extern "C" void efi_unmap_memmap(void)
{
	__atomic_fetch_and(&efi.flags, ~(1UL << EFI_MEMMAP), __ATOMIC_RELAXED);
	if (!memmap.map)
		return;
	if (!efi_memmap_in_direct_map())
		early_memunmap(memmap.map, static_cast<unsigned long>(memmap.nr_map) * memmap.desc_size);
	memmap.map = nullptr;
}

// Once the direct mapping covers the memory map (it lies in RAM the
// loader kept), the map is read through it and the early window freed:
// early windows are for start-up only.
extern "C" void __init efi_memmap_to_direct_map(void)
{
	if (!memmap.map || efi_memmap_in_direct_map())
		return;
	const unsigned long size = static_cast<unsigned long>(memmap.nr_map) * memmap.desc_size;
	const unsigned long first = static_cast<unsigned long>(memmap.phys_map >> PAGE_SHIFT);
	const unsigned long last = static_cast<unsigned long>((memmap.phys_map + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (!pfn_range_is_mapped(first, last))
		return;
	early_memunmap(memmap.map, size);
	memmap.map = __va(memmap.phys_map);
	memmap.map_end = static_cast<u8 *>(memmap.map) + size;
}

extern "C" bool efi_memmap_in_direct_map(void)
{
	return memmap.map && memmap.map == __va(memmap.phys_map);
}

extern "C" u32 efi_mem_type(unsigned long phys_addr)
{
	if (!efi_enabled(EFI_MEMMAP))
		return 0;
	const long i = efi_rules::find_desc(memmap.map, memmap.nr_map, memmap.desc_size, phys_addr);
	return i < 0 ? 0 : efi_rules::desc_at(memmap.map, memmap.desc_size, i)->type;
}

extern "C" u64 efi_mem_attributes(unsigned long phys_addr)
{
	if (!efi_enabled(EFI_MEMMAP))
		return 0;
	const long i = efi_rules::find_desc(memmap.map, memmap.nr_map, memmap.desc_size, phys_addr);
	return i < 0 ? 0 : efi_rules::desc_at(memmap.map, memmap.desc_size, i)->attribute;
}

extern "C" void efi_memory_uc(u64 addr, unsigned long size)
{
	const u64 start = addr & PAGE_MASK;
	const u64 end = (addr + size + PAGE_SIZE - 1) & PAGE_MASK;
	set_memory_uc(static_cast<unsigned long>(start), static_cast<int>((end - start) >> PAGE_SHIFT));
}

extern "C" void efi_set_executable(efi_memory_desc_t *md, bool executable)
{
	const u64 start = md->virt_addr & PAGE_MASK;
	const u64 end = (md->virt_addr + (md->num_pages << EFI_PAGE_SHIFT) + PAGE_SIZE - 1) & PAGE_MASK;
	const int pages = static_cast<int>((end - start) >> PAGE_SHIFT);
	if (executable)
		set_memory_x(static_cast<unsigned long>(start), pages);
	else
		set_memory_nx(static_cast<unsigned long>(start), pages);
}

extern "C" void runtime_code_page_mkexec(void)
{
	for (int i = 0; i < memmap.nr_map && memmap.map; i++) {
		efi_memory_desc_t *md = efi_rules::desc_at(memmap.map, memmap.desc_size, i);
		if (md->type == EFI_RUNTIME_SERVICES_CODE)
			efi_set_executable(md, true);
	}
}

extern "C" void __init parse_efi_setup(u64 phys_addr, u32)
{
	efi_setup = phys_addr + sizeof(struct setup_data);
}

extern "C" void efi_get_time(struct timespec *now)
{
	efi_time_t eft{};
	efi_time_cap_t cap{};
	if (efi.get_time(&eft, &cap) != EFI_SUCCESS)
		pr_err("efi: Oops: efitime: can't read time!\n");
	now->tv_sec = mktime64(eft.year, eft.month, eft.day, eft.hour, eft.minute, eft.second);
	now->tv_nsec = 0;
}

extern "C" int efi_set_rtc_mmss(const struct timespec *now)
{
	efi_time_t eft{};
	efi_time_cap_t cap{};
	if (efi.get_time(&eft, &cap) != EFI_SUCCESS) {
		pr_err("efi: Oops: efitime: can't read time!\n");
		return -1;
	}
	struct rtc_time tm;
	rtc_time_to_tm(static_cast<unsigned long>(now->tv_sec), &tm);
	if (rtc_valid_tm(&tm)) {
		pr_err("efi: %s: Invalid EFI RTC value: write of %lx to EFI RTC failed\n", "efi_set_rtc_mmss",
		       static_cast<unsigned long>(now->tv_sec));
		return -1;
	}
	eft.year = static_cast<u16>(tm.tm_year + 1900);
	eft.month = static_cast<u8>(tm.tm_mon + 1);
	eft.day = static_cast<u8>(tm.tm_mday);
	eft.minute = static_cast<u8>(tm.tm_min);
	eft.second = static_cast<u8>(tm.tm_sec);
	eft.nanosecond = 0;
	if (efi.set_time(&eft) != EFI_SUCCESS) {
		pr_err("efi: Oops: efitime: can't write time!\n");
		return -1;
	}
	return 0;
}

// "efi=old_map": the old mapping scheme.
static int __init parse_efi_cmdline(char *str)
{
	if (str && *str == '=')
		str++;
	if (str && !strncmp(str, "old_map", 7))
		efi_set_flag(EFI_OLD_MEMMAP);
	return 0;
}
early_param("efi", parse_efi_cmdline);

static int __init setup_noefi(char *)
{
	disable_runtime = true;
	return 0;
}
early_param("noefi", setup_noefi);

static int __init setup_add_efi_memmap(char *)
{
	add_efi_memmap = 1;
	return 0;
}
early_param("add_efi_memmap", setup_add_efi_memmap);

static int __init parse_efi_no_storage_paranoia(char *)
{
	efi_no_storage_paranoia = true;
	return 0;
}
early_param("efi_no_storage_paranoia", parse_efi_no_storage_paranoia);
