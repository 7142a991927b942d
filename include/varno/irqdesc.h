// Interrupt descriptors: one per interrupt number in use, found through a
// lock-free radix tree; created disabled with no chip and the bad-interrupt
// flow handler.
#pragma once

#include <varno/atomic.h>
#include <varno/irq.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

struct irqaction;
struct irq_affinity_notify;
struct proc_dir_entry;
struct module;

// The compiled-in ceiling: 256 vectors plus 64 for each of 512 processors.
#define NR_IRQS 33024
// The hard upper bound of any interrupt number and the size of the
// allocation map.
#define IRQ_BITMAP_BITS (NR_IRQS + 8196)
static_assert(IRQ_BITMAP_BITS == 41220);
#define NR_IRQS_LEGACY 16

// Core state bits (core_internal_state__do_not_mess_with_it).
enum : unsigned int {
	IRQS_AUTODETECT = 0x1,
	IRQS_SPURIOUS_DISABLED = 0x2,
	IRQS_POLL_INPROGRESS = 0x8,
	IRQS_ONESHOT = 0x20,
	IRQS_REPLAY = 0x40,
	IRQS_WAITING = 0x80,
	IRQS_PENDING = 0x200,
	IRQS_SUSPENDED = 0x800,
};

struct irq_desc {
	struct irq_data irq_data;
	// This line's count on each processor (per-CPU pointer).
	unsigned int *kstat_irqs;
	irq_flow_handler_t handle_irq;
	// Registered handlers; changed under lock, walked by the flow handler
	// with the lock dropped but IRQD_IRQ_INPROGRESS set.
	struct irqaction *action;
	unsigned int status_use_accessors;
	unsigned int core_internal_state__do_not_mess_with_it;
	// Disable nesting; 0 means enabled.
	unsigned int depth;
	unsigned int wake_depth;
	unsigned int irq_count;
	unsigned long last_unhandled;
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	// Guards every field above and below; taken with interrupts off and
	// never held while handlers run.
	raw_spinlock_t lock;
	struct cpumask *percpu_enabled;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notify;
	cpumask_var_t pending_mask;
	// One bit per one-shot thread woken and not yet finished.
	unsigned long threads_oneshot;
	atomic_t threads_active;
	wait_queue_head_t wait_for_threads;
	struct proc_dir_entry *dir;
	int parent_irq;
	struct module *owner;
	const char *name;
};

extern "C" {
// Current exclusive upper bound of interrupt numbers.
extern int nr_irqs;
extern struct cpumask irq_default_affinity;

struct irq_desc *irq_to_desc(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);
// Runs the line's flow handler; -EINVAL when the number has no descriptor.
int generic_handle_irq(unsigned int irq);
// cnt descriptors at irq exactly, or (irq = -1) anywhere at or above from.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner);
void irq_free_descs(unsigned int from, unsigned int cnt);
void irq_lock_sparse(void);
void irq_unlock_sparse(void);

unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);

int early_irq_init(void);

// Locked access. check: bit 1 = check the per-CPU device-identifier mark,
// bit 2 = require it (else refuse it).
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);
}

#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 0, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
#define irq_alloc_desc_from(from, node) irq_alloc_descs(-1, from, 1, node)
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

// Holds sparse_irq_lock: while held no descriptor leaves the number map
// or is freed, so one looked up may be locked and used.
class [[nodiscard]] IrqSparseLockGuard {
public:
	IrqSparseLockGuard() { irq_lock_sparse(); }
	~IrqSparseLockGuard() { irq_unlock_sparse(); }
	IrqSparseLockGuard(const IrqSparseLockGuard &) = delete;
	IrqSparseLockGuard &operator=(const IrqSparseLockGuard &) = delete;
};

#define for_each_irq_desc(irq, desc)                                               \
	for ((irq) = 0, (desc) = irq_to_desc(0); (int)(irq) < nr_irqs;             \
	     (irq)++, (desc) = irq_to_desc(irq))                                   \
		if (!(desc))                                                       \
			;                                                          \
		else

static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_chip_data(struct irq_desc *desc) { return desc->irq_data.chip_data; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_data.handler_data; }
static inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }

static inline void generic_handle_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	desc->handle_irq(irq, desc);
}

static inline struct irq_chip *irq_get_chip(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? desc->irq_data.chip : nullptr;
}
static inline void *irq_get_chip_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? desc->irq_data.chip_data : nullptr;
}
static inline void *irq_get_handler_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? desc->irq_data.handler_data : nullptr;
}
static inline unsigned int irq_get_trigger_type(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? irqd_get_trigger_type(d) : 0;
}
static inline bool irq_has_action(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->action;
}
// Whether a line is per CPU; the legacy and IO-APIC code ask this.
static inline bool irq_is_percpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && (desc->status_use_accessors & IRQ_PER_CPU);
}
