// The CPU operations of a paravirtual Xen guest. Its kernel does not run
// in the most privileged ring, so the descriptor tables, the trap table,
// control and debug registers, segment bases, the kernel stack pointer and
// the I/O privilege level belong to the hypervisor: each operation here
// asks it, directly or through the per-CPU multicall batch, and keeps the
// signature of the native operation it replaces in pv_cpu_ops.
//
// The table is copied into pv_cpu_ops only by the paravirtual start; a
// hardware-virtual guest keeps the native operations.
#include "cpu.h"

#include "cpu_ops_rules.h"
#include "mmu.h"
#include "multicalls.h"

#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/io_apic.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/traps.h>
#include <asm/xen/hypercall.h>
#include <trace/events/xen.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/features.h>
#include <varno/xen/interface/physdev.h>
#include <varno/xen/interface/platform.h>
#include <varno/xen/page.h>

extern "C" {
constinit u32 cpuid_leaf1_edx_mask = ~0u;
constinit u32 cpuid_leaf1_ecx_mask = ~0u;
constinit u32 cpuid_leaf1_ecx_set_mask;
constinit u32 cpuid_leaf5_ecx_val;
constinit u32 cpuid_leaf5_edx_val;
}

DEFINE_PER_CPU(struct desc_ptr, idt_desc);
DEFINE_PER_CPU(unsigned long, xen_cr0_value);
DEFINE_PER_CPU(struct desc_struct[3], shadow_tls_desc);

namespace {

using namespace xen_cpu_rules;

// The trap table shared by every CPU; guarded by traps_lock, taken with
// interrupts saved because an interrupt table may be loaded with them off.
constinit DEFINE_SPINLOCK(traps_lock);
constinit struct trap_info traps[XEN_TRAP_TABLE_ENTRIES];


// The guest frame behind a kernel virtual address, whose page-table entry
// (of any page size) is pte.
unsigned long frame_of(unsigned long va, const pte_t *pte, unsigned int level)
{
	const unsigned long size = level == PG_LEVEL_1G ? 1ul << 30 : level == PG_LEVEL_2M ? 1ul << 21 : PAGE_SIZE;
	return ((pte->pte & PTE_PFN_MASK & ~static_cast<u64>(size - 1)) + (va & (size - 1))) >> PAGE_SHIFT;
}

// The entry and guest frame of a kernel virtual address, which must be
// mapped.
unsigned long mapped_frame(unsigned long va)
{
	unsigned int level;
	pte_t *pte = lookup_address(va, &level);
	BUG_ON(!pte);
	return frame_of(va, pte, level);
}

// The machine address of a kernel virtual address.
u64 machine_address(const void *vaddr)
{
	const unsigned long va = reinterpret_cast<unsigned long>(vaddr);
	return (static_cast<u64>(pfn_to_mfn(mapped_frame(va))) << PAGE_SHIFT) | (va & ~PAGE_MASK);
}

// A kernel page-table entry for guest frame pfn with protection prot, as
// the hypervisor takes it (machine numbering).
u64 kernel_entry(unsigned long pfn, u64 prot)
{
	return (static_cast<u64>(pfn_to_mfn(pfn)) << PAGE_SHIFT) | (prot & __supported_pte_mask);
}

// A queued request: hypercall nr with its arguments.
void fill_entry(struct multicall_entry *mc, unsigned int nr, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0)
{
	mc->op = nr;
	mc->args[0] = a1;
	mc->args[1] = a2;
	mc->args[2] = a3;
	mc->args[3] = a4;
}

u64 descriptor_value(const void *desc)
{
	u64 value;
	memcpy(&value, desc, sizeof(value));
	return value;
}

gate_fields fields_of(const struct gate_desc &g)
{
	return {static_cast<u64>(g.offset_low) | static_cast<u64>(g.offset_middle) << 16 |
			static_cast<u64>(g.offset_high) << 32,
		g.segment, g.ist, g.type_attr};
}

gate_handlers the_handlers()
{
	auto a = [](void (*fn)(void)) { return reinterpret_cast<u64>(fn); };
	return {a(debug), a(int3), a(stack_segment), a(double_fault), a(nmi), a(machine_check),
		a(xen_debug), a(xen_int3), a(xen_stack_segment)};
}

// Converts gate `vector`; false when it does not go into a trap table.
bool convert_gate(unsigned int vector, const struct gate_desc &gate, struct trap_info *info)
{
	switch (cvt_gate_to_trap(vector, fields_of(gate), the_handlers(), info)) {
	case gate_conversion::converted:
		return true;
	case gate_conversion::dropped_with_warning:
		WARN(1, "xen: vector 0x%x uses an interrupt stack the guest cannot have\n", vector);
		return false;
	case gate_conversion::dropped:
	case gate_conversion::not_a_gate:
		return false;
	}
	return false;
}

// Walks the pages of a descriptor table that starts on a page boundary:
// fn(va, pfn) for each page, which must be mapped.
template <typename Fn>
void for_each_table_page(const struct desc_ptr *dtr, Fn fn)
{
	const unsigned long va = dtr->address;
	const unsigned long size = static_cast<unsigned long>(dtr->size) + 1;
	BUG_ON(va & ~PAGE_MASK);
	for (unsigned long off = 0; off < size; off += PAGE_SIZE)
		fn(va + off, mapped_frame(va + off));
}

// Frames of a descriptor table: at most 64 KiB.
constexpr unsigned int GDT_MAX_FRAMES = 16;

// Re-protects one page and its direct-map alias (set_aliased_prot).
void set_aliased_prot(void *vaddr, u64 prot)
{
	const unsigned long va = reinterpret_cast<unsigned long>(vaddr);
	const unsigned long pfn = mapped_frame(va);
	const u64 entry = kernel_entry(pfn, prot);
	if (HYPERVISOR_update_va_mapping(va, entry, UVMF_NONE))
		BUG();
	const unsigned long alias = reinterpret_cast<unsigned long>(__va(pfn << PAGE_SHIFT));
	if (alias != va && HYPERVISOR_update_va_mapping(alias, entry, UVMF_NONE))
		BUG();
}

// Queues the write of TLS descriptor i into cpu's descriptor table when it
// differs from the one last written there (inside a batch section).
void load_TLS_descriptor(const struct thread_struct *thread, unsigned int cpu, unsigned int i)
{
	struct desc_struct *shadow = &(*this_cpu_ptr(&shadow_tls_desc))[i];
	if (shadow->raw == thread->tls_array[i].raw)
		return;
	*shadow = thread->tls_array[i];
	struct desc_struct *gdt = get_cpu_gdt_table(cpu);
	struct multicall_space mcs = __xen_mc_entry(0);
	fill_entry(mcs.mc, __HYPERVISOR_update_descriptor, machine_address(&gdt[GDT_ENTRY_TLS_MIN + i]),
		   thread->tls_array[i].raw);
}

int segbase_register(segment_base base)
{
	switch (base) {
	case segment_base::fs:
		return SEGBASE_FS;
	case segment_base::gs_kernel:
		return SEGBASE_GS_KERNEL;
	case segment_base::gs_user:
	case segment_base::none:
		break;
	}
	return SEGBASE_GS_USER;
}

unsigned long native_read_cr4_op() { return native_read_cr4(); }
void native_store_idt_op(struct desc_ptr *dtr) { asm volatile("sidt %0" : "=m"(*dtr)); }
void native_wbinvd_op() { asm volatile("wbinvd" ::: "memory"); }
u64 native_read_msr_safe_op(u32 msr, int *err) { return native_read_msr_safe(msr, err); }
u64 native_read_tsc_op() { return native_read_tsc(); }
u64 native_read_pmc_op(int counter) { return native_read_pmc(counter); }
unsigned long long native_read_tscp_op(unsigned int *aux)
{
	u32 low, high, tag;
	asm volatile("rdtscp" : "=a"(low), "=d"(high), "=c"(tag));
	*aux = tag;
	return static_cast<unsigned long long>(high) << 32 | low;
}
} // namespace

extern "C" {

// Descriptor tables and traps.

void xen_load_gdt(const struct desc_ptr *dtr)
{
	unsigned long frames[GDT_MAX_FRAMES];
	unsigned int f = 0;
	for_each_table_page(dtr, [&](unsigned long va, unsigned long pfn) {
		BUG_ON(f >= GDT_MAX_FRAMES);
		make_lowmem_page_readonly(reinterpret_cast<void *>(va));
		make_lowmem_page_readonly(__va(pfn << PAGE_SHIFT));
		frames[f++] = pfn_to_mfn(pfn);
	});
	if (HYPERVISOR_set_gdt(frames, (dtr->size + 1) / sizeof(struct desc_struct)))
		BUG();
}

// Before the allocator: each page is re-mapped read-only by hand.
void xen_load_gdt_boot(const struct desc_ptr *dtr)
{
	unsigned long frames[GDT_MAX_FRAMES];
	unsigned int f = 0;
	for_each_table_page(dtr, [&](unsigned long va, unsigned long pfn) {
		BUG_ON(f >= GDT_MAX_FRAMES);
		if (HYPERVISOR_update_va_mapping(va, kernel_entry(pfn, XEN_PAGE_KERNEL_RO), UVMF_NONE))
			BUG();
		frames[f++] = pfn_to_mfn(pfn);
	});
	if (HYPERVISOR_set_gdt(frames, (dtr->size + 1) / sizeof(struct desc_struct)))
		BUG();
}

void xen_write_gdt_entry(struct desc_struct *dt, int entry, const void *desc, int type)
{
	trace_xen_cpu_write_gdt_entry(dt, entry, desc, type);
	if (type == DESC_LDT || type == DESC_TSS)
		return; // the hypervisor keeps its own
	PreemptDisableGuard preempt;
	xen_mc_flush();
	if (HYPERVISOR_update_descriptor(machine_address(&dt[entry]), descriptor_value(desc)))
		BUG();
}

void xen_write_gdt_entry_boot(struct desc_struct *dt, int entry, const void *desc, int type)
{
	trace_xen_cpu_write_gdt_entry(dt, entry, desc, type);
	if (type == DESC_LDT || type == DESC_TSS)
		return;
	const unsigned long va = reinterpret_cast<unsigned long>(&dt[entry]);
	const u64 ma = (static_cast<u64>(pfn_to_mfn(__pa(va) >> PAGE_SHIFT)) << PAGE_SHIFT) | (va & ~PAGE_MASK);
	if (HYPERVISOR_update_descriptor(ma, descriptor_value(desc)))
		dt[entry].raw = descriptor_value(desc);
}

void xen_setup_gdt(int cpu)
{
	if (xen_feature(XENFEAT_auto_translated_physmap)) {
		// PVH: the processor's own table, loaded as on native hardware.
		load_percpu_segment(cpu);
		switch_to_new_gdt(cpu);
		asm volatile("pushq $0x10\n\t"
			     "leaq 1f(%%rip), %%rax\n\t"
			     "pushq %%rax\n\t"
			     "lretq\n"
			     "1:\n\t"
			     "movl %0, %%es\n\t"
			     "movl %0, %%ds\n\t"
			     "movl %0, %%fs\n\t"
			     :
			     : "r"(0)
			     : "rax", "memory");
		return;
	}
	// Only the boot processor starts this way: the others get their
	// tables from their first context.
	pv_cpu_ops.write_gdt_entry = xen_write_gdt_entry_boot;
	pv_cpu_ops.load_gdt = xen_load_gdt_boot;
	switch_to_new_gdt(0);
	pv_cpu_ops.write_gdt_entry = xen_write_gdt_entry;
	pv_cpu_ops.load_gdt = xen_load_gdt;
}

void xen_write_ldt_entry(struct desc_struct *dt, int entry, const void *desc)
{
	const u64 value = descriptor_value(desc);
	trace_xen_cpu_write_ldt_entry(dt, entry, value);
	PreemptDisableGuard preempt;
	xen_mc_flush();
	if (HYPERVISOR_update_descriptor(machine_address(&dt[entry]), value))
		BUG();
}

void xen_alloc_ldt(struct desc_struct *ldt, unsigned int entries)
{
	constexpr unsigned int per_page = PAGE_SIZE / LDT_ENTRY_SIZE;
	for (unsigned int i = 0; i < entries; i += per_page)
		set_aliased_prot(&ldt[i], XEN_PAGE_KERNEL_RO);
}

void xen_free_ldt(struct desc_struct *ldt, unsigned int entries)
{
	constexpr unsigned int per_page = PAGE_SIZE / LDT_ENTRY_SIZE;
	for (unsigned int i = 0; i < entries; i += per_page)
		set_aliased_prot(&ldt[i], XEN_PAGE_KERNEL);
}

void xen_set_ldt(const void *addr, unsigned int entries)
{
	trace_xen_cpu_set_ldt(addr, entries);
	xen_mc_batch();
	struct multicall_space mcs = __xen_mc_entry(sizeof(struct mmuext_op));
	auto *op = static_cast<struct mmuext_op *>(mcs.args);
	op->cmd = MMUEXT_SET_LDT;
	op->pad = 0;
	op->arg1.linear_addr = reinterpret_cast<unsigned long>(addr);
	op->arg2.src_mfn = 0;
	op->arg2.nr_ents = entries;
	fill_entry(mcs.mc, __HYPERVISOR_mmuext_op, reinterpret_cast<unsigned long>(op), 1, 0, DOMID_SELF);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

unsigned int xen_convert_trap_info(const struct desc_ptr *desc, struct trap_info *out)
{
	BUG_ON(!trap_table_fits(desc->size));
	const unsigned int gates = gates_of_limit(desc->size);
	const auto *table = reinterpret_cast<const struct gate_desc *>(desc->address);
	unsigned int count = 0;
	for (unsigned int vector = 0; vector < gates; vector++)
		if (convert_gate(vector, table[vector], &out[count]))
			count++;
	out[count].address = 0;
	return count;
}

void xen_copy_trap_info(struct trap_info *out)
{
	xen_convert_trap_info(this_cpu_ptr(&idt_desc), out);
}

void xen_load_idt(const struct desc_ptr *desc)
{
	trace_xen_cpu_load_idt(desc);
	SpinLockIrqSaveGuard guard(traps_lock);
	*this_cpu_ptr(&idt_desc) = *desc;
	memset(traps, 0, sizeof(traps));
	xen_convert_trap_info(desc, traps);
	xen_mc_flush();
	if (HYPERVISOR_set_trap_table(traps))
		BUG();
}

void xen_write_idt_entry(struct gate_desc *dt, int entry, const struct gate_desc *gate)
{
	trace_xen_cpu_write_idt_entry(dt, entry, gate);
	PreemptDisableGuard preempt;
	xen_mc_flush();
	dt[entry] = *gate;
	const struct desc_ptr *loaded = this_cpu_ptr(&idt_desc);
	const unsigned long addr = reinterpret_cast<unsigned long>(&dt[entry]);
	if (!entry_in_table(addr, loaded->address, loaded->size))
		return;
	struct trap_info info[2] = {};
	if (convert_gate(static_cast<unsigned int>(entry), *gate, &info[0]) && HYPERVISOR_set_trap_table(info))
		BUG();
}

// Control registers and processor state.

unsigned long xen_read_cr0(void)
{
	unsigned long cr0 = this_cpu_read(xen_cr0_value);
	if (!cr0) [[unlikely]] {
		cr0 = native_read_cr0();
		this_cpu_write(xen_cr0_value, cr0);
	}
	return cr0;
}

void xen_write_cr0(unsigned long cr0)
{
	this_cpu_write(xen_cr0_value, cr0);
	// Only TS is the guest's to change.
	xen_mc_batch();
	struct multicall_space mcs = __xen_mc_entry(0);
	fill_entry(mcs.mc, __HYPERVISOR_fpu_taskswitch, fpu_taskswitch_arg(cr0));
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

void xen_clts(void)
{
	xen_mc_batch();
	struct multicall_space mcs = __xen_mc_entry(0);
	fill_entry(mcs.mc, __HYPERVISOR_fpu_taskswitch, 0);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

void xen_write_cr4(unsigned long cr4)
{
	native_write_cr4(guest_cr4(cr4));
}

unsigned long xen_read_cr8(void)
{
	return 0;
}

void xen_write_cr8(unsigned long value)
{
	BUG_ON(value);
}

void xen_pvh_set_cr_flags(int cpu)
{
	constexpr unsigned long cr0_mp = 1ul << 1, cr0_ne = 1ul << 5, cr0_wp = 1ul << 16, cr0_am = 1ul << 18;
	static_assert((cr0_mp | cr0_ne | cr0_wp | cr0_am) == 0x50022);
	write_cr0(read_cr0() | cr0_mp | cr0_ne | cr0_wp | cr0_am);
	if (!cpu)
		return;
	if (cpu_has_pse)
		set_in_cr4(X86_CR4_PSE);
	if (cpu_has_pge)
		set_in_cr4(X86_CR4_PGE);
}

void xen_pvh_secondary_vcpu_init(int cpu)
{
	xen_setup_gdt(cpu);
	xen_pvh_set_cr_flags(cpu);
}

void xen_load_sp0(struct tss_struct *, struct thread_struct *thread)
{
	xen_mc_batch();
	struct multicall_space mcs = __xen_mc_entry(0);
	fill_entry(mcs.mc, __HYPERVISOR_stack_switch, __KERNEL_DS, thread->sp0);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

void xen_load_tls(struct thread_struct *thread, unsigned int cpu)
{
	// Inside a context switch FS may still name a TLS descriptor about to
	// change; the null selector keeps the hypervisor from faulting on it.
	if (paravirt_get_lazy_mode() == PARAVIRT_LAZY_CPU)
		loadsegment<segment_register::fs>(0);
	xen_mc_batch();
	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		load_TLS_descriptor(thread, cpu, i);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

void xen_load_gs_index(unsigned int selector)
{
	if (HYPERVISOR_set_segment_base(SEGBASE_GS_USER_SEL, selector))
		BUG();
}

int xen_write_msr_safe(u32 msr, u32 low, u32 high)
{
	const msr_write_route route = route_msr_write(msr);
	switch (route.kind) {
	case msr_write_kind::segment_base:
		if (HYPERVISOR_set_segment_base(segbase_register(route.base), static_cast<u64>(high) << 32 | low))
			return -EIO;
		return 0;
	case msr_write_kind::ignored:
		return 0;
	case msr_write_kind::pat:
		if (smp_processor_id() == 0)
			xen_set_pat(static_cast<u64>(high) << 32 | low);
		return 0;
	case msr_write_kind::native:
		break;
	}
	return native_write_msr_safe(msr, low, high) ? -EIO : 0;
}

unsigned long xen_get_debugreg(int reg)
{
	return HYPERVISOR_get_debugreg(reg);
}

void xen_set_debugreg(int reg, unsigned long value)
{
	HYPERVISOR_set_debugreg(reg, value);
}

void xen_set_iopl_mask(unsigned int mask)
{
	struct physdev_set_iopl set_iopl = {iopl_of_mask(mask)};
	HYPERVISOR_physdev_op(PHYSDEVOP_set_iopl, &set_iopl);
}

unsigned long xen_store_tr(void)
{
	return 0;
}

void xen_io_delay(void) {}

void xen_end_context_switch(struct task_struct *next)
{
	xen_mc_flush();
	paravirt_end_context_switch(next);
}

void xen_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx)
{
	const cpuid_filter filter = {cpuid_leaf1_edx_mask, cpuid_leaf1_ecx_mask, cpuid_leaf1_ecx_set_mask,
				     cpuid_leaf5_ecx_val, cpuid_leaf5_edx_val};
	const u32 leaf = *ax;
	cpuid_regs r;
	if (cpuid_synthesised(leaf)) {
		r = cpuid_leaf5(filter);
	} else {
		r.eax = leaf;
		r.ecx = *cx;
		// The forced-emulation prefix makes the hypervisor answer, with
		// its policy applied, instead of the processor. Where nothing
		// honours the prefix (it begins with ud2) the processor answers.
		asm volatile("1:	.byte 0x0f, 0x0b, 0x78, 0x65, 0x6e\n"
			     "	cpuid\n"
			     "2:\n"
			     "	.pushsection .fixup, \"ax\"\n"
			     "3:	cpuid\n"
			     "	jmp 2b\n"
			     "	.popsection\n"
			     EX_TABLE_ENTRY(1b, 3b)
			     : "+a"(r.eax), "=b"(r.ebx), "+c"(r.ecx), "=d"(r.edx));
		r = filter_cpuid(leaf, r, filter);
	}
	*ax = r.eax;
	*bx = r.ebx;
	*cx = r.ecx;
	*dx = r.edx;
}

// The local APIC of a paravirtual guest: the hypervisor owns the real
// one, so reads are answered and writes refused with a warning.

u32 xen_apic_read(u32 reg)
{
	switch (apic_read_kind(reg, xen_initial_domain(), smp_processor_id())) {
	case apic_read_answer::zero:
		return 0;
	case apic_read_answer::version:
		return xen_apic_version;
	case apic_read_answer::ask_apic_id:
		break;
	}
	struct xen_platform_op op = {};
	op.cmd = XENPF_get_cpuinfo;
	op.interface_version = XENPF_INTERFACE_VERSION;
	op.u.pcpu_info.xen_cpuid = 0;
	if (HYPERVISOR_platform_op(&op))
		return 0;
	return apic_id_register(op.u.pcpu_info.apic_id);
}

void xen_apic_write(u32 reg, u32 value)
{
	WARN(1, "xen: unexpected APIC write of %x to register %x\n", value, reg);
}

u64 xen_apic_icr_read(void)
{
	return 0;
}

void xen_apic_icr_write(u32 low, u32 id)
{
	WARN(1, "xen: unexpected APIC command %x for %x\n", low, id);
}

void xen_apic_wait_icr_idle(void) {}

u32 xen_safe_apic_wait_icr_idle(void)
{
	return 0;
}

unsigned long xen_set_apic_id(unsigned int x)
{
	WARN(1, "xen: APIC id %x cannot be set\n", x);
	return x;
}

unsigned int xen_get_apic_id(unsigned long x)
{
	return apic_id_of_register(x);
}

unsigned int xen_io_apic_read(unsigned int apic, unsigned int reg)
{
	struct physdev_apic apic_op = {};
	apic_op.apic_physbase = mpc_ioapic_addr(static_cast<int>(apic));
	apic_op.reg = reg;
	if (HYPERVISOR_physdev_op(PHYSDEVOP_apic_read, &apic_op))
		return io_apic_emulated(apic, reg);
	return apic_op.value;
}

constinit const struct pv_cpu_ops xen_cpu_ops = {
	xen_get_debugreg,
	xen_set_debugreg,
	xen_clts,
	xen_read_cr0,
	xen_write_cr0,
	native_read_cr4_op, // read_cr4_safe
	native_read_cr4_op,
	xen_write_cr4,
	xen_read_cr8,
	xen_write_cr8,
	_paravirt_nop, // load_tr_desc: the hypervisor holds the task state
	xen_load_gdt,
	xen_load_idt,
	native_store_idt_op,
	xen_set_ldt,
	xen_store_tr,
	xen_load_tls,
	xen_load_gs_index,
	xen_write_ldt_entry,
	xen_write_gdt_entry,
	xen_write_idt_entry,
	xen_alloc_ldt,
	xen_free_ldt,
	xen_load_sp0,
	xen_set_iopl_mask,
	native_wbinvd_op,
	xen_io_delay,
	xen_cpuid,
	native_read_msr_safe_op,
	xen_write_msr_safe,
	native_read_tsc_op,
	native_read_pmc_op,
	native_read_tscp_op,
	xen_sysexit,
	xen_sysret64,
	xen_sysret32,
	xen_iret,
	_paravirt_nop, // swapgs: the hypervisor swaps
	paravirt_start_context_switch,
	xen_end_context_switch,
};
static_assert(sizeof(xen_cpu_ops) == 40 * sizeof(void *));

} // extern "C"
