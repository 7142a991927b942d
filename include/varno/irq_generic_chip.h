// Generic chips: a ready-made irq_chip for simple memory-mapped
// controllers with one bit per line in their enable, disable, mask,
// acknowledge and end-of-interrupt registers, set up for a block of
// interrupt numbers or through a domain.
#pragma once

#include <asm/ioremap.h>

#include <varno/irq.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

// Register offsets from the chip's base.
struct irq_chip_regs {
	unsigned long enable;
	unsigned long disable;
	unsigned long mask;
	unsigned long ack;
	unsigned long eoi;
	unsigned long type;
	unsigned long polarity;
};

// One variant of a generic chip: the chip the lines of these trigger types
// use, its registers and its flow handler.
struct irq_chip_type {
	struct irq_chip chip;
	struct irq_chip_regs regs;
	irq_flow_handler_t handler;
	u32 type;
	u32 mask_cache_priv;
	// The mask cache this variant writes through: the chip's shared one,
	// or mask_cache_priv with IRQ_GC_MASK_CACHE_PER_TYPE.
	u32 *mask_cache;
};

struct irq_domain;

struct irq_chip_generic {
	// Over the registers and the caches below; taken inside the
	// descriptor lock by the chip operations.
	raw_spinlock_t lock;
	void __iomem *reg_base;
	// First interrupt number, or first hardware number of a domain chip.
	unsigned int irq_base;
	unsigned int irq_cnt;
	u32 mask_cache;
	u32 type_cache;
	u32 polarity_cache;
	u32 wake_enabled; // lines that may wake the system
	u32 wake_active;  // lines enabled for wake-up
	unsigned int num_ct;
	// The controller driver's own.
	void *private_data;
	unsigned long installed; // lines mapped through the domain
	unsigned long unused;    // lines that must never be mapped
	struct irq_domain *domain;
	// In the list of all generic chips, under gc_lock.
	struct list_head list;
	struct irq_chip_type chip_types[];
};

enum irq_gc_flags : unsigned int {
	IRQ_GC_INIT_MASK_CACHE = 1 << 0,     // read the mask register into the cache at set-up
	IRQ_GC_INIT_NESTED_LOCK = 1 << 1,    // nested lock class; locks carry no class here, so no effect
	IRQ_GC_MASK_CACHE_PER_TYPE = 1 << 2, // each chip type has its own mask register and cache
	IRQ_GC_NO_MASK = 1 << 3,             // do not compute line masks
};
static_assert(IRQ_GC_INIT_MASK_CACHE == 1 && IRQ_GC_INIT_NESTED_LOCK == 2 && IRQ_GC_MASK_CACHE_PER_TYPE == 4 &&
	      IRQ_GC_NO_MASK == 8);

// The generic chips of a domain, each serving irqs_per_chip hardware
// numbers; one allocation with the chips after the pointer array.
struct irq_domain_chip_generic {
	unsigned int irqs_per_chip;
	unsigned int num_chips;
	unsigned int irq_flags_to_clear;
	unsigned int irq_flags_to_set;
	enum irq_gc_flags gc_flags;
	struct irq_chip_generic *gc[];
};

// Plain 32-bit accesses to a generic chip's registers.
static inline void irq_reg_writel(u32 val, void __iomem *addr) { *static_cast<volatile u32 *>(addr) = val; }
static inline u32 irq_reg_readl(const void __iomem *addr) { return *static_cast<const volatile u32 *>(addr); }

static inline struct irq_chip_type *irq_data_get_chip_type(struct irq_data *d)
{
	return container_of(d->chip, struct irq_chip_type, chip);
}

extern "C" {
// The register operations; each takes the line's irq_data (mask = the
// line's bit, chip_data = the generic chip).
void irq_gc_noop(struct irq_data *d);
void irq_gc_mask_disable_reg(struct irq_data *d);
void irq_gc_mask_set_bit(struct irq_data *d);
void irq_gc_mask_clr_bit(struct irq_data *d);
void irq_gc_unmask_enable_reg(struct irq_data *d);
void irq_gc_ack_set_bit(struct irq_data *d);
void irq_gc_ack_clr_bit(struct irq_data *d);
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d);
void irq_gc_eoi(struct irq_data *d);
int irq_gc_set_wake(struct irq_data *d, unsigned int on);

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
						void __iomem *reg_base, irq_flow_handler_t handler);
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
			    unsigned int set);
int irq_setup_alt_chip(struct irq_data *d, unsigned int type);
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);

int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
				   irq_flow_handler_t handler, unsigned int clr, unsigned int set,
				   enum irq_gc_flags gcflags);
struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, unsigned long hw_irq);
extern const struct irq_domain_ops irq_generic_chip_ops;
}
