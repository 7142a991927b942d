// Intel processors: feature corrections, errata, topology, TLB sizes.
#include "cpu.h"

#include <asm/msr.h>
#include <asm/numa.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/sched/clock.h>

static void early_init_intel(struct cpuinfo_x86 *c)
{
	// Firmware may cap the basic leaves for old operating systems.
	if (c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd)) {
		if (msr_clear_bit(MSR_IA32_MISC_ENABLE, MSR_IA32_MISC_ENABLE_LIMIT_CPUID_BIT) > 0) {
			c->cpuid_level = static_cast<int>(cpuid_eax(0));
			get_cpu_cap(c);
		}
	}

	if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_IA64)) {
		// Writing 0 and running CPUID makes the register report the
		// loaded revision.
		wrmsrl(MSR_IA32_UCODE_REV, 0);
		cpuid_eax(1);
		u32 lo, hi;
		rdmsr(MSR_IA32_UCODE_REV, lo, hi);
		(void)lo;
		c->microcode = hi;
	}

	if (c->x86 == 6 && c->x86_model == 0x1c && c->x86_mask <= 2 && c->microcode < 0x20e) {
		printk(KERN_WARNING "Atom PSE erratum detected, BIOS microcode update recommended\n");
		clear_cpu_cap(c, X86_FEATURE_PSE);
	}

	set_cpu_cap(c, X86_FEATURE_SYSENTER32);

	// Some family-0xf steppings report more physical address bits than they have.
	if (c->x86 == 15 && c->x86_model == 3 && (c->x86_mask == 3 || c->x86_mask == 4))
		c->x86_phys_bits = 36;

	// An invariant TSC runs at a constant rate in every power state, so
	// the scheduler clock may rely on it unless it was found unstable.
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
		// Once, from the boot processor: a secondary starting up runs with
		// interrupts off and may not patch text.
		if (c == &boot_cpu_data && !check_tsc_unstable())
			set_sched_clock_stable();
	}

	if (c->x86 == 6 && (c->x86_model == 0x27 || c->x86_model == 0x35))
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);

	// The page-attribute table of these models is unreliable.
	if (c->x86 == 6 && c->x86_model < 15)
		clear_cpu_cap(c, X86_FEATURE_PAT);

	if (c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd)) {
		u64 misc_enable;
		rdmsrl(MSR_IA32_MISC_ENABLE, misc_enable);
		if (!(misc_enable & (1ULL << MSR_IA32_MISC_ENABLE_FAST_STRING_BIT))) {
			printk(KERN_INFO "Disabled fast string operations\n");
			setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
			setup_clear_cpu_cap(X86_FEATURE_ERMS);
		}
	}

	if (c->x86 == 5 && c->x86_model == 9) {
		printk(KERN_INFO "Disabling PGE capability bit\n");
		setup_clear_cpu_cap(X86_FEATURE_PGE);
	}
}

// Which virtualisation extras the processor's VMX controls offer.
static void detect_vmx_virtcap(struct cpuinfo_x86 *c)
{
	clear_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	clear_cpu_cap(c, X86_FEATURE_VNMI);
	clear_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
	clear_cpu_cap(c, X86_FEATURE_EPT);
	clear_cpu_cap(c, X86_FEATURE_VPID);

	u32 lo, hi;
	rdmsr(MSR_IA32_VMX_PROCBASED_CTLS, lo, hi);
	u32 primary = lo | hi;
	if (primary & (1U << 21))
		set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	if (primary & (1U << 22))
		set_cpu_cap(c, X86_FEATURE_VNMI);
	if (primary & (1U << 31)) {
		rdmsr(MSR_IA32_VMX_PROCBASED_CTLS2, lo, hi);
		u32 secondary = lo | hi;
		if ((secondary & (1U << 0)) && (primary & (1U << 21)))
			set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
		if (secondary & (1U << 1))
			set_cpu_cap(c, X86_FEATURE_EPT);
		if (secondary & (1U << 5))
			set_cpu_cap(c, X86_FEATURE_VPID);
	}
}

static int intel_num_cpu_cores(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level < 4)
		return 1;
	u32 eax, ebx, ecx, edx;
	cpuid_count(4, 0, &eax, &ebx, &ecx, &edx);
	if (eax & 0x1f)
		return static_cast<int>((eax >> 26) + 1);
	return 1;
}

static void init_intel(struct cpuinfo_x86 *c)
{
	early_init_intel(c);
	detect_extended_topology(c);
	if (!cpu_has(c, X86_FEATURE_XTOPOLOGY))
		c->x86_max_cores = static_cast<u16>(intel_num_cpu_cores(c));

	if (init_intel_cacheinfo(c) == 0)
		cpu_detect_cache_sizes(c);

	if (c->cpuid_level > 9) {
		u32 eax = cpuid_eax(10);
		if ((eax & 0xff) && (((eax >> 8) & 0xff) > 1))
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}

	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

	if (boot_cpu_has(X86_FEATURE_DTS)) {
		u32 lo, hi;
		rdmsr(MSR_IA32_MISC_ENABLE, lo, hi);
		if (!(lo & (1U << MSR_IA32_MISC_ENABLE_BTS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(lo & (1U << MSR_IA32_MISC_ENABLE_PEBS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}

	if (c->x86 == 6 && boot_cpu_has(X86_FEATURE_CLFLUSH) &&
	    (c->x86_model == 29 || c->x86_model == 46 || c->x86_model == 47))
		set_cpu_cap(c, X86_FEATURE_CLFLUSH_MONITOR);

	if (c->x86 == 15)
		c->x86_cache_alignment = c->x86_clflush_size * 2;
	if (c->x86 == 6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	// The firmware's node for this processor, when it names an online one.
	int cpu = smp_processor_id();
	int node = numa_cpu_node(cpu);
	if (!node_usable(node))
		node = cpu_to_node(cpu);
	numa_set_node(cpu, node);

	if (cpu_has(c, X86_FEATURE_VMX))
		detect_vmx_virtcap(c);

	// A bias left at "performance" wastes power; "normal" is the default.
	if (cpu_has(c, X86_FEATURE_EPB)) {
		static bool warned;
		u64 epb;
		rdmsrl(MSR_IA32_ENERGY_PERF_BIAS, epb);
		if ((epb & 0xf) == ENERGY_PERF_BIAS_PERFORMANCE) {
			if (!warned) {
				warned = true;
				printk(KERN_WARNING "ENERGY_PERF_BIAS: Set to 'normal', was 'performance'\n"
						    "ENERGY_PERF_BIAS: View and update with x86_energy_perf_policy(8)\n");
			}
			epb = (epb & ~0xfULL) | ENERGY_PERF_BIAS_NORMAL;
			wrmsrl(MSR_IA32_ENERGY_PERF_BIAS, epb);
		}
	}
}

// Last-level TLB descriptors of CPUID leaf 2.
enum tlb_type : u8 {
	STLB_4K = 0x41,
	STLB_4K_2M = 0x42,
	TLB_INST_4K = 0x01,
	TLB_INST_4M = 0x02,
	TLB_INST_2M_4M = 0x03,
	TLB_INST_ALL = 0x05,
	TLB_DATA_4K = 0x11,
	TLB_DATA_4M = 0x12,
	TLB_DATA_2M_4M = 0x13,
	TLB_DATA_4K_4M = 0x14,
	TLB_DATA_1G = 0x16,
	TLB_DATA0_4K = 0x21,
	TLB_DATA0_4M = 0x22,
	TLB_DATA0_2M_4M = 0x23,
};

struct _tlb_table {
	u8 descriptor;
	u8 tlb_type;
	u32 entries;
	const char *info;
};

static const struct _tlb_table intel_tlb_table[] = {
	{0x01, TLB_INST_4K, 32, " TLB_INST 4 KByte pages, 4-way set associative"},
	{0x02, TLB_INST_4M, 2, " TLB_INST 4 MByte pages, full associative"},
	{0x03, TLB_DATA_4K, 64, " TLB_DATA 4 KByte pages, 4-way set associative"},
	{0x04, TLB_DATA_4M, 8, " TLB_DATA 4 MByte pages, 4-way set associative"},
	{0x05, TLB_DATA_4M, 32, " TLB_DATA 4 MByte pages, 4-way set associative"},
	{0x0b, TLB_INST_4M, 4, " TLB_INST 4 MByte pages, 4-way set associative"},
	{0x4f, TLB_INST_4K, 32, " TLB_INST 4 KByte pages"},
	{0x50, TLB_INST_ALL, 64, " TLB_INST 4 KByte and 2-MByte or 4-MByte pages"},
	{0x51, TLB_INST_ALL, 128, " TLB_INST 4 KByte and 2-MByte or 4-MByte pages"},
	{0x52, TLB_INST_ALL, 256, " TLB_INST 4 KByte and 2-MByte or 4-MByte pages"},
	{0x55, TLB_INST_2M_4M, 7, " TLB_INST 2-MByte or 4-MByte pages, fully associative"},
	{0x56, TLB_DATA0_4M, 16, " TLB_DATA0 4 MByte pages, 4-way set associative"},
	{0x57, TLB_DATA0_4K, 16, " TLB_DATA0 4 KByte pages, 4-way associative"},
	{0x59, TLB_DATA0_4K, 16, " TLB_DATA0 4 KByte pages, fully associative"},
	{0x5a, TLB_DATA0_2M_4M, 32, " TLB_DATA0 2-MByte or 4 MByte pages, 4-way set associative"},
	{0x5b, TLB_DATA_4K_4M, 64, " TLB_DATA 4 KByte and 4 MByte pages"},
	{0x5c, TLB_DATA_4K_4M, 128, " TLB_DATA 4 KByte and 4 MByte pages"},
	{0x5d, TLB_DATA_4K_4M, 256, " TLB_DATA 4 KByte and 4 MByte pages"},
	{0x61, TLB_INST_4K, 48, " TLB_INST 4 KByte pages, full associative"},
	{0x63, TLB_DATA_1G, 4, " TLB_DATA 1 GByte pages, 4-way set associative"},
	{0x76, TLB_INST_2M_4M, 8, " TLB_INST 2-MByte or 4-MByte pages, fully associative"},
	{0xb0, TLB_INST_4K, 128, " TLB_INST 4 KByte pages, 4-way set associative"},
	{0xb1, TLB_INST_2M_4M, 4, " TLB_INST 2M pages, 4-way, 8 entries or 4M pages, 4-way entries"},
	{0xb2, TLB_INST_4K, 64, " TLB_INST 4KByte pages, 4-way set associative"},
	{0xb3, TLB_DATA_4K, 128, " TLB_DATA 4 KByte pages, 4-way set associative"},
	{0xb4, TLB_DATA_4K, 256, " TLB_DATA 4 KByte pages, 4-way associative"},
	{0xb5, TLB_INST_4K, 64, " TLB_INST 4 KByte pages, 8-way set associative"},
	{0xb6, TLB_INST_4K, 128, " TLB_INST 4 KByte pages, 8-way set associative"},
	{0xba, TLB_DATA_4K, 64, " TLB_DATA 4 KByte pages, 4-way associative"},
	{0xc0, TLB_DATA_4K_4M, 8, " TLB_DATA 4 KByte and 4 MByte pages, 4-way associative"},
	{0xc1, STLB_4K_2M, 1024, " STLB 4 KByte and 2 MByte pages, 8-way associative"},
	{0xc2, TLB_DATA_2M_4M, 16, " DTLB 2 MByte/4MByte pages, 4-way associative"},
	{0xca, STLB_4K, 512, " STLB 4 KByte pages, 4-way associative"},
	{0x00, 0, 0, nullptr},
};

static void raise(u16 &counter, u32 entries)
{
	if (counter < entries)
		counter = static_cast<u16>(entries);
}

static void intel_tlb_lookup(u8 desc)
{
	if (desc == 0)
		return;
	const _tlb_table *k = intel_tlb_table;
	while (k->descriptor != desc && k->descriptor != 0)
		k++;
	if (k->tlb_type == 0)
		return;

	u32 n = k->entries;
	switch (k->tlb_type) {
	case STLB_4K:
		raise(tlb_lli_4k, n);
		raise(tlb_lld_4k, n);
		break;
	case STLB_4K_2M:
		raise(tlb_lli_4k, n);
		raise(tlb_lli_2m, n);
		raise(tlb_lli_4m, n);
		raise(tlb_lld_4k, n);
		raise(tlb_lld_2m, n);
		raise(tlb_lld_4m, n);
		break;
	case TLB_INST_ALL:
		raise(tlb_lli_4k, n);
		raise(tlb_lli_2m, n);
		raise(tlb_lli_4m, n);
		break;
	case TLB_INST_4K:
		raise(tlb_lli_4k, n);
		break;
	case TLB_INST_4M:
		raise(tlb_lli_4m, n);
		break;
	case TLB_INST_2M_4M:
		raise(tlb_lli_2m, n);
		raise(tlb_lli_4m, n);
		break;
	case TLB_DATA_4K:
	case TLB_DATA0_4K:
		raise(tlb_lld_4k, n);
		break;
	case TLB_DATA_4M:
	case TLB_DATA0_4M:
		raise(tlb_lld_4m, n);
		break;
	case TLB_DATA_2M_4M:
	case TLB_DATA0_2M_4M:
		raise(tlb_lld_2m, n);
		raise(tlb_lld_4m, n);
		break;
	case TLB_DATA_4K_4M:
		raise(tlb_lld_4k, n);
		raise(tlb_lld_4m, n);
		break;
	case TLB_DATA_1G:
		raise(tlb_lld_1g, n);
		break;
	}
}

// Whether flushing a range page by page pays, by model.
static void intel_tlb_flushall_shift_set(const struct cpuinfo_x86 *c)
{
	switch ((c->x86 << 8) + c->x86_model) {
	case 0x60f: // original 65 nm Celeron/Pentium/Core2/Xeon, "Merom"/"Conroe"
	case 0x616: // single-core 65 nm Celeron/Core2Solo "Merom-L"/"Conroe-L"
	case 0x617: // current 45 nm Celeron/Core2/Xeon "Penryn"/"Wolfdale"
	case 0x61d: // six-core 45 nm Xeon "Dunnington"
		tlb_flushall_shift = -1;
		break;
	case 0x63a: // Ivybridge
		tlb_flushall_shift = 2;
		break;
	default:
		tlb_flushall_shift = 6;
	}
}

static void intel_detect_tlb(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level < 2)
		return;

	u32 regs[4];
	u8 *desc = reinterpret_cast<u8 *>(regs);
	int n = cpuid_eax(2) & 0xff;
	for (int i = 0; i < n; i++) {
		cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
		// A register with bit 31 set holds no descriptors.
		for (int j = 0; j < 3; j++)
			if (regs[j] & (1U << 31))
				regs[j] = 0;
		for (int j = 1; j < 16; j++)
			intel_tlb_lookup(desc[j]);
	}
	intel_tlb_flushall_shift_set(c);
}

extern "C" {
const struct cpu_dev intel_cpu_dev = {
	"Intel", {"GenuineIntel", nullptr}, early_init_intel, nullptr, init_intel, nullptr, intel_detect_tlb,
	X86_VENDOR_INTEL,
};
}
