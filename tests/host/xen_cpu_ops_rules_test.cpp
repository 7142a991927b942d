// The Xen guest's CPU-operation rules: trap-table conversion, the CPUID
// filter, the routing of register writes, the emulated APIC answers and
// the event-mask form of the interrupt flag.
#include "../../arch/x86/xen/cpu_ops_rules.h"
#include <gtest/gtest.h>

using namespace xen_cpu_rules;

namespace {

constexpr gate_handlers HANDLERS = {
	.debug = 0x1000,
	.int3 = 0x1100,
	.stack_segment = 0x1200,
	.double_fault = 0x1300,
	.nmi = 0x1400,
	.machine_check = 0x1500,
	.xen_debug = 0x2000,
	.xen_int3 = 0x2100,
	.xen_stack_segment = 0x2200,
};

// Present, privilege level dpl, of the given type.
constexpr u8 attr(u8 type, u8 dpl) { return static_cast<u8>(0x80 | (dpl << 5) | type); }

TEST(XenTrapTable, LimitOf257GatesRefused256Accepted)
{
	EXPECT_EQ(gates_of_limit(4095), 256u);
	EXPECT_TRUE(trap_table_fits(4095));
	EXPECT_EQ(gates_of_limit(4111), 257u);
	EXPECT_FALSE(trap_table_fits(4111));
	EXPECT_FALSE(trap_table_fits(0xffff));
	EXPECT_EQ(gates_of_limit(15), 1u);
	EXPECT_TRUE(trap_table_fits(0));
}

TEST(XenTrapTable, GateConversionTable)
{
	struct {
		const char *what;
		gate_fields gate;
		gate_conversion result;
		u8 flags;
		u64 address;
	} cases[] = {
		{"interrupt gate masks events", {0xabcd, 0x10, 0, attr(14, 0)}, gate_conversion::converted, 4, 0xabcd},
		{"trap gate keeps events", {0xabcd, 0x10, 0, attr(15, 3)}, gate_conversion::converted, 3, 0xabcd},
		{"user interrupt gate", {0x5000, 0x10, 0, attr(14, 3)}, gate_conversion::converted, 7, 0x5000},
		{"debug becomes the Xen entry", {0x1000, 0x10, 2, attr(14, 0)}, gate_conversion::converted, 4, 0x2000},
		{"breakpoint becomes the Xen entry", {0x1100, 0x10, 2, attr(14, 3)}, gate_conversion::converted, 7,
		 0x2100},
		{"stack segment becomes the Xen entry", {0x1200, 0x10, 0, attr(14, 0)}, gate_conversion::converted, 4,
		 0x2200},
		{"NMI keeps its handler", {0x1400, 0x10, 3, attr(14, 0)}, gate_conversion::converted, 4, 0x1400},
		{"machine check keeps its handler", {0x1500, 0x10, 4, attr(14, 0)}, gate_conversion::converted, 4,
		 0x1500},
		{"double fault dropped silently", {0x1300, 0x10, 1, attr(14, 0)}, gate_conversion::dropped, 0, 0},
		{"unknown handler on a stack dropped", {0x7000, 0x10, 5, attr(14, 0)},
		 gate_conversion::dropped_with_warning, 0, 0},
		{"call gate is no gate", {0x7000, 0x10, 0, attr(12, 0)}, gate_conversion::not_a_gate, 0, 0},
		{"empty entry is no gate", {0, 0, 0, 0}, gate_conversion::not_a_gate, 0, 0},
	};
	for (const auto &c : cases) {
		trap_info info{};
		EXPECT_EQ(cvt_gate_to_trap(0x42, c.gate, HANDLERS, &info), c.result) << c.what;
		if (c.result != gate_conversion::converted)
			continue;
		EXPECT_EQ(info.vector, 0x42) << c.what;
		EXPECT_EQ(info.flags, c.flags) << c.what;
		EXPECT_EQ(info.cs, c.gate.segment) << c.what;
		EXPECT_EQ(info.address, c.address) << c.what;
	}
}

TEST(XenTrapTable, EntryInsideTheLoadedTable)
{
	const unsigned long base = 0x100000;
	EXPECT_TRUE(entry_in_table(base, base, 4095));
	EXPECT_TRUE(entry_in_table(base + 255 * 16, base, 4095));
	EXPECT_FALSE(entry_in_table(base - 16, base, 4095));
	EXPECT_FALSE(entry_in_table(base + 256 * 16, base, 4095));
	// A one-gate table: entry 0 inside, entry 1 outside.
	EXPECT_TRUE(entry_in_table(base, base, 15));
	EXPECT_FALSE(entry_in_table(base + 16, base, 15));
}

TEST(XenCpuid, FilterTable)
{
	const cpuid_filter f = {0xdfbfefff, ~(1u << 21), 0x8, 0x11, 0x22};
	EXPECT_TRUE(cpuid_synthesised(5));
	EXPECT_FALSE(cpuid_synthesised(1));
	const cpuid_regs l5 = cpuid_leaf5(f);
	EXPECT_EQ(l5.eax, 0u);
	EXPECT_EQ(l5.ebx, 0u);
	EXPECT_EQ(l5.ecx, 0x11u);
	EXPECT_EQ(l5.edx, 0x22u);

	const cpuid_regs all = {~0u, ~0u, ~0u, ~0u};
	cpuid_regs r = filter_cpuid(1, all, f);
	EXPECT_EQ(r.edx & (1u << 12), 0u) << "MTRR";
	EXPECT_EQ(r.edx & (1u << 29), 0u) << "thermal monitor";
	EXPECT_EQ(r.edx & (1u << 22), 0u) << "ACPI";
	EXPECT_EQ(r.ecx & (1u << 21), 0u) << "x2APIC";
	EXPECT_EQ(r.eax, ~0u);
	r = filter_cpuid(1, {0, 0, 0, 0}, f);
	EXPECT_EQ(r.ecx, 0x8u) << "the set mask adds MONITOR";
	r = filter_cpuid(6, all, f);
	EXPECT_EQ(r.ecx, ~1u);
	r = filter_cpuid(0xb, all, f);
	EXPECT_EQ(r.ebx, 0u);
	EXPECT_EQ(r.eax, ~0u);
	r = filter_cpuid(7, all, f);
	EXPECT_EQ(r.ecx, ~0u);
	EXPECT_EQ(r.edx, ~0u);
}

TEST(XenMsrWrite, RoutingTable)
{
	struct {
		u32 msr;
		msr_write_kind kind;
		segment_base base;
	} cases[] = {
		{0xc0000100, msr_write_kind::segment_base, segment_base::fs},
		{0xc0000101, msr_write_kind::segment_base, segment_base::gs_kernel},
		{0xc0000102, msr_write_kind::segment_base, segment_base::gs_user},
		{0xc0000080, msr_write_kind::native, segment_base::none},
		{0xc0000081, msr_write_kind::ignored, segment_base::none},
		{0xc0000084, msr_write_kind::ignored, segment_base::none},
		{0xc0000085, msr_write_kind::native, segment_base::none},
		{0x173, msr_write_kind::native, segment_base::none},
		{0x174, msr_write_kind::ignored, segment_base::none},
		{0x176, msr_write_kind::ignored, segment_base::none},
		{0x177, msr_write_kind::native, segment_base::none},
		{0x277, msr_write_kind::pat, segment_base::none},
		{0x10, msr_write_kind::native, segment_base::none},
	};
	for (const auto &c : cases) {
		const msr_write_route r = route_msr_write(c.msr);
		EXPECT_EQ(r.kind, c.kind) << std::hex << c.msr;
		EXPECT_EQ(r.base, c.base) << std::hex << c.msr;
	}
}

TEST(XenControlRegisters, OnlyTsReachesTheHypervisorAndCr4LosesPgePse)
{
	EXPECT_EQ(fpu_taskswitch_arg(0x8005003b), 1);
	EXPECT_EQ(fpu_taskswitch_arg(0x80050033), 0);
	EXPECT_EQ(guest_cr4(0x6f0), 0x660ul);
	EXPECT_EQ(guest_cr4(0x80), 0ul);
	EXPECT_EQ(guest_cr4(0x20), 0x20ul);
}

TEST(XenIopl, MaskToLevel)
{
	EXPECT_EQ(iopl_of_mask(0), 1u);
	EXPECT_EQ(iopl_of_mask(0x3000), 3u);
	EXPECT_EQ(iopl_of_mask(0x1000), 1u);
	EXPECT_EQ(iopl_of_mask(0x2000), 2u);
	EXPECT_EQ(iopl_of_mask(0x0200), 0u);
}

TEST(XenApic, ReadAnswersAndIoApicFallback)
{
	EXPECT_EQ(apic_read_kind(apic_id_reg, false, 0), apic_read_answer::zero);
	EXPECT_EQ(apic_read_kind(apic_id_reg, true, 1), apic_read_answer::zero) << "secondary CPU";
	EXPECT_EQ(apic_read_kind(apic_id_reg, true, 0), apic_read_answer::ask_apic_id);
	EXPECT_EQ(apic_read_kind(apic_version_reg, true, 0), apic_read_answer::version);
	EXPECT_EQ(apic_read_kind(0x80, true, 0), apic_read_answer::zero);
	EXPECT_EQ(apic_id_register(3), 0x03000000u);
	EXPECT_EQ(apic_id_of_register(0x05000000ul), 5u);
	EXPECT_EQ(apic_id_of_register(0x1205ffffffull), 5u);
	EXPECT_EQ(io_apic_emulated(2, 1), 0x00170020u);
	EXPECT_EQ(io_apic_emulated(2, 0), 0x02000000u);
	EXPECT_EQ(io_apic_emulated(2, 0x10), 0xfdu);
}

TEST(XenIrqFlags, MaskEncodingAndForcing)
{
	EXPECT_EQ(flags_of_mask(0), 0x200ul);
	EXPECT_EQ(flags_of_mask(1), 0ul);
	EXPECT_EQ(mask_of_flags(0x200), 0);
	EXPECT_EQ(mask_of_flags(0x246), 0);
	EXPECT_EQ(mask_of_flags(0x046), 1);
	EXPECT_TRUE(must_force_callback(0, 1));
	EXPECT_FALSE(must_force_callback(1, 1)) << "masked: never forced";
	EXPECT_FALSE(must_force_callback(0, 0));
}

TEST(XenPatch, DirectRoutineFitAndCallRelocation)
{
	EXPECT_TRUE(direct_routine_fits(true, 25, 25));
	EXPECT_TRUE(direct_routine_fits(true, 9, 12));
	EXPECT_FALSE(direct_routine_fits(true, 25, 24)) << "short site keeps the call";
	EXPECT_FALSE(direct_routine_fits(false, 9, 12)) << "no placement";
	// A call at routine+21 to target T has displacement T - (routine + 25);
	// copied to site S it must be T - (S + 25).
	const unsigned long routine = 0xffffffff81000000ul, target = 0xffffffff81000400ul, site = 0xffffffff81200000ul;
	const s32 disp = static_cast<s32>(target - (routine + 25));
	EXPECT_EQ(static_cast<unsigned long>(site + 25 + relocate_call(disp, routine, site)), target);
}

} // namespace
