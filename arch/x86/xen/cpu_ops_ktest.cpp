// The paravirtual CPU operations, called directly on tables of the test's
// own, with the stand-in hypervisor recording (or, for descriptor
// updates, carrying out) what they ask. This HVM kernel never runs with
// them installed, so nothing here switches a live operation table.
#include "cpu.h"

#include "standin/standin_cpu.h"
#include "standin/standin_scopes.h"

#include <asm/desc.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/xen/hypercall.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/interface/mmu.h>
#include <varno/xen/interface/physdev.h>
#include <varno/xen_standin.h>

namespace {

// A zeroed page of the test's own.
class ScratchPage {
public:
	ScratchPage() : addr_(get_zeroed_page(GFP_KERNEL)) {}
	~ScratchPage()
	{
		if (addr_)
			free_page(addr_);
	}
	template <typename T>
	T *as() const
	{
		return reinterpret_cast<T *>(addr_);
	}
	unsigned long addr() const { return addr_; }
	ScratchPage(const ScratchPage &) = delete;
	ScratchPage &operator=(const ScratchPage &) = delete;

private:
	unsigned long addr_;
};

// Runs a test over the stand-in behind the hypercall page (filled for
// the test's scope when the boot has not filled it yet); skips it on a
// boot without the stand-in.
#define SKIP_UNLESS_STANDIN()                                                      \
	if (!xen_standin_booted())                                                 \
		KT_SKIP("not a Xen guest");                                        \
	XenStandinPageScope standin_page

struct gate_desc make_gate(const void *handler, u8 type, u8 dpl, u8 ist)
{
	const unsigned long a = reinterpret_cast<unsigned long>(handler);
	struct gate_desc g = {};
	g.offset_low = static_cast<u16>(a);
	g.segment = __KERNEL_CS;
	g.ist = ist;
	g.type_attr = static_cast<u8>(0x80 | (dpl << 5) | type);
	g.offset_middle = static_cast<u16>(a >> 16);
	g.offset_high = static_cast<u32>(a >> 32);
	return g;
}

void some_handler() {}

// What the record-only handlers saw.
struct seen_calls {
	unsigned int count;
	unsigned long a1, a2, a3, a4;
	unsigned long values[8];
	unsigned long addrs[8];
};
constinit seen_calls seen;

long record_call(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long)
{
	if (seen.count < 8) {
		seen.addrs[seen.count] = a1;
		seen.values[seen.count] = a2;
	}
	seen.count++;
	seen.a1 = a1;
	seen.a2 = a2;
	seen.a3 = a3;
	seen.a4 = a4;
	return 0;
}

long record_iopl(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	seen.count++;
	seen.a2 = reinterpret_cast<const struct physdev_set_iopl *>(arg)->iopl;
	return 0;
}

long record_mmuext(unsigned long ops, unsigned long count, unsigned long, unsigned long domid, unsigned long)
{
	const auto *op = reinterpret_cast<const struct mmuext_op *>(ops);
	seen.count++;
	seen.a1 = op->cmd;
	seen.a2 = op->arg1.linear_addr;
	seen.a3 = op->arg2.nr_ents;
	seen.a4 = count | domid << 16;
	return 0;
}

long answer_apic_read(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *apic = reinterpret_cast<struct physdev_apic *>(arg);
	seen.count++;
	seen.a2 = apic->reg;
	apic->value = 0x77;
	return 0;
}

long refuse(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) { return -EPERM; }

} // namespace

KTEST(xen_cpu, load_idt_converts_gates_into_the_trap_table)
{
	SKIP_UNLESS_STANDIN();
	ScratchPage page;
	KT_ASSERT(page.addr());
	auto *idt = page.as<struct gate_desc>();
	idt[0] = make_gate(reinterpret_cast<const void *>(some_handler), 14, 0, 0);
	idt[1] = make_gate(reinterpret_cast<const void *>(debug), 14, 0, 2);
	idt[2] = make_gate(reinterpret_cast<const void *>(nmi), 14, 0, 3);
	idt[3] = make_gate(reinterpret_cast<const void *>(int3), 14, 3, 2);
	idt[8] = make_gate(reinterpret_cast<const void *>(double_fault), 14, 0, 1);
	idt[12] = make_gate(reinterpret_cast<const void *>(stack_segment), 14, 0, 0);
	idt[0x80] = make_gate(reinterpret_cast<const void *>(some_handler), 15, 3, 0);

	PreemptDisableGuard preempt;
	const struct desc_ptr saved = *this_cpu_ptr(&idt_desc);
	xen_standin_cpu_reset();
	const struct desc_ptr dtr = {4095, page.addr()}; // 256 gates: the most a table takes
	xen_load_idt(&dtr);
	*this_cpu_ptr(&idt_desc) = saved;

	KT_ASSERT_EQ(xen_standin_cpu.trap_tables, 1u);
	struct {
		u8 vector, flags;
		const void *address;
	} expect[] = {
		{0, 4, reinterpret_cast<const void *>(some_handler)},
		{1, 4, reinterpret_cast<const void *>(xen_debug)},
		{2, 4, reinterpret_cast<const void *>(nmi)},
		{3, 7, reinterpret_cast<const void *>(xen_int3)},
		{12, 4, reinterpret_cast<const void *>(xen_stack_segment)},
		{0x80, 3, reinterpret_cast<const void *>(some_handler)},
	};
	KT_ASSERT_EQ(xen_standin_cpu.trap_count, ARRAY_SIZE(expect));
	for (unsigned int i = 0; i < ARRAY_SIZE(expect); i++) {
		const struct trap_info &t = xen_standin_cpu.traps[i];
		KT_EXPECT_EQ(t.vector, expect[i].vector);
		KT_EXPECT_EQ(t.flags, expect[i].flags);
		KT_EXPECT_EQ(t.cs, __KERNEL_CS);
		KT_EXPECT_EQ(t.address, reinterpret_cast<u64>(expect[i].address));
	}
}

KTEST(xen_cpu, write_idt_entry_reaches_the_hypervisor_only_inside_the_loaded_table)
{
	SKIP_UNLESS_STANDIN();
	ScratchPage loaded, other;
	KT_ASSERT(loaded.addr() && other.addr());
	PreemptDisableGuard preempt;
	const struct desc_ptr saved = *this_cpu_ptr(&idt_desc);
	const struct desc_ptr dtr = {16 * 16 - 1, loaded.addr()};
	xen_load_idt(&dtr);
	xen_standin_cpu_reset();

	const struct gate_desc gate = make_gate(reinterpret_cast<const void *>(some_handler), 14, 0, 0);
	xen_write_idt_entry(loaded.as<struct gate_desc>(), 5, &gate);
	KT_EXPECT(!memcmp(&loaded.as<struct gate_desc>()[5], &gate, sizeof(gate)));
	KT_EXPECT_EQ(xen_standin_cpu.trap_tables, 1u);
	KT_EXPECT_EQ(xen_standin_cpu.trap_count, 1u);
	KT_EXPECT_EQ(xen_standin_cpu.traps[0].vector, 5);

	// Past the loaded limit, and in another table: memory only.
	xen_write_idt_entry(loaded.as<struct gate_desc>(), 16, &gate);
	xen_write_idt_entry(other.as<struct gate_desc>(), 5, &gate);
	*this_cpu_ptr(&idt_desc) = saved;
	KT_EXPECT(!memcmp(&other.as<struct gate_desc>()[5], &gate, sizeof(gate)));
	KT_EXPECT(!memcmp(&loaded.as<struct gate_desc>()[16], &gate, sizeof(gate)));
	KT_EXPECT_EQ(xen_standin_cpu.trap_tables, 1u);
}

KTEST(xen_cpu, descriptor_writes_go_to_the_machine_address_and_skip_ldt_and_tss)
{
	SKIP_UNLESS_STANDIN();
	ScratchPage page;
	KT_ASSERT(page.addr());
	auto *dt = page.as<struct desc_struct>();
	const u64 code = 0x00af9a000000ffffull;
	xen_standin_cpu_reset();
	xen_write_gdt_entry(dt, 5, &code, 0);
	KT_EXPECT_EQ(xen_standin_cpu.descriptors, 1u);
	KT_EXPECT_EQ(xen_standin_cpu.descriptor_ma, static_cast<u64>(__pa(&dt[5])));
	KT_EXPECT_EQ(dt[5].raw, code);

	const u64 other = 0x0000890000000067ull;
	xen_write_gdt_entry(dt, 6, &other, DESC_LDT);
	xen_write_gdt_entry(dt, 8, &other, DESC_TSS);
	KT_EXPECT_EQ(xen_standin_cpu.descriptors, 1u);
	KT_EXPECT_EQ(dt[6].raw, 0ull);
	KT_EXPECT_EQ(dt[8].raw, 0ull);

	xen_write_ldt_entry(dt, 100, &other);
	KT_EXPECT_EQ(xen_standin_cpu.descriptors, 2u);
	KT_EXPECT_EQ(xen_standin_cpu.descriptor_ma, static_cast<u64>(__pa(&dt[100])));
	KT_EXPECT_EQ(dt[100].raw, other);

	// The boot form stores the descriptor itself when the call fails.
	xen_standin_fail(__HYPERVISOR_update_descriptor, XEN_STANDIN_WHOLE, -EINVAL);
	xen_write_gdt_entry_boot(dt, 7, &code, 0);
	xen_standin_fail_none();
	KT_EXPECT_EQ(dt[7].raw, code);
	KT_EXPECT_EQ(xen_standin_cpu.descriptors, 2u);
}

KTEST(xen_cpu, load_tls_writes_only_the_changed_descriptors)
{
	SKIP_UNLESS_STANDIN();
	XenStandinOverride update(__HYPERVISOR_update_descriptor, XEN_STANDIN_WHOLE, record_call);
	KT_ASSERT(update.ok());
	struct thread_struct thread = {};
	thread.tls_array[0].raw = 0x1111;
	thread.tls_array[1].raw = 0x2222;
	thread.tls_array[2].raw = 0x3333;

	PreemptDisableGuard preempt;
	const unsigned int cpu = smp_processor_id();
	struct desc_struct *shadow = *this_cpu_ptr(&shadow_tls_desc);
	struct desc_struct saved[3];
	memcpy(saved, shadow, sizeof(saved));
	shadow[0].raw = 0x1111;
	shadow[1].raw = 0;
	shadow[2].raw = 0;
	seen = {};
	xen_load_tls(&thread, cpu);
	const unsigned int first = seen.count;
	const unsigned long ma1 = seen.addrs[0], ma2 = seen.addrs[1];
	const unsigned long v1 = seen.values[0], v2 = seen.values[1];
	seen = {};
	xen_load_tls(&thread, cpu);
	const unsigned int second = seen.count;
	const bool shadowed = shadow[1].raw == 0x2222 && shadow[2].raw == 0x3333;
	memcpy(shadow, saved, sizeof(saved));

	struct desc_struct *gdt = get_cpu_gdt_table(cpu);
	KT_EXPECT_EQ(first, 2u);
	KT_EXPECT_EQ(ma1, static_cast<unsigned long>(__pa(&gdt[GDT_ENTRY_TLS_MIN + 1])));
	KT_EXPECT_EQ(ma2, static_cast<unsigned long>(__pa(&gdt[GDT_ENTRY_TLS_MIN + 2])));
	KT_EXPECT_EQ(v1, 0x2222ul);
	KT_EXPECT_EQ(v2, 0x3333ul);
	KT_EXPECT_EQ(second, 0u);
	KT_EXPECT(shadowed);
}

KTEST(xen_cpu, stack_pointer_and_control_registers)
{
	SKIP_UNLESS_STANDIN();
	PreemptDisableGuard preempt;
	xen_standin_cpu_reset();
	struct thread_struct thread = {};
	thread.sp0 = 0xffff888001234000ul;
	xen_load_sp0(nullptr, &thread);
	KT_EXPECT_EQ(xen_standin_cpu.stack_switches, 1u);
	KT_EXPECT_EQ(xen_standin_cpu.kernel_ss, static_cast<unsigned long>(__KERNEL_DS));
	KT_EXPECT_EQ(xen_standin_cpu.kernel_sp, thread.sp0);

	// CR0: cached, and only TS reaches the hypervisor.
	const unsigned long saved_cr0 = this_cpu_read(xen_cr0_value);
	this_cpu_write(xen_cr0_value, 0ul);
	const unsigned long cr0 = xen_read_cr0();
	const unsigned long native = native_read_cr0();
	xen_write_cr0(cr0 | 8);
	const unsigned long with_ts = xen_read_cr0();
	const int ts_set = xen_standin_cpu.fpu_ts;
	xen_write_cr0(cr0 & ~8ul);
	const int ts_clear = xen_standin_cpu.fpu_ts;
	xen_write_cr0(cr0 | 8);
	xen_clts();
	const unsigned long after_clts = xen_read_cr0();
	this_cpu_write(xen_cr0_value, saved_cr0);
	KT_EXPECT_EQ(cr0, native);
	KT_EXPECT_EQ(with_ts, cr0 | 8);
	KT_EXPECT_EQ(ts_set, 1);
	KT_EXPECT_EQ(ts_clear, 0);
	KT_EXPECT_EQ(xen_standin_cpu.fpu_ts, 0);
	KT_EXPECT_EQ(xen_standin_cpu.fpu_taskswitches, 4u);
	KT_EXPECT_EQ(after_clts, cr0 | 8);

	// CR4 never gets PGE or PSE; CR8 reads 0.
	{
		IrqSaveGuard irqs;
		const unsigned long cr4 = native_read_cr4();
		xen_write_cr4(cr4 | X86_CR4_PGE | X86_CR4_PSE);
		const unsigned long written = native_read_cr4();
		native_write_cr4(cr4);
		KT_EXPECT_EQ(written & (X86_CR4_PGE | X86_CR4_PSE), 0ul);
		KT_EXPECT_EQ(written, cr4 & ~(X86_CR4_PGE | X86_CR4_PSE));
	}
	KT_EXPECT_EQ(xen_read_cr8(), 0ul);
	KT_EXPECT_EQ(xen_store_tr(), 0ul);
}

KTEST(xen_cpu, register_writes_become_segment_bases_or_are_ignored)
{
	SKIP_UNLESS_STANDIN();
	struct {
		u32 msr;
		int reg; // -1: ignored, no hypercall
	} cases[] = {
		{0xc0000100, SEGBASE_FS},
		{0xc0000101, SEGBASE_GS_KERNEL},
		{0xc0000102, SEGBASE_GS_USER},
		{0xc0000081, -1},
		{0xc0000082, -1},
		{0xc0000084, -1},
		{0x174, -1},
		{0x176, -1},
	};
	for (const auto &c : cases) {
		xen_standin_cpu_reset();
		KT_EXPECT_EQ(xen_write_msr_safe(c.msr, 0x89abcdef, 0x1234), 0);
		if (c.reg < 0) {
			KT_EXPECT_EQ(xen_standin_cpu.segment_bases, 0u);
			continue;
		}
		KT_EXPECT_EQ(xen_standin_cpu.segment_bases, 1u);
		KT_EXPECT_EQ(xen_standin_cpu.segment_reg, c.reg);
		KT_EXPECT_EQ(xen_standin_cpu.segment_value, 0x123489abcdeful);
	}
	xen_standin_fail(__HYPERVISOR_set_segment_base, XEN_STANDIN_WHOLE, -EINVAL);
	const int refused = xen_write_msr_safe(0xc0000100, 1, 0);
	xen_standin_fail_none();
	KT_EXPECT_EQ(refused, -EIO);

	xen_standin_cpu_reset();
	xen_load_gs_index(0x2b);
	KT_EXPECT_EQ(xen_standin_cpu.segment_reg, SEGBASE_GS_USER_SEL);
	KT_EXPECT_EQ(xen_standin_cpu.segment_value, 0x2bul);
}

KTEST(xen_cpu, debug_registers_and_io_privilege)
{
	SKIP_UNLESS_STANDIN();
	xen_standin_cpu_reset();
	xen_set_debugreg(7, 0x401);
	xen_set_debugreg(0, 0xffffffff81000000ul);
	KT_EXPECT_EQ(xen_get_debugreg(7), 0x401ul);
	KT_EXPECT_EQ(xen_get_debugreg(0), 0xffffffff81000000ul);

	XenStandinOverride iopl(__HYPERVISOR_physdev_op, PHYSDEVOP_set_iopl, record_iopl);
	KT_ASSERT(iopl.ok());
	struct {
		unsigned int mask;
		u32 level;
	} cases[] = {{0, 1}, {0x3000, 3}, {0x1000, 1}, {0x2200, 2}};
	for (const auto &c : cases) {
		seen = {};
		xen_set_iopl_mask(c.mask);
		KT_EXPECT_EQ(seen.count, 1u);
		KT_EXPECT_EQ(seen.a2, static_cast<unsigned long>(c.level));
	}
}

KTEST(xen_cpu, set_ldt_queues_one_extended_request)
{
	SKIP_UNLESS_STANDIN();
	XenStandinOverride mmuext(__HYPERVISOR_mmuext_op, XEN_STANDIN_WHOLE, record_mmuext);
	KT_ASSERT(mmuext.ok());
	ScratchPage page;
	KT_ASSERT(page.addr());
	seen = {};
	xen_set_ldt(page.as<void>(), 32);
	KT_EXPECT_EQ(seen.count, 1u);
	KT_EXPECT_EQ(seen.a1, static_cast<unsigned long>(MMUEXT_SET_LDT));
	KT_EXPECT_EQ(seen.a2, page.addr());
	KT_EXPECT_EQ(seen.a3, 32ul);
	KT_EXPECT_EQ(seen.a4, 1ul | static_cast<unsigned long>(DOMID_SELF) << 16);
}

KTEST(xen_cpu, ldt_pages_change_protection_one_page_at_a_time)
{
	SKIP_UNLESS_STANDIN();
	// Recorded only: the live direct mapping keeps its protection.
	XenStandinOverride uvm(__HYPERVISOR_update_va_mapping, XEN_STANDIN_WHOLE, record_call);
	KT_ASSERT(uvm.ok());
	const unsigned long pages = __get_free_pages(GFP_KERNEL, 1);
	KT_ASSERT(pages);
	auto *ldt = reinterpret_cast<struct desc_struct *>(pages);
	seen = {};
	xen_alloc_ldt(ldt, 1024); // two pages of 512 entries
	const seen_calls ro = seen;
	seen = {};
	xen_free_ldt(ldt, 600);
	const seen_calls rw = seen;
	free_pages(pages, 1);

	const u64 frame0 = static_cast<u64>(__pa(pages)), frame1 = frame0 + PAGE_SIZE;
	KT_EXPECT_EQ(ro.count, 2u);
	KT_EXPECT_EQ(ro.addrs[0], pages);
	KT_EXPECT_EQ(ro.addrs[1], pages + PAGE_SIZE);
	KT_EXPECT_EQ(ro.values[0], frame0 | (0x8000000000000161ull & __supported_pte_mask));
	KT_EXPECT_EQ(ro.values[1], frame1 | (0x8000000000000161ull & __supported_pte_mask));
	KT_EXPECT_EQ(rw.count, 2u);
	KT_EXPECT_EQ(rw.values[0], frame0 | (0x8000000000000163ull & __supported_pte_mask));
}

KTEST(xen_cpu, load_gdt_hands_the_frames_to_the_hypervisor)
{
	SKIP_UNLESS_STANDIN();
	XenStandinOverride uvm(__HYPERVISOR_update_va_mapping, XEN_STANDIN_WHOLE, record_call);
	KT_ASSERT(uvm.ok());
	ScratchPage page;
	KT_ASSERT(page.addr());
	const struct desc_ptr dtr = {GDT_SIZE - 1, page.addr()};
	xen_standin_cpu_reset();
	seen = {};
	xen_load_gdt_boot(&dtr);
	KT_EXPECT_EQ(xen_standin_cpu.gdts, 1u);
	KT_EXPECT_EQ(xen_standin_cpu.gdt_entries, static_cast<unsigned long>(GDT_ENTRIES));
	KT_EXPECT_EQ(xen_standin_cpu.gdt_frames[0], static_cast<unsigned long>(__pa(page.addr()) >> PAGE_SHIFT));
	KT_EXPECT_EQ(seen.count, 1u);
	KT_EXPECT_EQ(seen.addrs[0], page.addr());
	KT_EXPECT_EQ(seen.values[0] & ~PAGE_MASK & 0xfff, 0x161ul & __supported_pte_mask);
}

KTEST(xen_cpu, load_gdt_makes_the_table_and_its_alias_read_only)
{
	SKIP_UNLESS_STANDIN();
	// Recorded only: the live direct mapping keeps its protection.
	XenStandinOverride uvm(__HYPERVISOR_update_va_mapping, XEN_STANDIN_WHOLE, record_call);
	KT_ASSERT(uvm.ok());
	const unsigned long pages = __get_free_pages(GFP_KERNEL, 1);
	KT_ASSERT(pages);
	const struct desc_ptr dtr = {2 * PAGE_SIZE - 1, pages};
	xen_standin_cpu_reset();
	seen = {};
	xen_load_gdt(&dtr);
	const seen_calls remaps = seen;
	free_pages(pages, 1);

	KT_EXPECT_EQ(xen_standin_cpu.gdts, 1u);
	KT_EXPECT_EQ(xen_standin_cpu.gdt_entries, 2 * PAGE_SIZE / 8);
	KT_EXPECT_EQ(xen_standin_cpu.gdt_frames[0], static_cast<unsigned long>(__pa(pages) >> PAGE_SHIFT));
	KT_EXPECT_EQ(xen_standin_cpu.gdt_frames[1], static_cast<unsigned long>(__pa(pages) >> PAGE_SHIFT) + 1);
	// Each page twice: its mapping and its direct-map alias (here the
	// same address).
	KT_ASSERT_EQ(remaps.count, 4u);
	for (unsigned int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(remaps.addrs[i], pages + (i / 2) * PAGE_SIZE);
		KT_EXPECT_EQ(remaps.values[i] & _PAGE_RW, 0ul);
		KT_EXPECT(remaps.values[i] & _PAGE_PRESENT);
	}
}

KTEST(xen_cpu, cpuid_filter_and_synthesised_monitor_leaf)
{
	SKIP_UNLESS_STANDIN();
	const u32 saved[5] = {cpuid_leaf1_edx_mask, cpuid_leaf1_ecx_mask, cpuid_leaf1_ecx_set_mask, cpuid_leaf5_ecx_val,
			      cpuid_leaf5_edx_val};
	cpuid_leaf1_edx_mask = ~((1u << 12) | (1u << 29) | (1u << 22));
	cpuid_leaf1_ecx_mask = ~(1u << 21);
	cpuid_leaf1_ecx_set_mask = 0x8;
	cpuid_leaf5_ecx_val = 0x11;
	cpuid_leaf5_edx_val = 0x22;
	u32 a = 5, b = ~0u, c = 0, d = ~0u;
	xen_cpuid(&a, &b, &c, &d);
	u32 a1 = 1, b1 = 0, c1 = 0, d1 = 0;
	xen_cpuid(&a1, &b1, &c1, &d1);
	u32 na = 1, nb = 0, nc = 0, nd = 0;
	native_cpuid(&na, &nb, &nc, &nd);
	cpuid_leaf1_edx_mask = saved[0];
	cpuid_leaf1_ecx_mask = saved[1];
	cpuid_leaf1_ecx_set_mask = saved[2];
	cpuid_leaf5_ecx_val = saved[3];
	cpuid_leaf5_edx_val = saved[4];

	KT_EXPECT_EQ(a, 0u);
	KT_EXPECT_EQ(b, 0u);
	KT_EXPECT_EQ(c, 0x11u);
	KT_EXPECT_EQ(d, 0x22u);
	KT_EXPECT_EQ(d1 & ((1u << 12) | (1u << 29) | (1u << 22)), 0u);
	KT_EXPECT_EQ(c1 & (1u << 21), 0u);
	KT_EXPECT(c1 & 0x8);
	KT_EXPECT_EQ(a1, na);
	KT_EXPECT_EQ(d1, nd & ~((1u << 12) | (1u << 29) | (1u << 22)));
}

KTEST(xen_cpu, paravirtual_apic_answers)
{
	SKIP_UNLESS_STANDIN();
	// Not the initial domain: every register reads 0.
	KT_EXPECT_EQ(xen_apic_read(0x20), 0u);
	KT_EXPECT_EQ(xen_apic_read(0x30), 0u);
	KT_EXPECT_EQ(xen_apic_icr_read(), 0ull);
	KT_EXPECT_EQ(xen_safe_apic_wait_icr_idle(), 0u);
	KT_EXPECT_EQ(xen_get_apic_id(0x05000000), 5u);

	XenStandinOverride apic(__HYPERVISOR_physdev_op, PHYSDEVOP_apic_read, answer_apic_read);
	KT_ASSERT(apic.ok());
	seen = {};
	KT_EXPECT_EQ(xen_io_apic_read(0, 0x10), 0x77u);
	KT_EXPECT_EQ(seen.a2, 0x10ul);
	XenStandinOverride refused(__HYPERVISOR_physdev_op, PHYSDEVOP_apic_read, refuse);
	KT_EXPECT_EQ(xen_io_apic_read(2, 1), 0x00170020u);
	KT_EXPECT_EQ(xen_io_apic_read(2, 0), 0x02000000u);
	KT_EXPECT_EQ(xen_io_apic_read(2, 0x12), 0xfdu);
}

KTEST(xen_cpu, context_switch_end_sends_the_deferred_batch)
{
	SKIP_UNLESS_STANDIN();
	PreemptDisableGuard preempt;
	const unsigned long saved_cr0 = this_cpu_read(xen_cr0_value);
	xen_standin_cpu_reset();
	paravirt_start_context_switch(current);
	xen_write_cr0(native_read_cr0() | 8);
	const unsigned int queued = xen_standin_cpu.fpu_taskswitches;
	xen_end_context_switch(current);
	this_cpu_write(xen_cr0_value, saved_cr0);
	KT_EXPECT_EQ(queued, 0u);
	KT_EXPECT_EQ(xen_standin_cpu.fpu_taskswitches, 1u);
	KT_EXPECT_EQ(xen_standin_cpu.fpu_ts, 1);
}

KTEST(xen_cpu, the_operation_table_in_slot_order)
{
	const void *const *slots = reinterpret_cast<const void *const *>(&xen_cpu_ops);
	struct {
		unsigned int slot;
		const void *fn;
	} expect[] = {
		{0, reinterpret_cast<const void *>(xen_get_debugreg)},
		{2, reinterpret_cast<const void *>(xen_clts)},
		{4, reinterpret_cast<const void *>(xen_write_cr0)},
		{7, reinterpret_cast<const void *>(xen_write_cr4)},
		{10, reinterpret_cast<const void *>(_paravirt_nop)},
		{11, reinterpret_cast<const void *>(xen_load_gdt)},
		{12, reinterpret_cast<const void *>(xen_load_idt)},
		{16, reinterpret_cast<const void *>(xen_load_tls)},
		{20, reinterpret_cast<const void *>(xen_write_idt_entry)},
		{24, reinterpret_cast<const void *>(xen_set_iopl_mask)},
		{27, reinterpret_cast<const void *>(xen_cpuid)},
		{29, reinterpret_cast<const void *>(xen_write_msr_safe)},
		{33, reinterpret_cast<const void *>(xen_sysexit)},
		{34, reinterpret_cast<const void *>(xen_sysret64)},
		{35, reinterpret_cast<const void *>(xen_sysret32)},
		{36, reinterpret_cast<const void *>(xen_iret)},
		{37, reinterpret_cast<const void *>(_paravirt_nop)},
		{39, reinterpret_cast<const void *>(xen_end_context_switch)},
	};
	for (const auto &e : expect)
		KT_EXPECT_EQ(slots[e.slot], e.fn);
}

// Stops the machine: an interrupt table of 257 gates cannot become a trap
// table (256 and the terminator). Run by name only; the boot test checks
// the report names the conversion's check.
KTEST_MANUAL(xen_cpu_fatal, interrupt_table_of_257_gates_stops)
{
	(void)KT_CURRENT;
	ScratchPage pages[2];
	struct trap_info *table = pages[0].as<struct trap_info>();
	const struct desc_ptr dtr = {4111, pages[1].addr()};
	xen_convert_trap_info(&dtr, table);
}
