// NMI handlers: registered by type, offered every NMI of their type.
#pragma once

#include <varno/irq_work.h>
#include <varno/list.h>
#include <varno/types.h>

struct pt_regs;

enum {
	NMI_LOCAL = 0,    // sources of this processor (counters, watchdog, IPIs)
	NMI_UNKNOWN = 1,  // NMIs no local handler and no reason port claimed
	NMI_SERR = 2,     // PCI system error
	NMI_IO_CHECK = 3, // I/O channel check
	NMI_MAX = 4,
};

// Put the action at the head of its list instead of the tail.
#define NMI_FLAG_FIRST 1

// Returns the number of events handled: 0 when the NMI was not its own.
using nmi_handler_t = int (*)(unsigned int type, struct pt_regs *regs);

struct nmiaction {
	struct list_head list;
	nmi_handler_t handler;
	u64 max_duration; // longest run seen, nanoseconds
	// Deferred report of a new longest run (printing is not safe in NMI
	// context).
	struct irq_work irq_work;
	unsigned long flags;
	const char *name; // the key for unregistering
};

// Per-CPU NMI statistics.
struct nmi_stats {
	unsigned int normal;   // events claimed by local handlers
	unsigned int unknown;  // unknown NMIs
	unsigned int external; // NMIs with a reason in the platform port
	unsigned int swallow;  // back-to-back NMIs swallowed
};

extern "C" {
int __register_nmi_handler(unsigned int type, struct nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);
void stop_nmi(void);
void restart_nmi(void);
void local_touch_nmi(void);

extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern u64 nmi_longest_ns;
}
