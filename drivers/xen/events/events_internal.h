// What the event-channel core (events_base.cpp) shares with its two port
// interfaces (events_2l.cpp, events_fifo.cpp): the per-interrupt record,
// the port-interface operation table, and the lookups the interfaces'
// event scans use.
#pragma once

#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/types.h>
#include <varno/xen/events.h>

enum xen_irq_type : u32 {
	IRQT_UNBOUND = 0,
	IRQT_PIRQ = 1,
	IRQT_VIRQ = 2,
	IRQT_IPI = 3,
	IRQT_EVTCHN = 4,
};

// Flags of a PIRQ binding (irq_info.u.pirq.flags).
inline constexpr u8 PIRQ_NEEDS_EOI = 1u << 0;
inline constexpr u8 PIRQ_SHAREABLE = 1u << 1;
inline constexpr u8 PIRQ_MSI_GROUP = 1u << 2;

// One per interrupt number of this subsystem, kept as the interrupt's
// handler data. Changed under irq_mapping_update_lock; read without it by
// the upcall and the chips (the fields they read are single aligned
// stores).
struct irq_info {
	struct list_head list; // in xen_irq_list_head, in order of creation
	int refcnt;	       // -1: not reference-counted
	enum xen_irq_type type;
	unsigned int irq;
	unsigned int evtchn; // 0: no port (port 0 is never valid)
	unsigned short cpu;  // the virtual CPU the port is bound to
	union {
		unsigned short virq;
		enum ipi_vector ipi;
		struct {
			unsigned short pirq;
			unsigned short gsi;
			unsigned char vector;
			unsigned char flags;
			u16 domid;
		} pirq;
	} u;
};

// A port interface: where the pending, mask and queue state of ports
// lives. setup and resume may be absent.
struct evtchn_ops {
	unsigned int (*max_channels)(void);
	unsigned int (*nr_channels)(void);
	int (*setup)(struct irq_info *info);
	void (*bind_to_cpu)(struct irq_info *info, unsigned int cpu);
	void (*clear_pending)(unsigned int port);
	void (*set_pending)(unsigned int port);
	bool (*is_pending)(unsigned int port);
	bool (*test_and_set_mask)(unsigned int port);
	void (*mask)(unsigned int port);
	void (*unmask)(unsigned int port);
	void (*handle_events)(unsigned int cpu);
	void (*resume)(void);
};

extern "C" {
// The interface in force, chosen once at boot.
extern const struct evtchn_ops *evtchn_ops;

struct irq_info *info_for_irq(unsigned int irq);
// The timer virtual interrupt's number on a CPU, -1 when unbound.
int irq_from_virq(unsigned int cpu, unsigned int virq);
// Runs an interrupt from an event scan (interrupts off).
void xen_evtchn_dispatch(unsigned int irq);

void xen_evtchn_2l_init(void);
int xen_evtchn_fifo_init(void);
}

static inline unsigned int xen_evtchn_max_channels() { return evtchn_ops->max_channels(); }
static inline int xen_evtchn_port_setup(struct irq_info *info)
{
	return evtchn_ops->setup ? evtchn_ops->setup(info) : 0;
}
static inline void xen_evtchn_port_bind_to_cpu(struct irq_info *info, unsigned int cpu)
{
	evtchn_ops->bind_to_cpu(info, cpu);
}
static inline void clear_evtchn(unsigned int port) { evtchn_ops->clear_pending(port); }
static inline void set_evtchn(unsigned int port) { evtchn_ops->set_pending(port); }
static inline bool test_evtchn(unsigned int port) { return evtchn_ops->is_pending(port); }
static inline bool test_and_set_mask(unsigned int port) { return evtchn_ops->test_and_set_mask(port); }
static inline void mask_evtchn(unsigned int port) { evtchn_ops->mask(port); }
static inline void unmask_evtchn(unsigned int port) { evtchn_ops->unmask(port); }
static inline void xen_evtchn_handle_events(unsigned int cpu) { evtchn_ops->handle_events(cpu); }
static inline void xen_evtchn_resume() { if (evtchn_ops->resume) evtchn_ops->resume(); }

