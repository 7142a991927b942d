// Deferred interrupt work: a callback queued from any context (NMI
// included) that runs soon after in hard-interrupt context on the same
// processor.
#pragma once

#include <varno/llist.h>

enum : unsigned long {
	IRQ_WORK_FLAG_PENDING = 0x1, // queued, not yet started
	IRQ_WORK_FLAG_BUSY = 0x2,    // queued or running
	IRQ_WORK_FLAG_LAZY = 0x4,    // the next tick is soon enough
	IRQ_WORK_FLAG_CLAIMED = IRQ_WORK_FLAG_PENDING | IRQ_WORK_FLAG_BUSY,
};

struct irq_work {
	// Changed only with compare-and-exchange and exchange.
	unsigned long flags;
	struct llist_node llnode;
	void (*func)(struct irq_work *);
};

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->flags = 0;
	work->llnode.next = nullptr;
	work->func = func;
}

#define DEFINE_IRQ_WORK(name, _f) struct irq_work name = {0, {nullptr}, (_f)}

extern "C" {
bool irq_work_queue(struct irq_work *work);
void irq_work_run(void);
void irq_work_sync(struct irq_work *work);
bool irq_work_needs_cpu(void);
// Sends this processor the interrupt-work vector; the platform provides it
// (nothing is sent without a local APIC: the items wait for the tick).
void arch_irq_work_raise(void);
}
