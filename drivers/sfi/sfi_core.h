// What the SFI core and its ACPI side share, and what their tests reach:
// the kept SYST and XSDT mappings, the table mapping and checking, and
// the SYST search over a given area.
#pragma once

#include <varno/sfi.h>
#include <varno/types.h>


extern "C" {
extern u64 syst_pa;
extern struct sfi_table_simple *syst_va;
extern u32 sfi_use_ioremap;
extern struct sfi_table_simple *xsdt_va; // the XSDT, an ACPI table

void disable_sfi(void);
void *sfi_map_memory(u64 phys, u32 size);
void sfi_unmap_memory(void *virt, u32 size);
struct sfi_table_header *sfi_map_table(u64 pa);
void sfi_unmap_table(struct sfi_table_header *th);
int sfi_verify_table(struct sfi_table_header *table);
// The mapped matching table, none, or an error value (see the key rules).
struct sfi_table_header *sfi_check_table(u64 pa, struct sfi_table_key *key);
// The SYST search over [begin, begin + size): 0 and syst_pa set, or -1.
int sfi_find_syst_in(u64 begin, u32 size);
int sfi_parse_syst(void);
int sfi_acpi_init(void);
struct acpi_table_header *sfi_acpi_get_table(struct sfi_table_key *key);
void sfi_acpi_put_table(struct acpi_table_header *table);
u64 sfi_xsdt_entry(size_t index);
size_t sfi_xsdt_entry_count(void);

int sfi_sysfs_init(void);
// Removes the files and directories sfi_sysfs_init made (for the tests
// that register a stand-in table set).
void sfi_sysfs_remove(void);
}
