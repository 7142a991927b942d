// The interrupt-flag operations of a paravirtual Xen guest. Its kernel
// does not turn interrupts on and off with the processor flag: the
// hypervisor delivers events (event channels) unless this virtual CPU's
// evtchn_upcall_mask byte is set, so save, restore, disable and enable
// read and write that byte, and unmasking with an event pending forces the
// delivery with a harmless hypercall.
//
// Two forms: the C routines here, which reach the record through the
// per-CPU xen_vcpu pointer and serve until the record's placement is
// known, and the direct routines of xen-asm_64.S, which address the
// registered per-CPU copy and are copied into the call sites by xen_patch.
#include "cpu.h"

#include "cpu_ops_rules.h"

#include <asm/paravirt.h>
#include <asm/x86_init.h>
#include <asm/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/features.h>
#include <varno/xen/interface/xen.h>

// The numbers the assembly shares, checked against what they stand for.
static_assert(XEN_vcpu_info_pending == __builtin_offsetof(vcpu_info, evtchn_upcall_pending));
static_assert(XEN_vcpu_info_mask == __builtin_offsetof(vcpu_info, evtchn_upcall_mask));
static_assert(XEN_vcpu_info_arch_cr2 ==
	      __builtin_offsetof(vcpu_info, arch) + __builtin_offsetof(arch_vcpu_info, cr2));
static_assert(XEN_HYPERCALL_IRET == __HYPERVISOR_iret * HYPERCALL_SLOT_SIZE);
static_assert(XEN_EFLAGS_IF == xen_cpu_rules::eflags_if);
static_assert(XEN_ENTRY_FRAME_RSP == 5 * sizeof(u64));

namespace {

using namespace xen_cpu_rules;

// This CPU's active record; preemption must be off while it is used.
struct vcpu_info *this_vcpu()
{
	return this_cpu_read(xen_vcpu);
}

// A direct routine and where its call to check_events keeps its
// displacement (null for the two without a call).
struct direct_routine {
	u8 type;
	const void *start;
	const char *end;
	const char *reloc;
};

} // namespace

extern "C" {

unsigned long xen_save_fl(void)
{
	PreemptDisableGuard preempt;
	return flags_of_mask(READ_ONCE(this_vcpu()->evtchn_upcall_mask));
}

void xen_restore_fl(unsigned long flags)
{
	PreemptDisableGuard preempt;
	struct vcpu_info *vcpu = this_vcpu();
	const u8 mask = mask_of_flags(flags);
	WRITE_ONCE(vcpu->evtchn_upcall_mask, mask);
	barrier(); // unmask before checking for pending events
	if (must_force_callback(mask, READ_ONCE(vcpu->evtchn_upcall_pending))) [[unlikely]]
		xen_force_evtchn_callback();
}

void xen_irq_disable(void)
{
	PreemptDisableGuard preempt;
	WRITE_ONCE(this_vcpu()->evtchn_upcall_mask, 1);
}

void xen_irq_enable(void)
{
	PreemptDisableGuard preempt;
	struct vcpu_info *vcpu = this_vcpu();
	WRITE_ONCE(vcpu->evtchn_upcall_mask, 0);
	barrier(); // unmask before checking for pending events
	if (READ_ONCE(vcpu->evtchn_upcall_pending)) [[unlikely]]
		xen_force_evtchn_callback();
}

// Any hypercall makes the hypervisor deliver pending events on its way
// back; asking the version is the cheapest.
void xen_force_evtchn_callback(void)
{
	(void)HYPERVISOR_xen_version(0, nullptr);
}

void xen_safe_halt(void)
{
	// Blocks until an event arrives, unmasking events meanwhile.
	if (HYPERVISOR_sched_op(SCHEDOP_block, nullptr) != 0)
		BUG();
}

void xen_halt(void)
{
	if (xen_save_fl() & eflags_if)
		xen_safe_halt();
	else
		// Nothing can wake a CPU that blocks with events masked.
		(void)HYPERVISOR_vcpu_op(VCPUOP_down, smp_processor_id(), nullptr);
}

void xen_init_irq_ops(void)
{
	// With the vector callback (PVH) the native operations stay.
	if (!xen_feature(XENFEAT_hvm_callback_vector)) {
		pv_irq_ops.save_fl = __raw_callee_save_xen_save_fl;
		pv_irq_ops.restore_fl = __raw_callee_save_xen_restore_fl;
		pv_irq_ops.irq_disable = __raw_callee_save_xen_irq_disable;
		pv_irq_ops.irq_enable = __raw_callee_save_xen_irq_enable;
		pv_irq_ops.safe_halt = xen_safe_halt;
		pv_irq_ops.halt = xen_halt;
		pv_irq_ops.adjust_exception_frame = xen_adjust_exception_frame;
	}
	x86_init.irqs.intr_init = xen_init_IRQ;
}

unsigned int xen_patch(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned int len)
{
	const direct_routine routines[] = {
		{PV_IRQ_PATCH_SAVE_FL, reinterpret_cast<const void *>(xen_save_fl_direct), xen_save_fl_direct_end,
		 nullptr},
		{PV_IRQ_PATCH_RESTORE_FL, reinterpret_cast<const void *>(xen_restore_fl_direct),
		 xen_restore_fl_direct_end, xen_restore_fl_direct_reloc},
		{PV_IRQ_PATCH_IRQ_DISABLE, reinterpret_cast<const void *>(xen_irq_disable_direct),
		 xen_irq_disable_direct_end, nullptr},
		{PV_IRQ_PATCH_IRQ_ENABLE, reinterpret_cast<const void *>(xen_irq_enable_direct),
		 xen_irq_enable_direct_end, xen_irq_enable_direct_reloc},
	};
	for (const direct_routine &r : routines) {
		if (r.type != type)
			continue;
		const char *start = static_cast<const char *>(r.start);
		const unsigned int size = static_cast<unsigned int>(r.end - start);
		if (!direct_routine_fits(have_vcpu_info_placement, size, len))
			break;
		const unsigned int used = paravirt_patch_insns(insnbuf, len, start, r.end);
		if (r.reloc) {
			// The copied call must still reach check_events.
			u8 *at = static_cast<u8 *>(insnbuf) + (r.reloc - start);
			s32 displacement;
			memcpy(&displacement, at, sizeof(displacement));
			displacement = relocate_call(displacement, reinterpret_cast<unsigned long>(start), addr);
			memcpy(at, &displacement, sizeof(displacement));
		}
		return used;
	}
	return paravirt_patch_default(type, clobbers, insnbuf, addr, len);
}

} // extern "C"
