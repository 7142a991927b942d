// The interrupt trace events (system "irq"): each interrupt handler run,
// and each softirq raised, entered and left. Records start with the
// tracing header; their layouts are seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/interrupt.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_irq_handler_entry;
extern struct tracepoint __tracepoint_irq_handler_exit;
extern struct tracepoint __tracepoint_softirq_entry;
extern struct tracepoint __tracepoint_softirq_exit;
extern struct tracepoint __tracepoint_softirq_raise;
}

// (interrupt, action): before and after the action's handler.
inline constexpr tracepoint_event<__tracepoint_irq_handler_entry, int, struct irqaction *> trace_irq_handler_entry;
// (interrupt, action, the handler's result)
inline constexpr tracepoint_event<__tracepoint_irq_handler_exit, int, struct irqaction *, int> trace_irq_handler_exit;
// (softirq number)
inline constexpr tracepoint_event<__tracepoint_softirq_entry, unsigned int> trace_softirq_entry;
inline constexpr tracepoint_event<__tracepoint_softirq_exit, unsigned int> trace_softirq_exit;
inline constexpr tracepoint_event<__tracepoint_softirq_raise, unsigned int> trace_softirq_raise;

// The handler's name follows the fixed part.
struct irq_handler_entry_record {
	struct trace_entry ent;
	int irq;
	u32 name;

	static size_t dynamic_size(int, struct irqaction *action) { return ftrace_str_size(action->name); }
	void assign(int i, struct irqaction *action)
	{
		irq = i;
		ftrace_str_packer(this, sizeof(*this)).assign(&name, action->name);
	}
};
static_assert(__builtin_offsetof(irq_handler_entry_record, irq) == 8);
static_assert(__builtin_offsetof(irq_handler_entry_record, name) == 12);
static_assert(sizeof(irq_handler_entry_record) == 16);

struct irq_handler_exit_record {
	struct trace_entry ent;
	int irq;
	int ret;

	void assign(int i, struct irqaction *, int r)
	{
		irq = i;
		ret = r;
	}
};
static_assert(__builtin_offsetof(irq_handler_exit_record, ret) == 12);
static_assert(sizeof(irq_handler_exit_record) == 16);

struct softirq_record {
	struct trace_entry ent;
	unsigned int vec;

	void assign(unsigned int nr) { vec = nr; }
};
static_assert(__builtin_offsetof(softirq_record, vec) == 8);
static_assert(sizeof(softirq_record) == 12);
