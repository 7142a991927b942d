// Interrupt remapping: the one operation table a remapping driver (VT-d or
// AMD) gives the core, the boot-time switches, and the entry points the
// APIC, IO-APIC, MSI and HPET code call. Everything here but the hooks is
// written during boot on the boot processor and only read afterwards.
#pragma once

#include <varno/types.h>

struct cpumask;
struct irq_cfg;
struct irq_chip;
struct irq_data;
struct IO_APIC_route_entry;
struct io_apic_irq_attr;
struct msi_msg;
struct pci_dev;

// Interrupt mode answered by the driver's enable.
inline constexpr int IRQ_REMAP_XAPIC_MODE = 0;
inline constexpr int IRQ_REMAP_X2APIC_MODE = 1;

// One static table per driver; an empty slot is an operation the driver
// does not have, and the core answers for it as each entry point says.
struct irq_remap_ops {
	// Nonzero when hardware and firmware allow remapping.
	int (*supported)(void);
	// Finds and parses the firmware description early; safe to call twice.
	int (*prepare)(void);
	// Turns remapping on; on success sets irq_remapping_enabled and
	// answers the mode (IRQ_REMAP_X2APIC_MODE or IRQ_REMAP_XAPIC_MODE),
	// negative on failure.
	int (*enable)(void);
	void (*disable)(void);
	int (*reenable)(int mode);
	// Sets up and unmasks the units' fault-reporting interrupts.
	int (*enable_faulting)(void);
	// Gives irq a table entry and writes entry in remapped format.
	int (*setup_ioapic_entry)(int irq, struct IO_APIC_route_entry *entry, unsigned int destination,
				  int vector, struct io_apic_irq_attr *attr);
	int (*set_affinity)(struct irq_data *data, const struct cpumask *mask, bool force);
	int (*free_irq)(int irq);
	// dev is NULL for an HPET channel.
	void (*compose_msi_msg)(struct pci_dev *dev, unsigned int irq, unsigned int dest,
				struct msi_msg *msg, u8 hpet_id);
	// A block of nvec (a power of two) entries; answers its first index.
	int (*msi_alloc_irq)(struct pci_dev *dev, int irq, int nvec);
	// Binds irq to the entry index + sub_handle of a block.
	int (*msi_setup_irq)(struct pci_dev *dev, unsigned int irq, int index, int sub_handle);
	int (*setup_hpet_msi)(unsigned int irq, unsigned int id);
};

extern "C" {
// "nointremap", "intremap=off", or the chipset erratum: never remap.
extern int disable_irq_remap;
// "intremap=nosid": drivers do not ask for requester checks.
extern int disable_sourceid_checking;
// "intremap=no_x2apic_optout": ignore the firmware's x2APIC opt-out.
extern int no_x2apic_optout;
// 1 once a driver enabled remapping; the forwarding hooks are in place.
extern int irq_remapping_enabled;
// Set for chipsets with a remapping erratum: the Intel driver refuses.
extern int irq_remap_broken;
// The chosen driver's table, NULL until chosen.
extern struct irq_remap_ops *remap_ops;

// The drivers' tables.
extern struct irq_remap_ops intel_irq_remap_ops;
extern struct irq_remap_ops amd_iommu_irq_ops;

// Called by the APIC set-up, in this order.
void setup_irq_remapping_ops(void);
int irq_remapping_prepare(void);
int irq_remapping_supported(void);
int irq_remapping_enable(void);
int irq_remap_enable_fault_handling(void);

// Local APIC suspend and resume.
void irq_remapping_disable(void);
int irq_remapping_reenable(int mode);

// Stops the system with msg when remapping is on: no legacy timer
// fall-back works through a remapped IO-APIC.
void panic_if_irq_remap(const char *msg);
void set_irq_remapping_broken(void);

// For every IO-APIC pin, MSI and HPET interrupt the platform sets up:
// false when cfg is not remapped, else marks the irq movable from process
// context, gives chip the remapped defaults and answers true.
bool setup_remapped_irq(int irq, struct irq_cfg *cfg, struct irq_chip *chip);
// At irq teardown: releases the driver's table entries of a remapped irq.
void free_remapped_irq(int irq);

// The chip defaults of remapped interrupts.
void irq_remap_modify_chip_defaults(struct irq_chip *chip);

// The forwarding hooks installed in x86_io_apic_ops and x86_msi once a
// driver enabled remapping.
void irq_remapping_disable_io_apic(void);
int set_remapped_irq_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
int setup_ioapic_remapped_entry(int irq, struct IO_APIC_route_entry *entry, unsigned int destination,
				int vector, struct io_apic_irq_attr *attr);
void eoi_ioapic_pin_remapped(int apic, int pin, int vector);
int irq_remapping_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
int setup_hpet_msi_remapped(unsigned int irq, unsigned int id);
void compose_remapped_msi_msg(struct pci_dev *dev, unsigned int irq, unsigned int dest,
			      struct msi_msg *msg, u8 hpet_id);
}
