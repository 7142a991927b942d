// The machine's processor and interrupt configuration as read from the MP
// table or the ACPI MADT.
#pragma once

#include <asm/mpspec_def.h>
#include <varno/types.h>

#define MAX_MP_BUSSES 256
#define MAX_IRQ_SOURCES 1024
#define MAX_LOCAL_APIC 32768

extern "C" {
// An MP configuration (MP table or MADT) describes the machine.
extern int smp_found_config;
extern struct mpf_intel *mpf_found;
extern int enable_update_mptable;
extern unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
extern unsigned int boot_cpu_physical_apicid;
extern unsigned long mp_lapic_addr;
extern unsigned int num_processors;
extern unsigned int disabled_cpus;
extern int pic_mode;

// The saved interrupt sources of both table kinds.
extern struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;

void default_find_smp_config(void);
void default_get_smp_config(unsigned int early);
int smp_scan_config(unsigned long base, unsigned long length);
int smp_check_mpc(struct mpc_table *mpc, char *oem, char *str);
unsigned char mpf_checksum(const unsigned char *mp, int len);
// Length of the configuration table at physaddr, read from its header: 0
// when the header cannot be mapped or its length is not one reading accepts.
unsigned long get_mpc_size(unsigned long physaddr);
int default_mpc_apic_id(struct mpc_cpu *m);
void default_smp_read_mpc_oem(struct mpc_table *mpc);
void default_mpc_oem_bus_info(struct mpc_bus *m, char *str);
void early_reserve_e820_mpc_new(void);

// Processor registration (local APIC code).
int generic_processor_info(int apicid, int version);
}

#include <asm/x86_init.h>

static inline void find_smp_config(void)
{
	if (x86_init.mpparse.find_smp_config)
		x86_init.mpparse.find_smp_config();
}
static inline void get_smp_config(void)
{
	if (x86_init.mpparse.get_smp_config)
		x86_init.mpparse.get_smp_config(0);
}
static inline void early_get_smp_config(void)
{
	if (x86_init.mpparse.get_smp_config)
		x86_init.mpparse.get_smp_config(1);
}
