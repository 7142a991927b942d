// Multicall batching: a per-CPU buffer of hypercall entries, the records
// they point to and the callbacks to run once they are sent.
//
// The buffer is only touched with interrupts off (inside xen_mc_batch ...
// xen_mc_issue, and inside xen_mc_flush) on its own processor, so no lock
// is taken. Interrupt handlers see lazy mode none and never leave work
// queued.
#include "multicalls.h"
#include "multicalls_rules.h"

#include <asm/irqflags.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/string.h>

namespace {

using multicall_rules::MC_ARGS;
using multicall_rules::MC_BATCH;
using multicall_rules::MC_CALLBACKS;

struct mc_callback {
	void (*fn)(void *data);
	void *data;
};

struct mc_buffer {
	unsigned int mcidx; // entries used
	unsigned int argidx; // argument bytes used
	unsigned int cbidx; // callbacks queued
	struct multicall_entry entries[MC_BATCH];
	alignas(8) unsigned char args[MC_ARGS];
	struct mc_callback callbacks[MC_CALLBACKS];
};

DEFINE_PER_CPU(struct mc_buffer, mc_buffer);
// The interrupt flags xen_mc_batch saved, restored by xen_mc_issue.
DEFINE_PER_CPU(unsigned long, xen_mc_irq_flags);

constexpr enum xen_mc_flush_reason trace_reason(multicall_rules::flush_reason r)
{
	return static_cast<enum xen_mc_flush_reason>(r);
}

// Issues one entry as its own hypercall through its slot of the page.
long issue_single(const struct multicall_entry &e)
{
	if (e.op >= HYPERCALL_SLOTS)
		return -ENOSYS;
	register unsigned long rdi asm("rdi") = e.args[0];
	register unsigned long rsi asm("rsi") = e.args[1];
	register unsigned long rdx asm("rdx") = e.args[2];
	register unsigned long r10 asm("r10") = e.args[3];
	register unsigned long r8 asm("r8") = e.args[4];
	long result;
	const unsigned long slot = reinterpret_cast<unsigned long>(hypercall_page) + e.op * HYPERCALL_SLOT_SIZE;
	asm volatile("call *%[slot]"
		     : "=a"(result), "+r"(rdi), "+r"(rsi), "+r"(rdx), "+r"(r10), "+r"(r8)
		     : [slot] "r"(slot)
		     : "memory", "cc", "rcx", "r11");
	return result;
}

// Grows the last entry of hypercall `op` by one record of `size` bytes,
// or queues a new entry for it, and copies the record in.
template <unsigned int Op, typename Record>
void extend_array(const Record *record)
{
	struct multicall_space mcs = xen_mc_extend_args(Op, sizeof(*record));
	if (mcs.mc) {
		mcs.mc->args[1]++;
	} else {
		mcs = __xen_mc_entry(sizeof(*record));
		mcs.mc->op = Op;
		mcs.mc->args[0] = reinterpret_cast<unsigned long>(mcs.args);
		mcs.mc->args[1] = 1;
		mcs.mc->args[2] = 0;
		mcs.mc->args[3] = DOMID_SELF;
	}
	memcpy(mcs.args, record, sizeof(*record));
}

} // namespace

extern "C" {

void xen_mc_flush(void)
{
	IrqSaveGuard irqs;
	struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
	trace_xen_mc_flush(b->mcidx, b->argidx, b->cbidx);
	unsigned int failures = 0;
	switch (b->mcidx) {
	case 0:
		BUG_ON(b->argidx != 0);
		break;
	case 1: {
		struct multicall_entry &e = b->entries[0];
		e.result = issue_single(e);
		if (e.result < 0)
			failures = 1;
		break;
	}
	default:
		if (HYPERVISOR_multicall(b->entries, b->mcidx) != 0)
			BUG();
		for (unsigned int i = 0; i < b->mcidx; i++)
			if (b->entries[i].result < 0)
				failures++;
		break;
	}
	b->mcidx = 0;
	b->argidx = 0;
	for (unsigned int i = 0; i < b->cbidx; i++)
		b->callbacks[i].fn(b->callbacks[i].data);
	b->cbidx = 0;
	WARN_ON(failures);
}
EXPORT_SYMBOL(xen_mc_flush);

struct multicall_space __xen_mc_entry(size_t args)
{
	struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
	BUG_ON(b->argidx >= MC_ARGS);
	trace_xen_mc_entry_alloc(args);
	const multicall_rules::flush_reason reason = multicall_rules::entry_flush(b->mcidx, b->argidx, args);
	if (reason != multicall_rules::flush_reason::none) {
		trace_xen_mc_flush_reason(trace_reason(reason));
		xen_mc_flush();
	}
	const unsigned int argidx = multicall_rules::aligned_args(b->argidx);
	struct multicall_space ret = {&b->entries[b->mcidx], &b->args[argidx]};
	b->mcidx++;
	b->argidx = argidx + static_cast<unsigned int>(args);
	BUG_ON(b->argidx >= MC_ARGS);
	return ret;
}
EXPORT_SYMBOL(__xen_mc_entry);

struct multicall_space xen_mc_extend_args(unsigned long op, size_t size)
{
	struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
	BUG_ON(b->argidx >= MC_ARGS);
	const u64 last_op = b->mcidx ? b->entries[b->mcidx - 1].op : 0;
	const multicall_rules::extend_result res =
		multicall_rules::extend_check(b->mcidx, last_op, op, b->argidx, size);
	struct multicall_space ret = {nullptr, nullptr};
	if (res == multicall_rules::extend_result::ok) {
		ret.mc = &b->entries[b->mcidx - 1];
		ret.args = &b->args[b->argidx];
		b->argidx += static_cast<unsigned int>(size);
	}
	trace_xen_mc_extend_args(op, size, static_cast<enum xen_mc_extend_args>(res));
	return ret;
}
EXPORT_SYMBOL(xen_mc_extend_args);

void xen_mc_callback(void (*fn)(void *data), void *data)
{
	struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
	trace_xen_mc_callback(fn, data);
	if (multicall_rules::callback_flush(b->cbidx)) {
		trace_xen_mc_flush_reason(XEN_MC_FL_CALLBACK);
		xen_mc_flush();
	}
	b->callbacks[b->cbidx++] = {fn, data};
}
EXPORT_SYMBOL(xen_mc_callback);

// A batch section spans two calls, so its interrupt switch cannot be a
// guard: the flags live in xen_mc_irq_flags from here to xen_mc_issue.
void xen_mc_batch(void)
{
	unsigned long flags;
	local_irq_save(flags); // restored by xen_mc_issue
	*this_cpu_ptr(&xen_mc_irq_flags) = flags;
	trace_xen_mc_batch(paravirt_get_lazy_mode());
}
EXPORT_SYMBOL(xen_mc_batch);

void xen_mc_issue(unsigned mode)
{
	trace_xen_mc_issue(static_cast<enum paravirt_lazy_mode>(mode));
	if (multicall_rules::issue_flushes(paravirt_get_lazy_mode(), mode))
		xen_mc_flush();
	local_irq_restore(*this_cpu_ptr(&xen_mc_irq_flags)); // saved by xen_mc_batch
}
EXPORT_SYMBOL(xen_mc_issue);

void xen_extend_mmu_update(const struct mmu_update *update)
{
	extend_array<__HYPERVISOR_mmu_update>(update);
}
EXPORT_SYMBOL(xen_extend_mmu_update);

void xen_extend_mmuext_op(const struct mmuext_op *op)
{
	extend_array<__HYPERVISOR_mmuext_op>(op);
}
EXPORT_SYMBOL(xen_extend_mmuext_op);

} // extern "C"
