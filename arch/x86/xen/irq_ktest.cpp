// The interrupt-flag operations and the system-call and return paths of a
// paravirtual guest, run here in ring 0 of an HVM kernel: the C routines
// on a scratch vcpu_info pointed at for the test, the direct routines on
// this CPU's registered record (saved and put back), call-site patching
// into a scratch buffer, and the return paths with the stand-in's iret
// capturing the frame they hand the hypervisor. Interrupts stay off while
// a record is borrowed, so no event upcall sees it.
#include "cpu.h"

#include "cpu_ops_rules.h"
#include "standin/standin_cpu.h"
#include "standin/standin_scopes.h"

#include <asm/desc.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <asm/x86_init.h>
#include <asm/xen/hypercall.h>
#include <varno/extable.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/features.h>
#include <varno/xen/interface/xen.h>
#include <varno/xen_standin.h>

namespace {

// Runs a test over the stand-in behind the hypercall page (filled for
// the test's scope when the boot has not filled it yet); skips it on a
// boot without the stand-in.
#define SKIP_UNLESS_STANDIN()                                                      \
	if (!xen_standin_booted())                                                 \
		KT_SKIP("not a Xen guest");                                        \
	XenStandinPageScope standin_page

constinit unsigned int forced;

long count_version(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
	forced++;
	return static_cast<long>(XEN_STANDIN_VERSION);
}

// Counts the hypercalls that force event delivery for the scope.
class ForcingCounter : public XenStandinOverride {
public:
	ForcingCounter() : XenStandinOverride(__HYPERVISOR_xen_version, 0, count_version) {}
};

// This CPU's xen_vcpu pointed at a record of the test's own for the
// scope, with interrupts off.
class BorrowedVcpu {
public:
	BorrowedVcpu() : saved_(this_cpu_read(xen_vcpu)) { this_cpu_write(xen_vcpu, &record); }
	~BorrowedVcpu() { this_cpu_write(xen_vcpu, saved_); }
	struct vcpu_info record = {};
	BorrowedVcpu(const BorrowedVcpu &) = delete;
	BorrowedVcpu &operator=(const BorrowedVcpu &) = delete;

private:
	IrqSaveGuard irqs_;
	struct vcpu_info *saved_;
};

// This CPU's registered record, saved and put back around the scope, with
// interrupts off.
class SavedVcpuInfo {
public:
	SavedVcpuInfo() { memcpy(&saved_, this_cpu_ptr(&xen_vcpu_info), sizeof(saved_)); }
	~SavedVcpuInfo() { memcpy(this_cpu_ptr(&xen_vcpu_info), &saved_, sizeof(saved_)); }
	struct vcpu_info *live() { return this_cpu_ptr(&xen_vcpu_info); }
	SavedVcpuInfo(const SavedVcpuInfo &) = delete;
	SavedVcpuInfo &operator=(const SavedVcpuInfo &) = delete;

private:
	IrqSaveGuard irqs_;
	struct vcpu_info saved_;
};

unsigned long direct_save_fl()
{
	unsigned long r;
	asm volatile("call xen_save_fl_direct" : "=a"(r) : : "cc", "memory");
	return r;
}

void direct_restore_fl(unsigned long flags)
{
	asm volatile("call xen_restore_fl_direct" : : "D"(flags) : "cc", "memory");
}

void direct_irq_disable() { asm volatile("call xen_irq_disable_direct" : : : "cc", "memory"); }

// The target of the rel32 call whose displacement sits at `disp` within a
// copy placed at `site`.
unsigned long call_target(const u8 *copy, unsigned int disp, unsigned long site)
{
	s32 d;
	memcpy(&d, copy + disp, sizeof(d));
	return site + disp + 4 + d;
}

// Whether slot 23 of the filled page reaches the stand-in's iret: a jump
// or call (rel32) to it somewhere in the slot, or its absolute address.
bool iret_slot_ready()
{
	const u8 *slot = reinterpret_cast<const u8 *>(hypercall_page) + XEN_HYPERCALL_IRET;
	const unsigned long target = reinterpret_cast<unsigned long>(xen_standin_iret);
	for (unsigned int i = 0; i + 5 <= HYPERCALL_SLOT_SIZE; i++) {
		if ((slot[i] == 0xe9 || slot[i] == 0xe8) &&
		    call_target(slot, i + 1, reinterpret_cast<unsigned long>(slot)) == target)
			return true;
		u64 abs;
		if (i + 8 <= HYPERCALL_SLOT_SIZE) {
			memcpy(&abs, slot + i, sizeof(abs));
			if (abs == target)
				return true;
		}
	}
	return false;
}

} // namespace

KTEST(xen_irq, c_routines_mask_and_unmask_through_xen_vcpu)
{
	SKIP_UNLESS_STANDIN();
	ForcingCounter counter;
	KT_ASSERT(counter.ok());
	BorrowedVcpu vcpu;
	struct vcpu_info &v = vcpu.record;

	v.evtchn_upcall_mask = 0;
	KT_EXPECT_EQ(xen_save_fl(), 0x200ul);
	KT_EXPECT_EQ(__raw_callee_save_xen_save_fl(), 0x200ul);
	v.evtchn_upcall_mask = 1;
	KT_EXPECT_EQ(xen_save_fl(), 0ul);

	// Restoring without bit 9 masks and never forces, even when pending.
	forced = 0;
	v.evtchn_upcall_mask = 0;
	v.evtchn_upcall_pending = 1;
	xen_restore_fl(0x46);
	KT_EXPECT_EQ(v.evtchn_upcall_mask, 1);
	KT_EXPECT_EQ(forced, 0u);
	// Restoring bit 9 with an event pending forces it once.
	xen_restore_fl(0x246);
	KT_EXPECT_EQ(v.evtchn_upcall_mask, 0);
	KT_EXPECT_EQ(forced, 1u);

	forced = 0;
	xen_irq_disable();
	KT_EXPECT_EQ(v.evtchn_upcall_mask, 1);
	xen_irq_enable();
	KT_EXPECT_EQ(v.evtchn_upcall_mask, 0);
	KT_EXPECT_EQ(forced, 1u);
	v.evtchn_upcall_pending = 0;
	__raw_callee_save_xen_irq_disable();
	KT_EXPECT_EQ(v.evtchn_upcall_mask, 1);
	__raw_callee_save_xen_irq_enable();
	KT_EXPECT_EQ(v.evtchn_upcall_mask, 0);
	__raw_callee_save_xen_restore_fl(0);
	KT_EXPECT_EQ(v.evtchn_upcall_mask, 1);
	KT_EXPECT_EQ(forced, 1u);
}

KTEST(xen_irq, halting_with_events_masked_takes_the_vcpu_down)
{
	SKIP_UNLESS_STANDIN();
	xen_standin_cpu_reset();
	{
		BorrowedVcpu vcpu;
		vcpu.record.evtchn_upcall_mask = 1;
		xen_halt();
	}
	KT_EXPECT_EQ(xen_standin_cpu.downs, 1u);
}

KTEST(xen_irq, direct_routines_are_the_lengths_xen_patch_copies)
{
	auto length = [](const void *start, const char *end) {
		return static_cast<unsigned int>(end - static_cast<const char *>(start));
	};
	KT_EXPECT_EQ(length(reinterpret_cast<const void *>(xen_irq_enable_direct), xen_irq_enable_direct_end),
		     XEN_IRQ_ENABLE_DIRECT_LEN);
	KT_EXPECT_EQ(length(reinterpret_cast<const void *>(xen_irq_disable_direct), xen_irq_disable_direct_end),
		     XEN_IRQ_DISABLE_DIRECT_LEN);
	KT_EXPECT_EQ(length(reinterpret_cast<const void *>(xen_save_fl_direct), xen_save_fl_direct_end),
		     XEN_SAVE_FL_DIRECT_LEN);
	KT_EXPECT_EQ(length(reinterpret_cast<const void *>(xen_restore_fl_direct), xen_restore_fl_direct_end),
		     XEN_RESTORE_FL_DIRECT_LEN);
	KT_EXPECT_EQ(length(reinterpret_cast<const void *>(xen_irq_enable_direct), xen_irq_enable_direct_reloc),
		     XEN_IRQ_ENABLE_DIRECT_CALL);
	KT_EXPECT_EQ(length(reinterpret_cast<const void *>(xen_restore_fl_direct), xen_restore_fl_direct_reloc),
		     XEN_RESTORE_FL_DIRECT_CALL);
}

KTEST(xen_irq, direct_routines_on_the_registered_record)
{
	SKIP_UNLESS_STANDIN();
	ForcingCounter counter;
	KT_ASSERT(counter.ok());
	SavedVcpuInfo saved;
	struct vcpu_info *v = saved.live();
	forced = 0;

	v->evtchn_upcall_pending = 0;
	v->evtchn_upcall_mask = 0;
	const unsigned long on = direct_save_fl();
	direct_irq_disable();
	const u8 mask_after_disable = v->evtchn_upcall_mask;
	const unsigned long off = direct_save_fl();
	v->evtchn_upcall_pending = 1;
	direct_restore_fl(0);
	const unsigned int forced_masked = forced;
	direct_restore_fl(0x200);
	const u8 mask_after_restore = v->evtchn_upcall_mask;
	const unsigned int forced_restore = forced;

	// Enabling with an event pending forces it once and keeps every
	// register.
	v->evtchn_upcall_mask = 1;
	register unsigned long r8 asm("r8") = 0x8888, r9 asm("r9") = 0x9999;
	register unsigned long r10 asm("r10") = 0xaaaa, r11 asm("r11") = 0xbbbb;
	unsigned long rax = 0x1, rcx = 0xcccc, rdx = 0xdddd, rsi = 0x5151, rdi = 0xd1d1;
	asm volatile("call xen_irq_enable_direct"
		     : "+a"(rax), "+c"(rcx), "+d"(rdx), "+S"(rsi), "+D"(rdi), "+r"(r8), "+r"(r9), "+r"(r10),
		       "+r"(r11)
		     :
		     : "cc", "memory");
	const u8 mask_after_enable = v->evtchn_upcall_mask;
	const unsigned int forced_enable = forced;

	KT_EXPECT_EQ(on & 0x200, 0x200ul);
	KT_EXPECT_EQ(mask_after_disable, 1);
	KT_EXPECT_EQ(off & 0x200, 0ul);
	KT_EXPECT_EQ(forced_masked, 0u);
	KT_EXPECT_EQ(mask_after_restore, 0);
	KT_EXPECT_EQ(forced_restore, 1u);
	KT_EXPECT_EQ(mask_after_enable, 0);
	KT_EXPECT_EQ(forced_enable, 2u);
	KT_EXPECT(rax == 0x1 && rcx == 0xcccc && rdx == 0xdddd && rsi == 0x5151 && rdi == 0xd1d1);
	KT_EXPECT(r8 == 0x8888 && r9 == 0x9999 && r10 == 0xaaaa && r11 == 0xbbbb);
}

KTEST(xen_irq, patching_copies_direct_routines_into_sites_long_enough)
{
	const int saved_placement = have_vcpu_info_placement;
	have_vcpu_info_placement = 1;
	u8 buf[40];
	const unsigned long site = reinterpret_cast<unsigned long>(xen_patch) + 0x1000;
	const unsigned long check = reinterpret_cast<unsigned long>(check_events);
	struct {
		u8 type;
		const void *routine;
		unsigned int len;
		int call; // displacement offset, or -1
	} cases[] = {
		{PV_IRQ_PATCH_IRQ_ENABLE, reinterpret_cast<const void *>(xen_irq_enable_direct),
		 XEN_IRQ_ENABLE_DIRECT_LEN, XEN_IRQ_ENABLE_DIRECT_CALL},
		{PV_IRQ_PATCH_RESTORE_FL, reinterpret_cast<const void *>(xen_restore_fl_direct),
		 XEN_RESTORE_FL_DIRECT_LEN, XEN_RESTORE_FL_DIRECT_CALL},
		{PV_IRQ_PATCH_IRQ_DISABLE, reinterpret_cast<const void *>(xen_irq_disable_direct),
		 XEN_IRQ_DISABLE_DIRECT_LEN, -1},
		{PV_IRQ_PATCH_SAVE_FL, reinterpret_cast<const void *>(xen_save_fl_direct), XEN_SAVE_FL_DIRECT_LEN, -1},
	};
	for (const auto &c : cases) {
		memset(buf, 0xcc, sizeof(buf));
		KT_EXPECT_EQ(xen_patch(c.type, PV_IRQ_SITE_CLOBBERS, buf, site, c.len + 2), c.len);
		const unsigned int same = c.call < 0 ? c.len : static_cast<unsigned int>(c.call);
		KT_EXPECT(!memcmp(buf, c.routine, same));
		if (c.call >= 0)
			KT_EXPECT_EQ(call_target(buf, static_cast<unsigned int>(c.call), site), check);
		KT_EXPECT_EQ(buf[c.len], 0xcc);

		// One byte short: the generic patcher decides (a site that lets
		// only RAX change keeps its call to the thunk).
		memset(buf, 0xcc, sizeof(buf));
		const unsigned int generic = xen_patch(c.type, PV_IRQ_SITE_CLOBBERS, buf, site, c.len - 1);
		KT_EXPECT(generic != c.len);
		KT_EXPECT(memcmp(buf, c.routine, 4) != 0);
	}
	// Without the vcpu_info placement nothing is copied.
	have_vcpu_info_placement = 0;
	memset(buf, 0xcc, sizeof(buf));
	xen_patch(PV_IRQ_PATCH_IRQ_DISABLE, PV_IRQ_SITE_CLOBBERS, buf, site, 16);
	have_vcpu_info_placement = saved_placement;
	KT_EXPECT(memcmp(buf, reinterpret_cast<const void *>(xen_irq_disable_direct), XEN_IRQ_DISABLE_DIRECT_LEN));
}

KTEST(xen_irq, init_fills_the_interrupt_operations_unless_the_vector_callback_is_offered)
{
	SKIP_UNLESS_STANDIN();
	if (num_online_cpus() != 1)
		KT_SKIP("the operation table is switched only with one processor online");
	const struct pv_irq_ops saved = pv_irq_ops;
	void (*const saved_intr_init)(void) = x86_init.irqs.intr_init;
	struct pv_irq_ops filled;
	void (*intr_init)(void);
	{
		IrqSaveGuard irqs;
		xen_init_irq_ops();
		filled = pv_irq_ops;
		intr_init = x86_init.irqs.intr_init;
		pv_irq_ops = saved;
		x86_init.irqs.intr_init = saved_intr_init;
	}
	KT_EXPECT(intr_init == xen_init_IRQ);
	if (xen_feature(XENFEAT_hvm_callback_vector)) {
		KT_EXPECT(filled.save_fl == saved.save_fl);
		KT_EXPECT(filled.irq_enable == saved.irq_enable);
		return;
	}
	KT_EXPECT(filled.save_fl == __raw_callee_save_xen_save_fl);
	KT_EXPECT(filled.restore_fl == __raw_callee_save_xen_restore_fl);
	KT_EXPECT(filled.irq_disable == __raw_callee_save_xen_irq_disable);
	KT_EXPECT(filled.irq_enable == __raw_callee_save_xen_irq_enable);
	KT_EXPECT(filled.safe_halt == xen_safe_halt);
	KT_EXPECT(filled.halt == xen_halt);
	KT_EXPECT(filled.adjust_exception_frame == xen_adjust_exception_frame);
}

KTEST(xen_entry, exception_frame_adjustment_restores_rcx_and_r11)
{
	register unsigned long r11 asm("r11");
	unsigned long rcx, before, after;
	asm volatile("movq %%rsp, %[before]\n\t"
		     "pushq $0x1111\n\t"
		     "pushq $0x2222\n\t"
		     "call xen_adjust_exception_frame\n\t"
		     "movq %%rsp, %[after]\n\t"
		     : [before] "=&r"(before), [after] "=&r"(after), "=c"(rcx), "=r"(r11)
		     :
		     : "memory");
	KT_EXPECT_EQ(rcx, 0x2222ul);
	KT_EXPECT_EQ(r11, 0x1111ul);
	KT_EXPECT_EQ(after, before);
}

KTEST(xen_entry, iret_returns_through_the_hypervisor_frame)
{
	SKIP_UNLESS_STANDIN();
	if (!iret_slot_ready())
		KT_SKIP("the stand-in's iret slot is not filled");
	xen_standin_cpu_reset();
	unsigned long after, before;
	asm volatile("movq %%rsp, %[before]\n\t"
		     "movq %%rsp, %%rax\n\t"
		     "pushq %[ss]\n\t"
		     "pushq %%rax\n\t"
		     "pushfq\n\t"
		     "pushq %[cs]\n\t"
		     "leaq 1f(%%rip), %%rax\n\t"
		     "pushq %%rax\n\t"
		     "jmp xen_iret\n"
		     "1:\n\t"
		     "movq %%rsp, %[after]\n\t"
		     : [before] "=&r"(before), [after] "=&r"(after)
		     : [ss] "i"(__KERNEL_DS), [cs] "i"(__KERNEL_CS)
		     : "rax", "memory", "cc");
	KT_EXPECT_EQ(xen_standin_cpu.irets, 1u);
	KT_EXPECT_EQ(xen_standin_cpu.iret_flags, 0ull);
	KT_EXPECT_EQ(after, before);
}

namespace {

// Runs one of the return paths with a fake user state and the stand-in's
// capture armed: user RIP in RCX (sysexit: RDX), user flags in R11 and
// the user stack in RDX (sysexit: RCX). kernel_stack is pointed at a
// scratch stack for the return paths that switch to it.
template <void (*Path)(void)>
void run_return_path(unsigned long rcx_in, unsigned long rdx_in, unsigned long r11_in, unsigned long *old_rsp_seen)
{
	static u64 scratch_stack[64];
	IrqSaveGuard irqs;
	const unsigned long saved_kernel_stack = this_cpu_read(kernel_stack);
	const unsigned long saved_old_rsp = this_cpu_read(old_rsp);
	this_cpu_write(kernel_stack, reinterpret_cast<unsigned long>(&scratch_stack[64]));
	register unsigned long r11 asm("r11") = r11_in;
	unsigned long rcx = rcx_in, rdx = rdx_in;
	asm volatile("leaq 1f(%%rip), %%rax\n\t"
		     "movq %%rax, xen_standin_iret_capture(%%rip)\n\t"
		     "movq %%rsp, xen_standin_iret_capture+8(%%rip)\n\t"
		     "cmpq %[sysexit], %[path]\n\t"
		     "je 2f\n\t"
		     "movq %%rdx, %%rsp\n"
		     "2:\n\t"
		     "jmp *%[path]\n"
		     "1:\n\t"
		     : "+c"(rcx), "+d"(rdx), "+r"(r11)
		     : [path] "r"(Path), [sysexit] "r"(xen_sysexit)
		     : "rax", "memory", "cc");
	*old_rsp_seen = this_cpu_read(old_rsp);
	this_cpu_write(old_rsp, saved_old_rsp);
	this_cpu_write(kernel_stack, saved_kernel_stack);
}

} // namespace

KTEST(xen_entry, return_paths_hand_the_hypervisor_the_user_frame)
{
	SKIP_UNLESS_STANDIN();
	if (!iret_slot_ready())
		KT_SKIP("the stand-in's iret slot is not filled");
	const unsigned long user_rip = 0x401000, user_sp = 0x7ffffffde000, user_flags = 0x246;
	unsigned long old_rsp_seen;
	const u64 *f = xen_standin_iret_capture.frame;

	run_return_path<xen_sysret64>(user_rip, user_sp, user_flags, &old_rsp_seen);
	KT_EXPECT_EQ(f[0], static_cast<u64>(XEN_IRET_FLAGS_SYSCALL));
	KT_EXPECT_EQ(f[1], user_rip);
	KT_EXPECT_EQ(f[2], static_cast<u64>(__USER_CS));
	KT_EXPECT_EQ(f[3], user_flags);
	KT_EXPECT_EQ(f[4], user_sp);
	KT_EXPECT_EQ(f[5], static_cast<u64>(__USER_DS));
	KT_EXPECT_EQ(old_rsp_seen, user_sp);

	run_return_path<xen_sysret32>(user_rip, user_sp, user_flags, &old_rsp_seen);
	KT_EXPECT_EQ(f[0], 0ull);
	KT_EXPECT_EQ(f[1], user_rip);
	KT_EXPECT_EQ(f[2], static_cast<u64>(__USER32_CS));
	KT_EXPECT_EQ(f[3], user_flags);
	KT_EXPECT_EQ(f[4], user_sp);
	KT_EXPECT_EQ(f[5], static_cast<u64>(__USER_DS));

	// SYSENTER's return: RCX the user stack, RDX the user RIP.
	run_return_path<xen_sysexit>(user_sp, user_rip, user_flags, &old_rsp_seen);
	KT_EXPECT_EQ(f[0], 0ull);
	KT_EXPECT_EQ(f[1], user_rip);
	KT_EXPECT_EQ(f[2], static_cast<u64>(__USER32_CS));
	KT_EXPECT_EQ(f[3], 0x200ull);
	KT_EXPECT_EQ(f[4], user_sp);
	KT_EXPECT_EQ(f[5], static_cast<u64>(__USER_DS));
}

namespace {

// Enters a callback stub as the hypervisor would from kernel mode: a
// processor frame returning to the end of the sequence, the selectors
// (failsafe only: ds xor ds_change), then R11 and RCX. Returns the stack
// pointer before and after, and RCX and R11 as the return left them.
struct callback_run {
	unsigned long before, after, rcx, r11;
};

callback_run enter_event_callback()
{
	callback_run r;
	register unsigned long r11 asm("r11");
	IrqSaveGuard irqs;
	asm volatile("movq %%rsp, %[before]\n\t"
		     "movq %%rsp, %%rax\n\t"
		     "pushq %[ss]\n\t"
		     "pushq %%rax\n\t"
		     "pushfq\n\t"
		     "pushq %[cs]\n\t"
		     "leaq 1f(%%rip), %%rax\n\t"
		     "pushq %%rax\n\t"
		     "pushq $0x1111\n\t"
		     "pushq $0x2222\n\t"
		     "jmp xen_hypervisor_callback\n"
		     "1:\n\t"
		     "movq %%rsp, %[after]\n\t"
		     : [before] "=&r"(r.before), [after] "=&r"(r.after), "=c"(r.rcx), "=r"(r11)
		     : [ss] "i"(__KERNEL_DS), [cs] "i"(__KERNEL_CS)
		     : "rax", "rdx", "rsi", "rdi", "r8", "r9", "r10", "memory", "cc");
	r.r11 = r11;
	return r;
}

// ds_change 0: the selectors are as saved, so the stub raises a general
// protection fault at the frame's return address, whose fix-up continues
// after the sequence; otherwise it returns through the frame.
callback_run enter_failsafe_callback(unsigned int ds_change)
{
	callback_run r;
	register unsigned long r11 asm("r11");
	IrqSaveGuard irqs;
	asm volatile("movq %%rsp, %[before]\n\t"
		     "movq %%rsp, %%rax\n\t"
		     "pushq %[ss]\n\t"
		     "pushq %%rax\n\t"
		     "pushfq\n\t"
		     "pushq %[cs]\n\t"
		     "leaq 3f(%%rip), %%rax\n\t"
		     "pushq %%rax\n\t"
		     "movl %%gs, %%eax\n\t"
		     "pushq %%rax\n\t"
		     "movl %%fs, %%eax\n\t"
		     "pushq %%rax\n\t"
		     "movl %%es, %%eax\n\t"
		     "pushq %%rax\n\t"
		     "movl %%ds, %%eax\n\t"
		     "xorl %[change], %%eax\n\t"
		     "pushq %%rax\n\t"
		     "pushq $0x1111\n\t"
		     "pushq $0x2222\n\t"
		     "jmp xen_failsafe_callback\n"
		     "3:\n\t"
		     "nop\n"
		     "4:\n\t"
		     "movq %%rsp, %[after]\n\t"
		     EX_TABLE_ENTRY(3b, 4b)
		     : [before] "=&r"(r.before), [after] "=&r"(r.after), "=c"(r.rcx), "=r"(r11)
		     : [ss] "i"(__KERNEL_DS), [cs] "i"(__KERNEL_CS), [change] "r"(ds_change)
		     : "rax", "rdx", "rsi", "rdi", "r8", "r9", "r10", "memory", "cc");
	r.r11 = r11;
	return r;
}

} // namespace

KTEST(xen_entry, event_callback_runs_the_upcall_and_returns_with_the_saved_registers)
{
	SKIP_UNLESS_STANDIN();
	const callback_run r = enter_event_callback();
	KT_EXPECT_EQ(r.after, r.before);
	KT_EXPECT_EQ(r.rcx, 0x2222ul);
	KT_EXPECT_EQ(r.r11, 0x1111ul);
}

KTEST(xen_entry, failsafe_callback_retries_or_raises_a_protection_fault)
{
	// A replaced selector: back through the ordinary exit.
	const callback_run replaced = enter_failsafe_callback(8);
	KT_EXPECT_EQ(replaced.after, replaced.before);
	KT_EXPECT_EQ(replaced.rcx, 0x2222ul);
	KT_EXPECT_EQ(replaced.r11, 0x1111ul);
	// The selectors as saved: the return failed, a fault at its target.
	const callback_run failed = enter_failsafe_callback(0);
	KT_EXPECT_EQ(failed.after, failed.before);
	KT_EXPECT_EQ(failed.rcx, 0x2222ul);
	KT_EXPECT_EQ(failed.r11, 0x1111ul);
}
