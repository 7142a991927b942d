// Interrupt lines as the controller drivers see them: the per-line data
// every chip operation receives, the chip operation table, the line's
// settings and state bits, and the chip-control and flow-handler entry
// points.
#pragma once

#include <varno/compiler.h>
#include <varno/cpumask.h>
#include <varno/irqreturn.h>
#include <varno/types.h>

struct irq_desc;
struct irq_chip;
struct irq_domain;
struct msi_desc;
struct module;
struct seq_file;

// A flow handler: decides how the chip is acknowledged, masked and sent its
// end of interrupt around the line's handlers.
typedef void (*irq_flow_handler_t)(unsigned int irq, struct irq_desc *desc);
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// Trigger types and line settings (the descriptor's settings word; the same
// values are the flags of irq_modify_status).
enum : unsigned int {
	IRQ_TYPE_NONE = 0x0,
	IRQ_TYPE_EDGE_RISING = 0x1,
	IRQ_TYPE_EDGE_FALLING = 0x2,
	IRQ_TYPE_EDGE_BOTH = 0x3,
	IRQ_TYPE_LEVEL_HIGH = 0x4,
	IRQ_TYPE_LEVEL_LOW = 0x8,
	IRQ_TYPE_LEVEL_MASK = 0xc,
	IRQ_TYPE_SENSE_MASK = 0xf,
	IRQ_TYPE_DEFAULT = 0xf,
	IRQ_TYPE_PROBE = 0x10, // passed to the chip while auto-probing; never stored

	IRQ_LEVEL = 0x100,
	IRQ_PER_CPU = 0x200,
	IRQ_NOPROBE = 0x400,
	IRQ_NOREQUEST = 0x800,
	IRQ_NOAUTOEN = 0x1000,
	IRQ_NO_BALANCING = 0x2000,
	IRQ_MOVE_PCNTXT = 0x4000,
	IRQ_NESTED_THREAD = 0x8000,
	IRQ_NOTHREAD = 0x10000,
	IRQ_PER_CPU_DEVID = 0x20000,
	IRQ_IS_POLLED = 0x40000,

	// The bits irq_modify_status may change.
	IRQF_MODIFY_MASK = 0x7ff0f,
};
static_assert(IRQF_MODIFY_MASK == (IRQ_TYPE_SENSE_MASK | IRQ_LEVEL | IRQ_PER_CPU | IRQ_NOPROBE |
				   IRQ_NOREQUEST | IRQ_NOAUTOEN | IRQ_NO_BALANCING |
				   IRQ_MOVE_PCNTXT | IRQ_NESTED_THREAD | IRQ_NOTHREAD |
				   IRQ_PER_CPU_DEVID | IRQ_IS_POLLED));

// State bits of irq_data (state_use_accessors); the low four hold the
// trigger type.
enum : unsigned int {
	IRQD_TRIGGER_MASK = 0xf,
	IRQD_SETAFFINITY_PENDING = 0x100,
	IRQD_NO_BALANCING = 0x400,
	IRQD_PER_CPU = 0x800,
	IRQD_AFFINITY_SET = 0x1000,
	IRQD_LEVEL = 0x2000,
	IRQD_WAKEUP_STATE = 0x4000,
	IRQD_MOVE_PCNTXT = 0x8000,
	IRQD_IRQ_DISABLED = 0x10000,
	IRQD_IRQ_MASKED = 0x20000,
	IRQD_IRQ_INPROGRESS = 0x40000,
};

// Results of irq_set_affinity and irq_set_type.
enum {
	IRQ_SET_MASK_OK = 0,        // the core copies the mask into the line's affinity
	IRQ_SET_MASK_OK_NOCOPY = 1, // the chip stored it itself
};

// The per-line data every chip operation receives; first in each
// descriptor.
struct irq_data {
	u32 mask;
	unsigned int irq;
	unsigned long hwirq;
	unsigned int node;
	// IRQD_* bits; changed under the descriptor lock.
	unsigned int state_use_accessors;
	// Never null: no_irq_chip when the line has none.
	struct irq_chip *chip;
	struct irq_domain *domain;
	void *handler_data;
	void *chip_data;
	struct msi_desc *msi_desc;
	cpumask_var_t affinity;
};

// Controller flags (irq_chip.flags).
enum : unsigned long {
	IRQCHIP_SET_TYPE_MASKED = 0x1,
	IRQCHIP_EOI_IF_HANDLED = 0x2,
	IRQCHIP_MASK_ON_SUSPEND = 0x4,
	IRQCHIP_ONOFFLINE_ENABLED = 0x8,
	IRQCHIP_SKIP_SET_WAKE = 0x10,
	IRQCHIP_ONESHOT_SAFE = 0x20,
	IRQCHIP_EOI_THREADED = 0x40,
};

// A controller's operations, in slot order. Only name is required; which
// others a flow handler needs is said with each handler.
struct irq_chip {
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_cpu_online)(struct irq_data *data);
	void (*irq_cpu_offline)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	unsigned long flags;
};

// State accessors. Callers hold the descriptor lock for the setters.
static inline unsigned int irqd_get_trigger_type(const struct irq_data *d)
{
	return d->state_use_accessors & IRQD_TRIGGER_MASK;
}
static inline void irqd_set_trigger_type(struct irq_data *d, unsigned int type)
{
	d->state_use_accessors = (d->state_use_accessors & ~IRQD_TRIGGER_MASK) | (type & IRQD_TRIGGER_MASK);
}
static inline bool irqd_is_level_type(const struct irq_data *d) { return d->state_use_accessors & IRQD_LEVEL; }
static inline bool irqd_is_per_cpu(const struct irq_data *d) { return d->state_use_accessors & IRQD_PER_CPU; }
static inline bool irqd_can_balance(const struct irq_data *d)
{
	return !(d->state_use_accessors & (IRQD_PER_CPU | IRQD_NO_BALANCING));
}
static inline bool irqd_affinity_was_set(const struct irq_data *d) { return d->state_use_accessors & IRQD_AFFINITY_SET; }
static inline bool irqd_is_setaffinity_pending(const struct irq_data *d)
{
	return d->state_use_accessors & IRQD_SETAFFINITY_PENDING;
}
static inline bool irqd_is_wakeup_set(const struct irq_data *d) { return d->state_use_accessors & IRQD_WAKEUP_STATE; }
static inline bool irqd_can_move_in_process_context(const struct irq_data *d)
{
	return d->state_use_accessors & IRQD_MOVE_PCNTXT;
}
static inline bool irqd_irq_disabled(const struct irq_data *d) { return d->state_use_accessors & IRQD_IRQ_DISABLED; }
static inline bool irqd_irq_masked(const struct irq_data *d) { return d->state_use_accessors & IRQD_IRQ_MASKED; }
static inline bool irqd_irq_inprogress(const struct irq_data *d) { return d->state_use_accessors & IRQD_IRQ_INPROGRESS; }
static inline unsigned long irqd_to_hwirq(const struct irq_data *d) { return d->hwirq; }
static inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }
static inline void *irq_data_get_irq_handler_data(struct irq_data *d) { return d->handler_data; }
static inline struct cpumask *irq_data_get_affinity_mask(struct irq_data *d) { return d->affinity; }

extern "C" {
// The chips of lines without a controller ("none") and of lines that need
// no controller work ("dummy").
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

// Chip and handler set-up; 0 or -EINVAL (no descriptor, or a per-CPU
// device-identifier line for the global forms).
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name);
struct irq_data *irq_get_irq_data(unsigned int irq);

// Flow handlers.
void handle_level_irq(unsigned int irq, struct irq_desc *desc);
void handle_edge_irq(unsigned int irq, struct irq_desc *desc);
void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
void handle_simple_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc);
void handle_bad_irq(unsigned int irq, struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

// Applies a pending affinity change; called by chips while acknowledging.
void irq_move_irq(struct irq_data *data);
void irq_move_masked_irq(struct irq_data *data);

void irq_cpu_online(void);
void irq_cpu_offline(void);

// Dynamic numbers set up at the platform.
unsigned int irq_alloc_hwirqs(int cnt, int node);
void irq_free_hwirqs(unsigned int from, int cnt);

int irq_set_percpu_devid(unsigned int irq);

// Platform hooks of the descriptor allocator, with defaults for a platform
// without its own.
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);
int arch_setup_hwirq(unsigned int irq, int node);
void arch_teardown_hwirq(unsigned int irq);
// Acknowledges an interrupt nobody claimed; the platform reports it.
void ack_bad_irq(unsigned int irq);
}

static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 0, nullptr);
}
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 1, nullptr);
}
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
	if (nest)
		irq_set_status_flags(irq, IRQ_NESTED_THREAD);
	else
		irq_clear_status_flags(irq, IRQ_NESTED_THREAD);
}
