// The stand-in hypervisor the kernel runs over under QEMU (which has no
// Xen): its answers to the guest's processor-state hypercalls. It models
// what the guest's CPU operations expect of the hypervisor and records
// every request for the in-kernel tests (standin_cpu.h). Requests that
// would change this HVM kernel's own processor state (segment bases,
// debug registers, the trap table) are recorded, not carried out; a
// descriptor update is carried out on the guest's memory, which is what
// the guest asks for.
#include "standin_cpu.h"

#include <asm/page.h>
#include <asm/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/xen_standin.h>

extern "C" {
constinit struct xen_standin_cpu_record xen_standin_cpu;
constinit struct xen_standin_iret_capture xen_standin_iret_capture;

void xen_standin_cpu_reset(void)
{
	memset(&xen_standin_cpu, 0, sizeof(xen_standin_cpu));
}
}

namespace {

struct xen_standin_cpu_record &rec = xen_standin_cpu;

long set_trap_table(unsigned long table, unsigned long, unsigned long, unsigned long, unsigned long)
{
	const auto *traps = reinterpret_cast<const struct trap_info *>(table);
	rec.trap_tables++;
	rec.trap_count = 0;
	if (!traps)
		return 0; // no table: nothing installed
	for (unsigned int i = 0; i < XEN_STANDIN_TRAPS && traps[i].address; i++) {
		if (i == XEN_STANDIN_TRAPS - 1)
			return -EINVAL; // no terminator within 256 gates
		rec.traps[i] = traps[i];
		rec.trap_count = i + 1;
	}
	return 0;
}

long set_gdt(unsigned long frames, unsigned long entries, unsigned long, unsigned long, unsigned long)
{
	constexpr unsigned long per_frame = PAGE_SIZE / 8;
	if (entries > XEN_STANDIN_GDT_FRAMES * per_frame)
		return -EINVAL;
	const auto *list = reinterpret_cast<const unsigned long *>(frames);
	if (entries && !list)
		return -EFAULT;
	rec.gdts++;
	rec.gdt_entries = entries;
	for (unsigned long i = 0; i * per_frame < entries; i++)
		rec.gdt_frames[i] = list[i];
	return 0;
}

long stack_switch(unsigned long ss, unsigned long sp, unsigned long, unsigned long, unsigned long)
{
	rec.stack_switches++;
	rec.kernel_ss = ss;
	rec.kernel_sp = sp;
	return 0;
}

long fpu_taskswitch(unsigned long set, unsigned long, unsigned long, unsigned long, unsigned long)
{
	rec.fpu_taskswitches++;
	rec.fpu_ts = static_cast<int>(set);
	return 0;
}

long set_debugreg(unsigned long reg, unsigned long value, unsigned long, unsigned long, unsigned long)
{
	if (reg > 7 || reg == 4 || reg == 5)
		return -EINVAL;
	rec.debugreg[reg] = value;
	return 0;
}

long get_debugreg(unsigned long reg, unsigned long, unsigned long, unsigned long, unsigned long)
{
	if (reg > 7 || reg == 4 || reg == 5)
		return -EINVAL;
	return static_cast<long>(rec.debugreg[reg]);
}

// The machine address names a guest frame here: write the descriptor
// there, when it is an aligned slot of RAM.
long update_descriptor(unsigned long ma, unsigned long desc, unsigned long, unsigned long, unsigned long)
{
	if (ma & 7)
		return -EINVAL;
	if (!pfn_valid(ma >> PAGE_SHIFT))
		return -EFAULT;
	rec.descriptors++;
	rec.descriptor_ma = ma;
	rec.descriptor = desc;
	*static_cast<u64 *>(__va(ma)) = desc;
	return 0;
}

long set_segment_base(unsigned long reg, unsigned long value, unsigned long, unsigned long, unsigned long)
{
	if (reg > static_cast<unsigned long>(SEGBASE_GS_USER_SEL))
		return -EINVAL;
	rec.segment_bases++;
	rec.segment_reg = static_cast<int>(reg);
	rec.segment_value = value;
	return 0;
}

long register_callback(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	const auto *cb = reinterpret_cast<const struct callback_register *>(arg);
	if (!cb)
		return -EFAULT;
	if (cb->type >= 16)
		return -EINVAL;
	rec.callbacks[cb->type] = cb->address;
	rec.callback_flags[cb->type] = cb->flags;
	return 0;
}

long unregister_callback(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	const auto *cb = reinterpret_cast<const struct callback_unregister *>(arg);
	if (!cb)
		return -EFAULT;
	if (cb->type >= 16)
		return -EINVAL;
	rec.callbacks[cb->type] = 0;
	return 0;
}

// The guest's virtual CPUs are the processors QEMU gives it.
long vcpu_exists(unsigned long vcpu)
{
	return vcpu < static_cast<unsigned long>(nr_cpu_ids) && vcpu < XEN_STANDIN_VCPUS ? 0 : -ENOENT;
}

long vcpu_initialise(unsigned long, unsigned long vcpu, unsigned long ctx, unsigned long, unsigned long)
{
	if (long err = vcpu_exists(vcpu))
		return err;
	if (!ctx)
		return -EFAULT;
	if (rec.initialised[vcpu])
		return -EEXIST; // a context is given only once
	rec.initialised[vcpu] = true;
	rec.initialises++;
	rec.last_vcpu = static_cast<unsigned int>(vcpu);
	memcpy(&rec.context, reinterpret_cast<const void *>(ctx), sizeof(rec.context));
	return 0;
}

long vcpu_up(unsigned long, unsigned long vcpu, unsigned long, unsigned long, unsigned long)
{
	if (long err = vcpu_exists(vcpu))
		return err;
	rec.ups++;
	rec.last_vcpu = static_cast<unsigned int>(vcpu);
	return 0;
}

// Any virtual CPU of the guest may be taken down, itself or another (the
// guest's resume takes the others down before it re-registers them). The
// model records the request and returns: it cannot stop one of QEMU's
// processors.
long vcpu_down(unsigned long, unsigned long vcpu, unsigned long, unsigned long, unsigned long)
{
	if (long err = vcpu_exists(vcpu))
		return err;
	rec.downs++;
	rec.last_vcpu = static_cast<unsigned int>(vcpu);
	return 0;
}

long vcpu_is_up(unsigned long, unsigned long vcpu, unsigned long, unsigned long, unsigned long)
{
	if (long err = vcpu_exists(vcpu))
		return err;
	return cpu_online(static_cast<unsigned int>(vcpu)) ? 1 : 0;
}

} // namespace

XEN_STANDIN_OP(set_trap_table, __HYPERVISOR_set_trap_table, XEN_STANDIN_WHOLE, set_trap_table);
XEN_STANDIN_OP(set_gdt, __HYPERVISOR_set_gdt, XEN_STANDIN_WHOLE, set_gdt);
XEN_STANDIN_OP(stack_switch, __HYPERVISOR_stack_switch, XEN_STANDIN_WHOLE, stack_switch);
XEN_STANDIN_OP(fpu_taskswitch, __HYPERVISOR_fpu_taskswitch, XEN_STANDIN_WHOLE, fpu_taskswitch);
XEN_STANDIN_OP(set_debugreg, __HYPERVISOR_set_debugreg, XEN_STANDIN_WHOLE, set_debugreg);
XEN_STANDIN_OP(get_debugreg, __HYPERVISOR_get_debugreg, XEN_STANDIN_WHOLE, get_debugreg);
XEN_STANDIN_OP(update_descriptor, __HYPERVISOR_update_descriptor, XEN_STANDIN_WHOLE, update_descriptor);
XEN_STANDIN_OP(set_segment_base, __HYPERVISOR_set_segment_base, XEN_STANDIN_WHOLE, set_segment_base);
XEN_STANDIN_OP(callback_register, __HYPERVISOR_callback_op, CALLBACKOP_register, register_callback);
XEN_STANDIN_OP(callback_unregister, __HYPERVISOR_callback_op, CALLBACKOP_unregister, unregister_callback);
XEN_STANDIN_OP(vcpu_initialise, __HYPERVISOR_vcpu_op, VCPUOP_initialise, vcpu_initialise);
XEN_STANDIN_OP(vcpu_up, __HYPERVISOR_vcpu_op, VCPUOP_up, vcpu_up);
XEN_STANDIN_OP(vcpu_down, __HYPERVISOR_vcpu_op, VCPUOP_down, vcpu_down);
XEN_STANDIN_OP(vcpu_is_up, __HYPERVISOR_vcpu_op, VCPUOP_is_up, vcpu_is_up);

// The iret hypercall is jumped to with the hypervisor's frame on the
// stack (flags word, RIP, CS, RFLAGS, RSP, SS) and does not return to its
// caller. This model honours returns to kernel mode (the only mode an HVM
// kernel can be returned to from here) and hands any frame to a test's
// armed capture; a return to user mode without one is a guest error.
extern "C" [[gnu::naked]] notrace void xen_standin_iret(void)
{
	asm volatile("	cmpq $0, xen_standin_iret_capture(%%rip)\n"
		     "	jne 2f\n"
		     "	testb $3, 16(%%rsp)\n"
		     "	jnz 3f\n"
		     "	incl xen_standin_cpu+%c[irets](%%rip)\n"
		     "	popq xen_standin_cpu+%c[flags](%%rip)\n"
		     "	iretq\n"
		     "2:	incl xen_standin_cpu+%c[irets](%%rip)\n"
		     "	movq 0(%%rsp), %%rax\n"
		     "	movq %%rax, xen_standin_cpu+%c[flags](%%rip)\n"
		     "	movq %%rax, xen_standin_iret_capture+%c[frame](%%rip)\n"
		     "	movq 8(%%rsp), %%rax\n"
		     "	movq %%rax, xen_standin_iret_capture+%c[frame]+8(%%rip)\n"
		     "	movq 16(%%rsp), %%rax\n"
		     "	movq %%rax, xen_standin_iret_capture+%c[frame]+16(%%rip)\n"
		     "	movq 24(%%rsp), %%rax\n"
		     "	movq %%rax, xen_standin_iret_capture+%c[frame]+24(%%rip)\n"
		     "	movq 32(%%rsp), %%rax\n"
		     "	movq %%rax, xen_standin_iret_capture+%c[frame]+32(%%rip)\n"
		     "	movq 40(%%rsp), %%rax\n"
		     "	movq %%rax, xen_standin_iret_capture+%c[frame]+40(%%rip)\n"
		     "	movq xen_standin_iret_capture+%c[sp](%%rip), %%rsp\n"
		     "	movq xen_standin_iret_capture(%%rip), %%rax\n"
		     "	movq $0, xen_standin_iret_capture(%%rip)\n"
		     "	jmp *%%rax\n"
		     "3:	ud2\n"
		     :
		     : [irets] "i"(__builtin_offsetof(struct xen_standin_cpu_record, irets)),
		       [flags] "i"(__builtin_offsetof(struct xen_standin_cpu_record, iret_flags)),
		       [frame] "i"(__builtin_offsetof(struct xen_standin_iret_capture, frame)),
		       [sp] "i"(__builtin_offsetof(struct xen_standin_iret_capture, resume_sp)));
}
static_assert(__builtin_offsetof(struct xen_standin_iret_capture, resume_ip) == 0);
