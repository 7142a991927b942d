// ACPI: early table access for the platform set-up, the boot flags that
// say whether ACPI is used, and the mapping services of the OS layer.
#pragma once

#include <acpi/actbl.h>
#include <varno/types.h>

// Called for each matching subtable with the end of the table; a non-zero
// answer stops the walk.
typedef int (*acpi_tbl_entry_handler)(struct acpi_subtable_header *header, const unsigned long end);
typedef int (*acpi_tbl_table_handler)(struct acpi_table_header *table);

struct acpi_device;
struct notifier_block;
struct platform_device;

extern "C" {
extern int acpi_disabled;
extern int acpi_pci_disabled;
extern int acpi_noirq;
extern int acpi_strict;
extern int acpi_lapic;
extern int acpi_ioapic;
extern int acpi_irq_model;
extern int acpi_apic_instance;
extern bool acpi_verify_table_checksum;
extern unsigned long acpi_rsdp;

// PCI interrupt links (drivers/acpi/pci_link.cpp): the IRQ penalties the
// link allocation prefers low ones by, raised for ISA devices.
extern int acpi_irq_penalty[256];
void acpi_penalize_isa_irq(int irq, int active);

// Table access (drivers/acpi/tables.cpp).
int acpi_table_init(void);
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries);
void acpi_table_print_madt_entry(struct acpi_subtable_header *header);

// Proximity domains (drivers/acpi/numa.cpp): firmware domain numbers
// mapped to compact node numbers, and the boot walk of the SRAT and SLIT.
extern int pxm_to_node_map[256];
extern int node_to_pxm_map[64];
extern u64 nodes_found_map;
extern int parsed_numa_memblks;
extern int acpi_srat_revision;
int acpi_map_pxm_to_node(int pxm);
int pxm_to_node(int pxm);
int node_to_pxm(int node);
bool slit_valid(const struct acpi_table_slit *slit);
int acpi_numa_init(void);
// The architecture's SRAT and SLIT callbacks (arch/x86/mm/srat.cpp).
void acpi_numa_processor_affinity_init(struct acpi_srat_cpu_affinity *pa);
void acpi_numa_x2apic_affinity_init(struct acpi_srat_x2apic_cpu_affinity *pa);
int acpi_numa_memory_affinity_init(struct acpi_srat_mem_affinity *ma);
void acpi_numa_slit_init(struct acpi_table_slit *slit);
void acpi_numa_arch_fixup(void);

// Mapping (drivers/acpi/osl.cpp): early temporary mappings until the
// permanent mapping list exists.
void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size);
void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_memory(void *virt, acpi_size size);
void acpi_os_unmap_iomem(void *virt, acpi_size size);
void early_acpi_os_unmap_memory(void *virt, acpi_size size);
acpi_physical_address acpi_os_get_root_pointer(void);

// Architecture glue (arch/x86/kernel/acpi/boot.cpp).
void *__acpi_map_table(unsigned long phys, unsigned long size);
void __acpi_unmap_table(void *map, unsigned long size);
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);
int acpi_mps_check(void);
void disable_acpi(void);
int acpi_register_gsi(void *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);
int acpi_register_lapic(int id, u8 enabled);
int acpi_register_ioapic(void *handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(void *handle, u32 gsi_base);
int __acpi_acquire_global_lock(unsigned int *lock);
int __acpi_release_global_lock(unsigned int *lock);
void acpi_set_irq_model_pic(void);
void acpi_set_irq_model_ioapic(void);
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);
// Non-zero when the firmware's tables are known bad and ACPI stays off.
int acpi_blacklisted(void);
// Marks memory the ACPI layer took at boot as ACPI data in the firmware
// memory map (arch/x86/kernel/acpi/mem_area.cpp).
void arch_reserve_mem_area(acpi_physical_address addr, size_t size);
// A platform device for an ACPI device no handler claims: null when none
// is made, or an error pointer (drivers/acpi/acpi_platform.cpp).
struct platform_device *acpi_create_platform_device(struct acpi_device *adev);
// The "CMOS" region handler of the clock devices' scan handler
// (drivers/acpi/acpi_cmos_rtc.cpp); registered before acpi_pnp_init.
void acpi_cmos_rtc_init(void);
// Notifications of the hardware error device (drivers/acpi/hed.cpp).
int register_acpi_hed_notifier(struct notifier_block *nb);
void unregister_acpi_hed_notifier(struct notifier_block *nb);
// Replacement tables from the initial RAM disk image (drivers/acpi/osl_tables.cpp).
void acpi_initrd_override(void *data, size_t size);
}

#define ACPI_IRQ_MODEL_PIC 0
#define ACPI_IRQ_MODEL_IOAPIC 1

// The trigger and polarity acpi_register_gsi takes.
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1
