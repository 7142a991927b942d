// NMI dispatch: each NMI is offered to the handlers registered for its
// type; what no local handler claims is looked up in the platform's NMI
// reason port, and what that does not explain is reported as unknown.
//
// Handlers are registered from ordinary context; the NMI side walks the
// lists without a lock (an NMI cannot wait for one), so entries are
// published and unpublished with release stores and removal waits for a
// grace period before the caller may free the action.
#include <asm/x86_init.h>
#include <asm/hardirq.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/kdebug.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/trace/nmi.h>
#include <asm/traps.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/nmi.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/sched/clock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/kprobes.h>

namespace {

struct nmi_desc {
	spinlock_t lock; // serialises registration; never taken by an NMI
	struct list_head head;
};

#define NMI_DESC_INIT(n) {__SPIN_LOCK_UNLOCKED(nmi_descs[n].lock), LIST_HEAD_INIT(nmi_descs[n].head)}
nmi_desc nmi_descs[NMI_MAX] = {NMI_DESC_INIT(0), NMI_DESC_INIT(1), NMI_DESC_INIT(2),
			       NMI_DESC_INIT(3)};
static_assert(NMI_MAX == 4);

// The system control port B, whose low bits also drive the PIT's channel
// 2: bit 7 a PCI system error, bit 6 an I/O check; writing bits 2 and 3
// clears and masks those lines.
constexpr u16 NMI_REASON_PORT = PIT_PORT_B;
constexpr u8 NMI_REASON_SERR = 0x80;
constexpr u8 NMI_REASON_IOCHK = 0x40;
constexpr u8 NMI_REASON_CLEAR_SERR = 0x04;
constexpr u8 NMI_REASON_CLEAR_IOCHK = 0x08;
constexpr u8 NMI_REASON_CLEAR_MASK = 0x0f;

// Serialises the reason port between processors.
DEFINE_RAW_SPINLOCK(nmi_reason_lock);

int ignore_nmis;

DEFINE_PER_CPU(struct nmi_stats, nmi_stats);
DEFINE_PER_CPU(unsigned long, last_nmi_rip);
DEFINE_PER_CPU(bool, swallow_nmi);
DEFINE_PER_CPU(int, update_debug_stack);

nmi_desc *desc_of(unsigned int type)
{
	return &nmi_descs[type];
}

DEFINE_RATELIMIT_STATE(nmi_duration_ratelimit, 5 * HZ, 10);

// Reports a new longest run, out of NMI context.
void nmi_max_handler(struct irq_work *w)
{
	struct nmiaction *a = container_of(w, struct nmiaction, irq_work);
	u64 duration = __atomic_load_n(&a->max_duration, __ATOMIC_RELAXED);
	unsigned long remainder_ns = static_cast<unsigned long>(duration % 1000000);
	u64 whole_msecs = duration / 1000000;
	if (__ratelimit(&nmi_duration_ratelimit))
		printk(KERN_INFO "INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n",
		       reinterpret_cast<void *>(a->handler), static_cast<long long>(whole_msecs),
		       static_cast<int>(remainder_ns / 1000));
}

extern "C" {
constinit struct tracepoint __tracepoint_nmi_handler = tracepoint_init("nmi_handler");
}

int nmi_handle(unsigned int type, struct pt_regs *regs)
{
	nmi_desc *desc = desc_of(type);
	int handled = 0;

	RcuReadGuard guard;
	for (struct list_head *pos = __atomic_load_n(&desc->head.next, __ATOMIC_ACQUIRE);
	     pos != &desc->head; pos = __atomic_load_n(&pos->next, __ATOMIC_ACQUIRE)) {
		struct nmiaction *a = list_entry(pos, struct nmiaction, list);
		u64 start = sched_clock();
		int thishandled = a->handler(type, regs);
		handled += thishandled;
		u64 delta = sched_clock() - start;
		trace_nmi_handler(reinterpret_cast<void *>(a->handler), static_cast<s64>(delta), thishandled);
		if (delta < nmi_longest_ns || delta < a->max_duration)
			continue;
		a->max_duration = delta;
		irq_work_queue(&a->irq_work);
	}
	return handled;
}

[[noreturn]] void nmi_panic(const char *msg)
{
	panic("%s", msg);
}

void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;
	printk(KERN_EMERG "NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
	       smp_processor_id());
	// A memory-error reporting driver, once there is one, takes it here.
	if (panic_on_unrecovered_nmi)
		nmi_panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
	outb((reason & 0x0b) | NMI_REASON_CLEAR_SERR, NMI_REASON_PORT);
}

void io_check_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_IO_CHECK, regs))
		return;
	printk(KERN_EMERG "NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n",
	       reason, smp_processor_id());
	show_regs(regs);
	if (panic_on_io_nmi)
		nmi_panic("NMI IOCK error: Not continuing");
	// Mask the line for about two seconds, then let it through again.
	outb((reason & 0x07) | NMI_REASON_CLEAR_IOCHK, NMI_REASON_PORT);
	for (int i = 19999; i; i--) {
		touch_nmi_watchdog();
		udelay(100);
	}
	outb(reason & 0x07, NMI_REASON_PORT);
}

void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
	int handled = nmi_handle(NMI_UNKNOWN, regs);
	if (handled) {
		this_cpu_ptr(&nmi_stats)->unknown += static_cast<unsigned int>(handled);
		return;
	}
	this_cpu_ptr(&nmi_stats)->unknown++;
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
	       smp_processor_id());
	printk(KERN_EMERG "Do you have a strange power saving mode enabled?\n");
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
}

void default_do_nmi(struct pt_regs *regs)
{
	bool b2b = regs->ip == this_cpu_read(last_nmi_rip);
	if (!b2b)
		this_cpu_write(swallow_nmi, false);
	this_cpu_write(last_nmi_rip, regs->ip);

	int handled = nmi_handle(NMI_LOCAL, regs);
	this_cpu_ptr(&nmi_stats)->normal += static_cast<unsigned int>(handled);
	if (handled) {
		// Two sources fired: the NMI that follows may be the second,
		// already handled.
		if (handled > 1)
			this_cpu_write(swallow_nmi, true);
		return;
	}

	unsigned char reason;
	{
		// Taken only here, in NMI context: the plain guard suffices.
		RawSpinLockGuard guard(nmi_reason_lock);
		reason = x86_platform.get_nmi_reason();
		if (reason & (NMI_REASON_SERR | NMI_REASON_IOCHK)) {
			if (reason & NMI_REASON_SERR)
				pci_serr_error(reason, regs);
			else
				io_check_error(reason, regs);
			this_cpu_ptr(&nmi_stats)->external++;
			return;
		}
	}

	if (b2b && this_cpu_read(swallow_nmi)) {
		this_cpu_ptr(&nmi_stats)->swallow++;
		return;
	}
	unknown_nmi_error(reason, regs);
}

} // namespace

extern "C" {

int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
u64 nmi_longest_ns = 1000000;

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	if (!action->handler || type >= NMI_MAX)
		return -EINVAL;
	nmi_desc *desc = desc_of(type);
	init_irq_work(&action->irq_work, nmi_max_handler);

	SpinLockIrqSaveGuard guard(desc->lock);
	// The reason-port types take one handler each.
	WARN_ONCE(type == NMI_UNKNOWN && !list_empty(&desc->head), "NMI: second unknown handler\n");
	WARN_ONCE(type == NMI_SERR && !list_empty(&desc->head), "NMI: second SERR handler\n");
	WARN_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head), "NMI: second IOCK handler\n");

	// Linked fully before it is published, so an NMI walking the list
	// sees it whole or not at all.
	struct list_head *prev = (action->flags & NMI_FLAG_FIRST) ? &desc->head : desc->head.prev;
	struct list_head *next = prev->next;
	action->list.next = next;
	action->list.prev = prev;
	next->prev = &action->list;
	__atomic_store_n(&prev->next, &action->list, __ATOMIC_RELEASE);
	return 0;
}
EXPORT_SYMBOL(__register_nmi_handler);

void unregister_nmi_handler(unsigned int type, const char *name)
{
	if (type >= NMI_MAX)
		return;
	nmi_desc *desc = desc_of(type);
	bool found = false;
	{
		SpinLockIrqSaveGuard guard(desc->lock);
		for (struct list_head *pos = desc->head.next; pos != &desc->head; pos = pos->next) {
			struct nmiaction *a = list_entry(pos, struct nmiaction, list);
			if (strcmp(a->name, name))
				continue;
			WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", a->name);
			// The removed entry keeps its next link, so a walker on
			// it carries on.
			pos->next->prev = pos->prev;
			__atomic_store_n(&pos->prev->next, pos->next, __ATOMIC_RELEASE);
			found = true;
			break;
		}
	}
	if (found)
		synchronize_sched();
}
EXPORT_SYMBOL_GPL(unregister_nmi_handler);

void do_nmi(struct pt_regs *regs, long)
{
	// The NMI interrupted a handler on the debug stack: debug exceptions
	// and breakpoints inside this NMI must not reuse that stack.
	if (is_debug_stack(regs->sp)) {
		debug_stack_set_zero();
		this_cpu_write(update_debug_stack, 1);
	}

	BUG_ON(in_nmi());
	nmi_enter();
	rcu_nmi_enter();
	inc_irq_stat(__nmi_count);
	if (!__atomic_load_n(&ignore_nmis, __ATOMIC_RELAXED))
		default_do_nmi(regs);
	rcu_nmi_exit();
	nmi_exit();

	if (this_cpu_read(update_debug_stack)) {
		debug_stack_reset();
		this_cpu_write(update_debug_stack, 0);
	}
}

void stop_nmi(void)
{
	__atomic_fetch_add(&ignore_nmis, 1, __ATOMIC_SEQ_CST);
}

void restart_nmi(void)
{
	__atomic_fetch_sub(&ignore_nmis, 1, __ATOMIC_SEQ_CST);
}

void local_touch_nmi(void)
{
	this_cpu_write(last_nmi_rip, 0UL);
}
EXPORT_SYMBOL_GPL(local_touch_nmi);

} // extern "C"

boot_flag("unknown_nmi_panic", unknown_nmi_panic, 1);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&::__tracepoint_nmi_handler,
};

// On the trap, fault and NMI paths a probe's own handling runs through:
// a probe here would recurse, so none may be placed.
NOKPROBE_SYMBOL(do_nmi);
NOKPROBE_SYMBOL(default_do_nmi);
NOKPROBE_SYMBOL(unknown_nmi_error);
NOKPROBE_SYMBOL(io_check_error);
NOKPROBE_SYMBOL(pci_serr_error);
NOKPROBE_SYMBOL(nmi_handle);
