// The EFI runtime side: the configuration-table scan, the runtime
// services' mappings and calls, the switch into virtual mode, the runtime
// map kept for a following kernel, and /sys/firmware/efi.
#pragma once

#include <varno/efi.h>
#include <varno/efi_runtime_rules.h>
#include <varno/kobject.h>
#include <varno/types.h>

// Shared with the call routine (efi_stub_64.S): byte offsets 0, 8, 16, 24
// and 25.
struct [[gnu::packed]] efi_scratch {
	u64 r15;
	u64 prev_cr3;
	u64 efi_pgt; // physical address of the EFI page table
	bool use_pgd; // the call routine switches to efi_pgt
	u64 phys_stack; // top of a page below 4 GiB (calls into 32-bit firmware)
};
static_assert(__builtin_offsetof(efi_scratch, prev_cr3) == 8);
static_assert(__builtin_offsetof(efi_scratch, efi_pgt) == 16);
static_assert(__builtin_offsetof(efi_scratch, use_pgd) == 24);
static_assert(__builtin_offsetof(efi_scratch, phys_stack) == 25);

extern "C" {
extern struct efi_scratch efi_scratch;

// The configuration-table scan (efi_config_init) over count entries
// already mapped at tables: the common list first, then arch_tables
// (null-GUID terminated, may be null).
void efi_config_parse_tables(const void *tables, unsigned long count, bool firmware_64bit,
			     const struct efi_config_table_type_t *arch_tables);

// The virtual address of phys in a mapped runtime or boot-services
// region, or null.
void *efi_lookup_mapped_addr(u64 phys);

// The runtime map saved on entering virtual mode, and its directory.
void efi_runtime_map_setup(void *map, int nr_entries, u32 desc_size);
int efi_runtime_map_init(struct kobject *efi_kobj);
// Removes the directory and forgets the map (tests).
void efi_runtime_map_remove(void);

// Calls 64-bit firmware code with up to six arguments.
efi_status_t efi_call(void *fp, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6);

// Region mapping into the EFI page table.
void efi_map_region(efi_memory_desc_t *md);
void efi_map_region_fixed(efi_memory_desc_t *md);
void old_map_region(efi_memory_desc_t *md);
void *efi_ioremap(unsigned long phys_addr, unsigned long size, u32 type, u64 attribute);
int efi_setup_page_tables(unsigned long pa_memmap, unsigned num_pages);
void efi_cleanup_page_tables(unsigned long pa_memmap, unsigned num_pages);
void efi_sync_low_kernel_mappings(void);
void efi_call_phys_prelog(void);
void efi_call_phys_epilog(void);
void efi_runtime_mkexec(void);

// Installs the native runtime wrappers into `efi`.
void efi_native_runtime_setup(void);

// "DUMMY": the variable that asks the firmware to collect garbage, under
// EFI_DUMMY_GUID.
extern efi_char16_t efi_dummy_name[6];

// /sys/firmware/efi, null until set up.
extern struct kobject *efi_kobj;
}
