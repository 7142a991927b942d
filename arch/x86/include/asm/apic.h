// The local APIC: its registers, the driver table through which every
// access goes, and the boot-time set-up.
#pragma once

#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/types.h>

#define BAD_APICID 0xffff
#define APIC_DEFAULT_PHYS_BASE 0xfee00000UL

// Register offsets in the xAPIC register page.
#define APIC_ID 0x20
#define APIC_LVR 0x30
#define APIC_LVR_MASK 0xFF00FF
#define GET_APIC_VERSION(x) ((x) & 0xFFu)
#define GET_APIC_MAXLVT(x) (((x) >> 16) & 0xFFu)
#define APIC_INTEGRATED(x) ((x) & 0xF0u)
#define APIC_TASKPRI 0x80
#define APIC_TPRI_MASK 0xFFu
#define APIC_ARBPRI 0x90
#define APIC_PROCPRI 0xA0
#define APIC_EOI 0xB0
#define APIC_EOI_ACK 0x0
#define APIC_RRR 0xC0
#define APIC_LDR 0xD0
#define APIC_LDR_MASK (0xFFu << 24)
#define APIC_DFR 0xE0
#define APIC_DFR_FLAT 0xFFFFFFFFul
#define APIC_SPIV 0xF0
#define APIC_SPIV_FOCUS_DISABLED (1u << 9)
#define APIC_SPIV_APIC_ENABLED (1u << 8)
#define APIC_ISR 0x100
#define APIC_TMR 0x180
#define APIC_IRR 0x200
#define APIC_ESR 0x280
#define APIC_LVTCMCI 0x2f0
#define APIC_ICR 0x300
#define APIC_ICR2 0x310
#define APIC_LVTT 0x320
#define APIC_LVTTHMR 0x330
#define APIC_LVTPC 0x340
#define APIC_LVT0 0x350
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370
#define APIC_TMICT 0x380
#define APIC_TMCCT 0x390
#define APIC_TDCR 0x3E0
#define APIC_SELF_IPI 0x3F0
#define APIC_EFEAT 0x400
#define APIC_ECTRL 0x410
#define APIC_EILVTn(n) (0x500 + 0x10 * (n))

// LVT entry bits.
#define APIC_VECTOR_MASK 0xFFu
#define APIC_DM_FIXED 0x00000u
#define APIC_DM_NMI 0x00400u
#define APIC_DM_INIT 0x00500u
#define APIC_DM_STARTUP 0x00600u
#define APIC_DM_EXTINT 0x00700u
#define APIC_SEND_PENDING 0x01000u
#define APIC_INPUT_POLARITY 0x02000u
#define APIC_LVT_REMOTE_IRR 0x04000u
#define APIC_LVT_LEVEL_TRIGGER 0x08000u
#define APIC_LVT_MASKED 0x10000u

// Interrupt command register.
#define APIC_DEST_LOGICAL 0x00800u
#define APIC_DEST_PHYSICAL 0x00000u
#define APIC_ICR_BUSY 0x01000u
#define APIC_INT_ASSERT 0x04000u
#define APIC_INT_LEVELTRIG 0x08000u
#define APIC_DEST_SELF 0x40000u
#define APIC_DEST_ALLINC 0x80000u
#define APIC_DEST_ALLBUT 0xC0000u
#define SET_APIC_DEST_FIELD(x) ((x) << 24)

#define MSR_IA32_APICBASE 0x1b
#define MSR_IA32_APICBASE_ENABLE (1UL << 11)
#define X2APIC_ENABLE (1UL << 10)
#define APIC_BASE_MSR 0x800

// The driver table: register access, destinations and IPI delivery.
struct apic {
	const char *name;
	int (*probe)(void);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
	int (*apic_id_valid)(int apicid);
	int (*apic_id_registered)(void);
	u32 irq_delivery_mode;
	u32 irq_dest_mode;
	const struct cpumask *(*target_cpus)(void);
	int disable_esr;
	int dest_logical;
	unsigned long (*check_apicid_used)(const unsigned long *map, int apicid);
	unsigned long (*check_apicid_present)(int apicid);
	void (*vector_allocation_domain)(int cpu, struct cpumask *retmask, const struct cpumask *mask);
	void (*init_apic_ldr)(void);
	void (*ioapic_phys_id_map)(const unsigned long *phys_map, unsigned long *retmap);
	void (*setup_apic_routing)(void);
	int (*multi_timer_check)(int apic, int irq);
	int (*cpu_present_to_apicid)(int mps_cpu);
	void (*apicid_to_cpu_present)(int phys_apicid, unsigned long *retmap);
	void (*setup_portio_remap)(void);
	int (*check_phys_apicid_present)(int phys_apicid);
	void (*enable_apic_mode)(void);
	int (*phys_pkg_id)(int cpuid_apic, int index_msb);
	int (*mps_oem_check)(struct mpc_table *mpc, char *oem, char *productid);
	unsigned int (*get_apic_id)(unsigned long x);
	unsigned long (*set_apic_id)(unsigned int id);
	unsigned long apic_id_mask;
	int (*cpu_mask_to_apicid_and)(const struct cpumask *cpumask, const struct cpumask *andmask,
				      unsigned int *apicid);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	int (*wakeup_secondary_cpu)(int apicid, unsigned long start_eip);
	int trampoline_phys_low;
	int trampoline_phys_high;
	bool wait_for_init_deassert;
	void (*smp_callin_clear_local_apic)(void);
	void (*inquire_remote_apic)(int apicid);
	u32 (*read)(u32 reg);
	void (*write)(u32 reg, u32 v);
	void (*eoi_write)(u32 reg, u32 v);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);
};

struct mpc_table;
struct dmi_system_id;

// Each processor's APIC identifier, and the one the firmware reported.
DECLARE_EARLY_PER_CPU_READ_MOSTLY(u16, x86_cpu_to_apicid);
DECLARE_EARLY_PER_CPU_READ_MOSTLY(u16, x86_bios_cpu_apicid);

extern "C" {
extern struct apic *apic;
extern struct apic apic_flat;
extern struct apic apic_physflat;
extern struct apic apic_noop;

extern unsigned int apic_verbosity;
extern int disable_apic;
// The local APIC timer: undivided clocks per jiffy (0 until calibrated),
// "noapictimer", "lapic_timer_c2_ok".
extern unsigned int lapic_timer_frequency;
extern int disable_apic_timer;
extern int local_apic_timer_c2_ok;
// Registers the boot processor's, or another processor's, APIC timer.
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
extern int x2apic_mode;
extern int x2apic_preenabled;
extern int x2apic_phys;
extern unsigned long apic_phys;
extern unsigned int max_physical_apicid;
extern int apic_version[32768];
extern unsigned long phys_cpu_present_map[32768 / 64];
extern int local_apic_timer_c2_ok;

u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);
void native_apic_wait_icr_idle(void);
u32 native_safe_apic_wait_icr_idle(void);
void native_apic_icr_write(u32 low, u32 id);
u64 native_apic_icr_read(void);

unsigned int read_apic_id(void);
int hard_smp_processor_id(void);
int lapic_get_maxlvt(void);
void check_x2apic(void);
void enable_IR_x2apic(void);
void register_lapic_address(unsigned long address);
void init_apic_mappings(void);
int APIC_init_uniprocessor(void);
int verify_local_APIC(void);
void connect_bsp_APIC(void);
void disconnect_bsp_APIC(int virt_wire_setup);
void init_bsp_APIC(void);
void sync_Arb_IDs(void);
void setup_local_APIC(void);
void end_local_APIC_setup(void);
void bsp_end_local_APIC_setup(void);
void clear_local_APIC(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
void print_local_APIC(void *dummy);
extern int show_lapic;
int setup_profiling_timer(unsigned int multiplier);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
int apic_is_clustered_box(void);
int apic_cluster_num(void);
// The machines known to span several chassis, by their DMI names.
extern const struct dmi_system_id multi_dmi_table[];
void arch_trigger_all_cpu_backtrace(bool include_self);
void default_setup_apic_routing(void);
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v));
int default_cpu_present_to_apicid(int mps_cpu);
int default_check_phys_apicid_present(int phys_apicid);
void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector);
void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest);
void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest);
void apic_send_IPI_self(int vector);
}

int flat_logical_cpu_mask_to_apicid_and(const struct cpumask *a, const struct cpumask *b, unsigned int *apicid);
// Each processor's vectors are its own: the physical flat driver's domain,
// also the no-op driver's.
void physflat_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *mask);

// Messages printed only at the "apic=" verbosity given or above.
static inline bool apic_verbosity_at_least(unsigned int level) { return apic_verbosity >= level; }
#define apic_printk(level, fmt, ...)                                               \
	do {                                                                       \
		if (apic_verbosity_at_least(level))                                \
			printk(fmt, ##__VA_ARGS__);                                \
	} while (0)
#define APIC_QUIET 0
#define APIC_VERBOSE 1
#define APIC_DEBUG 2

static inline u32 apic_read(u32 reg) { return apic->read(reg); }
static inline void apic_write(u32 reg, u32 v) { apic->write(reg, v); }
static inline void apic_eoi(void) { apic->eoi_write(APIC_EOI, APIC_EOI_ACK); }
static inline void ack_APIC_irq(void) { apic_eoi(); }
static inline void apic_wait_icr_idle(void) { apic->wait_icr_idle(); }
