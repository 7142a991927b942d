// IO-APICs: registration from the firmware tables, register access, pin
// routing and the boot-time set-up.
#pragma once

#include <asm/irq_vectors.h>
#include <asm/mpspec.h>
#include <varno/cpumask.h>
#include <varno/types.h>

struct irq_data;
struct irq_chip;
struct msi_msg;
struct msi_desc;
struct pci_dev;

// One IO-APIC pin feeding an interrupt.
struct irq_pin_list {
	int apic;
	int pin;
	struct irq_pin_list *next;
};

struct intel_iommu;

// A VT-d remapped interrupt: its entry is irte_index + sub_handle of the
// unit's remapping table.
struct irq_2_iommu {
	struct intel_iommu *iommu;
	u16 irte_index; // first entry of the interrupt's block
	u16 sub_handle; // this interrupt's offset in the block
	u8 irte_mask;   // log2 of the block's size
};

// An AMD remapped interrupt: entry index of device devid's table.
struct irq_2_irte {
	u16 devid;
	u16 index;
};

// Vector state of one interrupt, kept as its chip data. Vector fields are
// guarded by vector_lock, the pin list by ioapic_lock; the remapping
// record by its driver's lock.
struct irq_cfg {
	struct irq_pin_list *irq_2_pin;
	cpumask_t domain;     // processors on which vector is reserved
	cpumask_t old_domain; // processors whose previous vector is still bound
	u8 vector;            // 0: none
	u8 move_in_progress : 1;
	u8 remapped : 1; // set by the remapping driver: the irq owns a table entry
	union {
		struct irq_2_iommu irq_2_iommu; // VT-d
		struct irq_2_irte irq_2_irte;   // AMD
	};
};

// Where and how an interrupt enters an IO-APIC.
struct io_apic_irq_attr {
	int ioapic;
	int ioapic_pin;
	int trigger;  // 0 edge, 1 level, -1 automatic
	int polarity; // 0 high, 1 low
};

extern "C" {
// Vector allocation and the vector-level chips.
void lock_vector_lock(void);
void unlock_vector_lock(void);
int assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask);
int __assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask);
void __clear_irq_vector(int irq, struct irq_cfg *cfg);
void __setup_vector_irq(int cpu);
void irq_complete_move(struct irq_cfg *cfg);
void irq_force_complete_move(int irq);
void send_cleanup_vector(struct irq_cfg *cfg);
struct irq_cfg *irq_cfg(unsigned int irq);
int arch_setup_hwirq(unsigned int irq, int node);
void arch_teardown_hwirq(unsigned int irq);
int arch_early_irq_init(void);
int arch_probe_nr_irqs(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);
void lapic_register_intr(int irq);
extern struct irq_chip lapic_chip;
extern struct irq_chip ioapic_chip;
// Interrupts that go through the IO-APIC: bit n for legacy interrupt n.
extern unsigned long io_apic_irqs;
}

// Holds vector_lock for a scope. The caller has interrupts off already
// (the lock is also taken from interrupt context), or holds a lock taken
// with them saved.
class VectorLockGuard {
public:
	[[nodiscard]] VectorLockGuard() { lock_vector_lock(); }
	~VectorLockGuard() { unlock_vector_lock(); }
	VectorLockGuard(const VectorLockGuard &) = delete;
	VectorLockGuard &operator=(const VectorLockGuard &) = delete;
};

#define IO_APIC_IRQ(x) (((x) >= NR_LEGACY_IRQS) || ((1UL << (x)) & io_apic_irqs))

#define MAX_IO_APICS 128
#define MP_MAX_IOAPIC_PIN 127

// A redirection entry as the hardware holds it (two 32-bit registers).
struct IO_APIC_route_entry {
	u32 vector : 8, delivery_mode : 3, dest_mode : 1, delivery_status : 1, polarity : 1, irr : 1,
	    trigger : 1, mask : 1, __reserved_2 : 15;
	u32 __reserved_3 : 24, dest : 8;
} __attribute__((packed));
static_assert(sizeof(IO_APIC_route_entry) == 8);

#define IOAPIC_EDGE 0
#define IOAPIC_LEVEL 1
#define dest_Fixed 0
#define dest_LowestPrio 1
#define dest_SMI 2
#define dest_ExtINT 7

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

extern "C" {
extern int nr_ioapics;
extern u32 gsi_top;
extern int nr_irqs_gsi;
extern int skip_ioapic_setup;
extern int noioapicquirk;
extern int noioapicreroute;
// Registers the IO-APICs' register windows in the memory tree, once.
int ioapic_insert_resources(void);
extern int no_timer_check;
extern int disable_timer_pin_1;
extern int timer_through_8259;
extern int sis_apic_bug;

void mp_register_ioapic(int id, u32 address, u32 gsi_base);
void mp_save_irq(struct mpc_intsrc *m);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mpc_ioapic_id(int ioapic);
unsigned int mpc_ioapic_addr(int ioapic);
struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic);
int io_apic_set_pci_routing(void *dev, int irq, struct io_apic_irq_attr *irq_attr);
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin, struct io_apic_irq_attr *irq_attr);
int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity);
void setup_IO_APIC_irq_extra(u32 gsi);
void setup_IO_APIC(void);
void enable_IO_APIC(void);
void disable_IO_APIC(void);
void setup_ioapic_dest(void);
int save_ioapic_entries(void);
void mask_ioapic_entries(void);
int restore_ioapic_entries(void);
struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
void native_io_apic_init_mappings(void);
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
void native_io_apic_write(unsigned int apic, unsigned int reg, unsigned int value);
void native_io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value);
void native_disable_io_apic(void);
void native_io_apic_print_entries(unsigned int apic, unsigned int nr_entries);
int native_setup_ioapic_entry(int irq, struct IO_APIC_route_entry *entry, unsigned int destination,
			      int vector, struct io_apic_irq_attr *attr);
void native_eoi_ioapic_pin(int apic, int pin, int vector);
// Writes value to the IO-APIC's EOI register: the vector, or with a
// remapped entry the pin.
void io_apic_eoi(unsigned int apic, unsigned int vector);
// Under ioapic_lock, the table's eoi_ioapic_pin for every pin of irq.
void eoi_ioapic_irq(unsigned int irq, struct irq_cfg *cfg);
int native_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
int print_ICs(void);
void disable_ioapic_support(void);
void pre_init_apic_IRQ0(void);
void ioapic_zap_locks(void);
// The acknowledge, re-send and re-targeting steps every vector-level chip
// shares.
void ack_apic_edge(struct irq_data *data);
int ioapic_retrigger_irq(struct irq_data *data);
int __ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, unsigned int *dest_id);
// Message-signalled interrupts: the x86_msi slots and the chips.
void native_compose_msi_msg(struct pci_dev *dev, unsigned int irq, unsigned int dest, struct msi_msg *msg,
			    u8 hpet_id);
int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void native_teardown_msi_irq(unsigned int irq);
int setup_msi_irq(struct pci_dev *dev, struct msi_desc *msidesc, unsigned int irq_base, unsigned int irq_offset);
int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev);
extern struct irq_chip msi_chip;
extern struct irq_chip ht_irq_chip;
}

static inline void set_io_apic_irq_attr(struct io_apic_irq_attr *attr, int ioapic, int pin,
					int trigger, int polarity)
{
	attr->ioapic = ioapic;
	attr->ioapic_pin = pin;
	attr->trigger = trigger;
	attr->polarity = polarity;
}
