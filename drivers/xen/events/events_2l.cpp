// The two-level event-channel interface: the pending and mask bits of
// 4,096 ports in two bitmaps of the shared-info page, and per virtual CPU a
// selector word saying which 64-port words hold new pending bits.
//
// The shared bitmaps change under the hypervisor at any time: every write
// is a locked bit operation, and the selector is taken with one atomic
// exchange before the bitmaps are read. Each CPU's own bitmap of the ports
// it serves and its resume point are touched only by its upcall and by
// binding (under the core's mapping mutex).
#define pr_fmt(fmt) "xen:events: " fmt

#include <asm/bitops.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <asm/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/spinlock.h>
#include <varno/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/interface/xen.h>

#include "events_2l_rules.h"
#include "events_internal.h"

namespace {

using evtchn_2l::BITS_PER_WORD;
using evtchn_2l::NR_CHANNELS;
using evtchn_2l::NR_WORDS;

static_assert(sizeof(unsigned long) * 8 == BITS_PER_WORD);

// Per CPU: the ports delivered on this CPU, and where its next scan starts.
struct CpuEvtchnMask {
	unsigned long bits[NR_WORDS];
};
DEFINE_PER_CPU(CpuEvtchnMask, cpu_evtchn_mask);
DEFINE_PER_CPU(evtchn_2l::ResumePoint, resume_point);

unsigned long *pending_words() { return HYPERVISOR_shared_info->evtchn_pending; }
unsigned long *mask_words() { return HYPERVISOR_shared_info->evtchn_mask; }
unsigned long *cpu_bits(unsigned int cpu) { return per_cpu(cpu_evtchn_mask, cpu).bits; }

unsigned int evtchn_2l_max_channels() { return NR_CHANNELS; }

void evtchn_2l_bind_to_cpu(struct irq_info *info, unsigned int cpu)
{
	clear_bit(info->evtchn, cpu_bits(info->cpu));
	set_bit(info->evtchn, cpu_bits(cpu));
}

void evtchn_2l_clear_pending(unsigned int port) { clear_bit(port, pending_words()); }
void evtchn_2l_set_pending(unsigned int port) { set_bit(port, pending_words()); }
bool evtchn_2l_is_pending(unsigned int port) { return test_bit(port, pending_words()); }
bool evtchn_2l_test_and_set_mask(unsigned int port) { return test_and_set_bit(port, mask_words()); }
void evtchn_2l_mask(unsigned int port) { set_bit(port, mask_words()); }

void hypervisor_unmask(unsigned int port)
{
	struct evtchn_unmask unmask = {port};
	(void)HYPERVISOR_event_channel_op(EVTCHNOP_unmask, &unmask);
}

void evtchn_2l_unmask(unsigned int port)
{
	BUG_ON(!irqs_disabled());
	const unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	// Only the hypervisor can raise an event on another CPU.
	if (cpu_from_evtchn(port) != cpu) {
		hypervisor_unmask(port);
		return;
	}
	// Clearing first closes the race with an event pending meanwhile.
	clear_bit(port, mask_words());
	if (!test_bit(port, pending_words()))
		return;
	if (xen_hvm_domain()) {
		// Only the hypervisor's unmask raises the upcall of an HVM guest.
		set_bit(port, mask_words());
		hypervisor_unmask(port);
		return;
	}
	// A paravirtual guest delivers the lost edge itself.
	struct vcpu_info *vcpu_info = __this_cpu_read(xen_vcpu);
	if (!test_and_set_bit(port / BITS_PER_WORD, &vcpu_info->evtchn_pending_sel))
		WRITE_ONCE(vcpu_info->evtchn_upcall_pending, 1);
}

// The ports of word w that this CPU serves now.
unsigned long active_evtchns(unsigned int cpu, unsigned int w)
{
	return READ_ONCE(pending_words()[w]) & cpu_bits(cpu)[w] & ~READ_ONCE(mask_words()[w]);
}

bool port_active(unsigned int cpu, unsigned int port)
{
	return active_evtchns(cpu, port / BITS_PER_WORD) & (1ul << (port % BITS_PER_WORD));
}

void evtchn_2l_handle_events(unsigned int cpu)
{
	// The timer first.
	const int timer = irq_from_virq(cpu, VIRQ_TIMER);
	if (timer != -1) {
		const unsigned int port = evtchn_from_irq(static_cast<unsigned int>(timer));
		if (port && port_active(cpu, port))
			xen_evtchn_dispatch(static_cast<unsigned int>(timer));
	}
	struct vcpu_info *vcpu_info = __this_cpu_read(xen_vcpu);
	const u64 pending = __atomic_exchange_n(&vcpu_info->evtchn_pending_sel, 0ul, __ATOMIC_SEQ_CST);
	evtchn_2l::scan(
		pending, *this_cpu_ptr(&resume_point), [cpu](unsigned int w) { return active_evtchns(cpu, w); },
		[](unsigned int port) {
			const int irq = get_evtchn_to_irq(port);
			if (irq != -1)
				xen_evtchn_dispatch(static_cast<unsigned int>(irq));
		});
}

constexpr struct evtchn_ops evtchn_ops_2l = {
	evtchn_2l_max_channels, evtchn_2l_max_channels, nullptr, evtchn_2l_bind_to_cpu,
	evtchn_2l_clear_pending, evtchn_2l_set_pending, evtchn_2l_is_pending, evtchn_2l_test_and_set_mask,
	evtchn_2l_mask, evtchn_2l_unmask, evtchn_2l_handle_events, nullptr,
};

// Guards the debug dump's lines against each other.
constinit DEFINE_SPINLOCK(debug_lock);

// One section of the dump, composed whole and logged as one record.
constinit char dump_buffer[2048]; // debug_lock

void dump_words(const char *title, unsigned int cpu, unsigned long (*word)(unsigned int cpu, unsigned int w))
{
	size_t len = static_cast<size_t>(snprintf(dump_buffer, sizeof(dump_buffer), "%s", title));
	for (int i = NR_WORDS - 1; i >= 0; i--) {
		const unsigned int w = static_cast<unsigned int>(i);
		if (len < sizeof(dump_buffer))
			len += static_cast<size_t>(snprintf(dump_buffer + len, sizeof(dump_buffer) - len, "%0*lx%s",
							    static_cast<int>(sizeof(unsigned long) * 2),
							    word(cpu, w), i % 8 == 0 ? "\n   " : " "));
	}
	printk("%s", dump_buffer);
}

} // namespace

extern "C" {

void xen_evtchn_2l_init(void)
{
	pr_info("Using 2-level ABI\n");
	evtchn_ops = &evtchn_ops_2l;
}

irqreturn_t xen_debug_interrupt(int, void *)
{
	SpinLockIrqSaveGuard guard(debug_lock);
	struct shared_info *sh = HYPERVISOR_shared_info;
	const unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	const int width = static_cast<int>(sizeof(unsigned long) * 2);
	size_t len = static_cast<size_t>(snprintf(dump_buffer, sizeof(dump_buffer), "\nvcpu %d\n  ", cpu));
	unsigned int i;
	for_each_online_cpu(i) {
		struct vcpu_info *v = per_cpu(xen_vcpu, i);
		int masked = v->evtchn_upcall_mask;
		if (i == cpu) {
			if (struct pt_regs *regs = get_irq_regs())
				masked = !(regs->flags & X86_EFLAGS_IF);
		}
		if (len < sizeof(dump_buffer))
			len += static_cast<size_t>(snprintf(dump_buffer + len, sizeof(dump_buffer) - len,
							    "%d: masked=%d pending=%d event_sel %0*lx\n  ", i, masked,
							    v->evtchn_upcall_pending, width, v->evtchn_pending_sel));
	}
	printk("%s", dump_buffer);
	dump_words("\npending:\n   ", cpu, [](unsigned int, unsigned int w) { return pending_words()[w]; });
	dump_words("\nglobal mask:\n   ", cpu, [](unsigned int, unsigned int w) { return mask_words()[w]; });
	dump_words("\nglobally unmasked:\n   ", cpu,
		   [](unsigned int, unsigned int w) { return pending_words()[w] & ~mask_words()[w]; });
	char title[40];
	snprintf(title, sizeof(title), "\nlocal cpu%d mask:\n   ", cpu);
	dump_words(title, cpu, [](unsigned int c, unsigned int w) { return cpu_bits(c)[w]; });
	dump_words("\nlocally unmasked:\n   ", cpu, [](unsigned int c, unsigned int w) {
		return pending_words()[w] & ~mask_words()[w] & cpu_bits(c)[w];
	});
	printk("\npending list:\n");
	const unsigned long sel = per_cpu(xen_vcpu, cpu)->evtchn_pending_sel;
	for (unsigned int port = 0; port < NR_CHANNELS; port++) {
		if (!test_bit(port, sh->evtchn_pending))
			continue;
		const int irq = get_evtchn_to_irq(port);
		printk("  %d: event %d -> irq %d%s%s%s\n", cpu_from_evtchn(port), port, irq,
		       !(sel & (1ul << (port / BITS_PER_WORD))) ? " l2-clear" : "",
		       test_bit(port, sh->evtchn_mask) ? " globally-masked" : "",
		       !test_bit(port, cpu_bits(cpu)) ? " locally-masked" : "");
	}
	return IRQ_HANDLED;
}

} // extern "C"
