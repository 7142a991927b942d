// The Simple Firmware Interface (version 0.81): a system table "SYST" in
// the BIOS area lists the physical addresses of further tables, each with
// the small common header below; looked at only when ACPI is disabled.
#pragma once

#include <varno/types.h>

struct acpi_table_header;

constexpr size_t SFI_SIGNATURE_SIZE = 4;
constexpr size_t SFI_OEM_ID_SIZE = 6;
constexpr size_t SFI_OEM_TABLE_ID_SIZE = 8;

inline constexpr char SFI_SIG_SYST[] = "SYST";
inline constexpr char SFI_SIG_CPUS[] = "CPUS";
inline constexpr char SFI_SIG_APIC[] = "APIC";
inline constexpr char SFI_SIG_XSDT[] = "XSDT";

// Every table's header; all of a table's bytes sum to 0.
struct sfi_table_header {
	char sig[SFI_SIGNATURE_SIZE];
	u32 len; // of the whole table
	u8 rev;
	u8 csum;
	char oem_id[SFI_OEM_ID_SIZE];
	char oem_table_id[SFI_OEM_TABLE_ID_SIZE];
} __attribute__((packed));
static_assert(sizeof(struct sfi_table_header) == 24);
static_assert(__builtin_offsetof(struct sfi_table_header, len) == 4);
static_assert(__builtin_offsetof(struct sfi_table_header, rev) == 8);
static_assert(__builtin_offsetof(struct sfi_table_header, csum) == 9);
static_assert(__builtin_offsetof(struct sfi_table_header, oem_id) == 10);
static_assert(__builtin_offsetof(struct sfi_table_header, oem_table_id) == 16);

// A header followed by (len - 24) / entry size entries: u64 physical
// addresses in SYST, u32 local APIC ids in "CPUS", u64 I/O APIC
// addresses in "APIC".
struct sfi_table_simple {
	struct sfi_table_header header;
	u64 pentry[];
} __attribute__((packed));
static_assert(sizeof(struct sfi_table_simple) == 24);

struct sfi_cpu_table_entry {
	u32 apic_id;
} __attribute__((packed));
static_assert(sizeof(struct sfi_cpu_table_entry) == 4);

struct sfi_apic_table_entry {
	u64 phys_addr;
} __attribute__((packed));
static_assert(sizeof(struct sfi_apic_table_entry) == 8);

// What a lookup matches: the signature (none: any table) and, when given,
// the OEM id and OEM table id.
struct sfi_table_key {
	const char *sig;
	const char *oem_id;
	const char *oem_table_id;
};

typedef int (*sfi_table_handler)(struct sfi_table_header *table);
typedef int (*sfi_acpi_table_handler)(struct acpi_table_header *table);

extern "C" {
extern int sfi_disabled;

void sfi_init(void);
void sfi_init_late(void);
// Runs handler on the first SYST-listed table that matches, mapped for
// the call: -EINVAL when SFI is disabled, the handler or signature is
// missing, or no table matches; else the handler's result.
int sfi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
		    sfi_table_handler handler);
// The same for the tables the XSDT lists: -1 when SFI is disabled,
// -EINVAL when none matches.
int sfi_acpi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
			 sfi_acpi_table_handler handler);
struct sfi_table_header *sfi_get_table(struct sfi_table_key *key);
void sfi_put_table(struct sfi_table_header *table);

// The architecture's part of discovery: processors and I/O APICs.
int sfi_platform_init(void);
}
