// The FIFO event-channel interface: up to 131,072 ports, each with a
// 32-bit event word in pages the guest hands to the hypervisor, and per
// virtual CPU sixteen priority queues that the hypervisor links through
// those words and announces in the CPU's control block.
//
// Event words are shared with the hypervisor: every change is a locked bit
// operation or a compare-and-swap, and MASKED is cleared only while BUSY is
// clear. Queue heads and control blocks are per CPU and touched only by
// their CPU's upcall, by boot and by resume; the array grows only while a
// port is being bound (under the core's mapping mutex).
#define pr_fmt(fmt) "xen:events: " fmt

#include <asm/bitops.h>
#include <asm/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/panic.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/events.h>

#include "events_fifo_rules.h"
#include "events_internal.h"

namespace {

using evtchn_fifo::MAX_EVENT_ARRAY_PAGES;
using evtchn_fifo::WORDS_PER_PAGE;

// The guest's own head of each queue; 0: read it from the control block.
struct evtchn_fifo_queue {
	u32 head[EVTCHN_FIFO_MAX_QUEUES];
};

DEFINE_PER_CPU(struct evtchn_fifo_control_block *, cpu_control_block);
DEFINE_PER_CPU(struct evtchn_fifo_queue, cpu_queue);

// The array pages, and how many the hypervisor knows. Pages beyond that
// count may still be allocated (kept over a resume) and are reused.
constinit event_word_t *event_array[MAX_EVENT_ARRAY_PAGES];
constinit unsigned int event_array_pages;

event_word_t *event_word_from_port(unsigned int port)
{
	return event_array[evtchn_fifo::page_of(port)] + evtchn_fifo::index_in_page(port);
}

// The locked bit operations act on the aligned 64-bit word holding the
// event word.
unsigned long *word_u64(unsigned int port)
{
	return reinterpret_cast<unsigned long *>(reinterpret_cast<unsigned long>(event_word_from_port(port)) & ~7ul);
}

long word_bit(unsigned int port, unsigned int n) { return evtchn_fifo::bit_in_u64(port, n); }

event_word_t cas_word(event_word_t *word, event_word_t expected, event_word_t desired)
{
	__atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return expected;
}

unsigned int evtchn_fifo_max_channels() { return EVTCHN_FIFO_NR_CHANNELS; }
unsigned int evtchn_fifo_nr_channels() { return event_array_pages * WORDS_PER_PAGE; }

void free_unused_array_pages()
{
	for (unsigned int i = event_array_pages; i < MAX_EVENT_ARRAY_PAGES; i++) {
		if (!event_array[i])
			break;
		free_page(reinterpret_cast<unsigned long>(event_array[i]));
		event_array[i] = nullptr;
	}
}

void init_array_page(event_word_t *page)
{
	for (unsigned int i = 0; i < WORDS_PER_PAGE; i++)
		page[i] = evtchn_fifo::MASKED;
}

int evtchn_fifo_setup(struct irq_info *info)
{
	const unsigned int needed = evtchn_fifo::pages_needed(info->evtchn);
	if (needed > MAX_EVENT_ARRAY_PAGES)
		return -EINVAL;
	int error = 0;
	while (event_array_pages < needed) {
		event_word_t *page = event_array[event_array_pages];
		if (!page) {
			page = reinterpret_cast<event_word_t *>(__get_free_page(GFP_KERNEL));
			if (!page) {
				error = -ENOMEM;
				break;
			}
			event_array[event_array_pages] = page;
		}
		init_array_page(page);
		struct evtchn_expand_array expand = {virt_to_mfn(page)};
		error = HYPERVISOR_event_channel_op(EVTCHNOP_expand_array, &expand);
		if (error < 0)
			break;
		event_array_pages++;
	}
	if (!error)
		return 0;
	if (event_array_pages == 0)
		panic("xen: unable to expand event array with initial page (%d)\n", error);
	pr_err("unable to expand event array (%d)\n", error);
	free_unused_array_pages();
	return error;
}

// The hypervisor queues a port on the virtual CPU it is bound to.
void evtchn_fifo_bind_to_cpu(struct irq_info *, unsigned int) {}

void evtchn_fifo_clear_pending(unsigned int port)
{
	clear_bit(word_bit(port, EVTCHN_FIFO_PENDING), word_u64(port));
}

void evtchn_fifo_set_pending(unsigned int port) { set_bit(word_bit(port, EVTCHN_FIFO_PENDING), word_u64(port)); }

bool evtchn_fifo_is_pending(unsigned int port) { return test_bit(word_bit(port, EVTCHN_FIFO_PENDING), word_u64(port)); }

bool evtchn_fifo_test_and_set_mask(unsigned int port)
{
	return test_and_set_bit(word_bit(port, EVTCHN_FIFO_MASKED), word_u64(port));
}

void evtchn_fifo_mask(unsigned int port) { set_bit(word_bit(port, EVTCHN_FIFO_MASKED), word_u64(port)); }

void evtchn_fifo_unmask(unsigned int port)
{
	BUG_ON(!irqs_disabled());
	event_word_t *word = event_word_from_port(port);
	evtchn_fifo::clear_masked(READ_ONCE(*word), [word](event_word_t expected, event_word_t desired) {
		return cas_word(word, expected, desired);
	});
	// A port that became pending while masked is linked by the hypervisor.
	if (evtchn_fifo_is_pending(port)) {
		struct evtchn_unmask unmask = {port};
		(void)HYPERVISOR_event_channel_op(EVTCHNOP_unmask, &unmask);
	}
}

void consume_one_event(unsigned int cpu, unsigned int q, u32 &ready)
{
	struct evtchn_fifo_control_block *control_block = per_cpu(cpu_control_block, cpu);
	struct evtchn_fifo_queue *queue = &per_cpu(cpu_queue, cpu);
	unsigned int port = queue->head[q];
	if (!port) {
		// The queue was drained: the hypervisor's head is the new one.
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		port = READ_ONCE(control_block->head[q]);
	}
	// The head and the links come from the hypervisor: a port outside the
	// pages it was given ends the queue instead of reaching beyond them.
	if (port == 0 || port >= evtchn_fifo_nr_channels()) {
		ready &= ~(1u << q);
		queue->head[q] = 0;
		return;
	}
	event_word_t *word = event_word_from_port(port);
	const unsigned int next = evtchn_fifo::clear_link(
		READ_ONCE(*word),
		[word](event_word_t expected, event_word_t desired) { return cas_word(word, expected, desired); });
	if (!next)
		ready &= ~(1u << q);
	const event_word_t w = READ_ONCE(*word);
	if ((w & evtchn_fifo::PENDING) && !(w & evtchn_fifo::MASKED)) {
		const int irq = get_evtchn_to_irq(port);
		if (irq != -1)
			xen_evtchn_dispatch(static_cast<unsigned int>(irq));
	}
	queue->head[q] = next;
}

void evtchn_fifo_handle_events(unsigned int cpu)
{
	struct evtchn_fifo_control_block *control_block = per_cpu(cpu_control_block, cpu);
	evtchn_fifo::handle_ready(
		[control_block] { return __atomic_exchange_n(&control_block->ready, 0u, __ATOMIC_SEQ_CST); },
		[cpu](unsigned int q, u32 &ready) { consume_one_event(cpu, q, ready); });
}

int init_control_block(unsigned int cpu, struct evtchn_fifo_control_block *control_block)
{
	memset(control_block, 0, PAGE_SIZE);
	struct evtchn_fifo_queue *queue = &per_cpu(cpu_queue, cpu);
	for (u32 &head : queue->head)
		head = 0;
	struct evtchn_init_control init_control = {};
	init_control.control_gfn = virt_to_mfn(control_block);
	init_control.offset = 0;
	init_control.vcpu = cpu;
	return HYPERVISOR_event_channel_op(EVTCHNOP_init_control, &init_control);
}

void evtchn_fifo_resume()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct evtchn_fifo_control_block *control_block = per_cpu(cpu_control_block, cpu);
		if (!control_block)
			continue;
		// An offline CPU gets a new block when it comes up.
		if (!cpu_online(cpu)) {
			free_page(reinterpret_cast<unsigned long>(control_block));
			per_cpu(cpu_control_block, cpu) = nullptr;
			continue;
		}
		if (init_control_block(cpu, control_block) < 0)
			BUG();
	}
	// The pages stay allocated and are handed over again as ports bind.
	event_array_pages = 0;
}

int evtchn_fifo_alloc_control_block(unsigned int cpu)
{
	auto *control_block = reinterpret_cast<struct evtchn_fifo_control_block *>(get_zeroed_page(GFP_KERNEL));
	if (!control_block)
		return -ENOMEM;
	if (int error = init_control_block(cpu, control_block)) {
		free_page(reinterpret_cast<unsigned long>(control_block));
		return error;
	}
	per_cpu(cpu_control_block, cpu) = control_block;
	return 0;
}

int evtchn_fifo_cpu_notification(struct notifier_block *, unsigned long action, void *hcpu)
{
	const unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	int error = 0;
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_UP_PREPARE && !per_cpu(cpu_control_block, cpu))
		error = evtchn_fifo_alloc_control_block(cpu);
	return error ? NOTIFY_BAD : NOTIFY_OK;
}

constinit struct notifier_block evtchn_fifo_cpu_notifier = {evtchn_fifo_cpu_notification, nullptr, 0};

constexpr struct evtchn_ops evtchn_ops_fifo = {
	evtchn_fifo_max_channels, evtchn_fifo_nr_channels,   evtchn_fifo_setup,
	evtchn_fifo_bind_to_cpu,  evtchn_fifo_clear_pending, evtchn_fifo_set_pending,
	evtchn_fifo_is_pending,	  evtchn_fifo_test_and_set_mask, evtchn_fifo_mask,
	evtchn_fifo_unmask,	  evtchn_fifo_handle_events, evtchn_fifo_resume,
};

} // namespace

extern "C" {

int xen_evtchn_fifo_init(void)
{
	const unsigned int cpu = static_cast<unsigned int>(get_cpu());
	const int error = evtchn_fifo_alloc_control_block(cpu);
	put_cpu();
	if (error)
		return error;
	pr_info("Using FIFO-based ABI\n");
	evtchn_ops = &evtchn_ops_fifo;
	register_cpu_notifier(&evtchn_fifo_cpu_notifier);
	return 0;
}

} // extern "C"
