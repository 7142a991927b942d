// AMD processors: cores and nodes, errata, feature corrections, TLB sizes.
#include "cpu.h"

#include <asm/apic.h>
#include <asm/cacheflush.h>
#include <asm/mmconf_fam10h.h>
#include <asm/mpspec.h>
#include <asm/msr.h>
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/mmzone.h>
#include <varno/sched/clock.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>

// Erratum descriptions: an OS-visible-workaround id, then model ranges
// {family 31:24, first model 23:16, first stepping 15:12, last model 11:4,
// last stepping 3:0}, ended by 0.
static constexpr u32 amd_model_range(u32 family, u32 m_start, u32 s_start, u32 m_end, u32 s_end)
{
	return (family << 24) | (m_start << 16) | (s_start << 12) | (m_end << 4) | s_end;
}
static constexpr u32 amd_range_family(u32 r) { return r >> 24; }
static constexpr u32 amd_range_start(u32 r) { return (r >> 12) & 0xfff; }
static constexpr u32 amd_range_end(u32 r) { return r & 0xfff; }

extern "C" {
const u32 amd_erratum_400[] = {
	1,
	amd_model_range(0xf, 0x41, 0x2, 0xff, 0xf),
	amd_model_range(0x10, 0x2, 0x1, 0xff, 0xf),
	0,
};

const u32 amd_erratum_383[] = {
	3,
	amd_model_range(0x10, 0, 0, 0xff, 0xf),
	0,
};
}

extern "C" bool cpu_has_amd_erratum(const struct cpuinfo_x86 *cpu, const u32 *erratum)
{
	u32 osvw_id = *erratum++;

	// The workaround registers are optional: one that does not read
	// leaves the answer to the model ranges.
	if (osvw_id <= 0xffff && cpu_has(cpu, X86_FEATURE_OSVW)) {
		u64 osvw_len, osvw_bits;
		if (!rdmsrl_safe(MSR_AMD64_OSVW_ID_LENGTH, &osvw_len) && osvw_id < osvw_len &&
		    !rdmsrl_safe(MSR_AMD64_OSVW_STATUS + (osvw_id >> 6), &osvw_bits))
			return (osvw_bits >> (osvw_id & 0x3f)) & 1;
	}

	u32 ms = (static_cast<u32>(cpu->x86_model) << 4) | cpu->x86_mask;
	for (u32 range; (range = *erratum++) != 0;) {
		if (cpu->x86 == amd_range_family(range) && ms >= amd_range_start(range) &&
		    ms <= amd_range_end(range))
			return true;
	}
	return false;
}

extern "C" u16 amd_get_nb_id(int cpu)
{
	return per_cpu(cpu_llc_id, cpu);
}
EXPORT_SYMBOL(amd_get_nb_id);

static void early_init_amd_mc(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000008)
		return;
	u32 ecx = cpuid_ecx(0x80000008);
	c->x86_max_cores = static_cast<u16>((ecx & 0xff) + 1);
	unsigned int bits = (ecx >> 12) & 0xf;
	if (bits == 0) {
		while ((1U << bits) < c->x86_max_cores)
			bits++;
	}
	c->x86_coreid_bits = static_cast<u8>(bits);
}

static void early_init_amd(struct cpuinfo_x86 *c)
{
	early_init_amd_mc(c);

	// An invariant TSC: the scheduler clock may rely on it unless it was
	// found unstable.
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
		// Once, from the boot processor: a secondary starting up runs with
		// interrupts off and may not patch text.
		if (c == &boot_cpu_data && !check_tsc_unstable())
			set_sched_clock_stable();
	}

	set_cpu_cap(c, X86_FEATURE_SYSCALL32);

	// The northbridge says whether APIC ids use the extended 8-bit form.
	// A machine without one at 0:18.0 reads all ones, which is no answer.
	// The setting is the machine's: it is read once, on the boot
	// processor's early identification, before anything else drives the
	// configuration ports, and later processors take the answer.
	if (boot_cpu_has(X86_FEATURE_APIC) && c->x86 >= 0xf) {
		static int extd_apicid = -1;
		if (extd_apicid < 0) {
			constexpr u32 extd_apicid_bits = (1U << 17) | (1U << 18);
			u32 value = read_pci_config(0, 0x18, 0, 0x68);
			extd_apicid = value != ~0U && (value & extd_apicid_bits) == extd_apicid_bits;
		}
		if (extd_apicid)
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
	}

	set_cpu_cap(c, X86_FEATURE_VMMCALL);

	if (c->x86 == 0x16 && c->x86_model <= 0xf)
		msr_set_bit(MSR_AMD64_LS_CFG, 15);
}

static void bsp_init_amd(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC) && (c->x86 > 0x10 || (c->x86 == 0x10 && c->x86_model >= 0x2))) {
		u64 val;
		rdmsrl(MSR_K7_HWCR, val);
		if (!(val & (1ULL << 24)))
			printk(KERN_WARNING "[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
	}
}

// The K8 feature override register needs the vendor's access code.
static int rdmsrl_amd_safe(u32 msr, u64 *p)
{
	static bool warned;
	if (boot_cpu_data.x86 != 0xf && !warned) {
		warned = true;
		printk(KERN_WARNING "%s should only be used on K8!\n", "rdmsrl_amd_safe");
	}
	u32 gprs[8] = {};
	gprs[1] = msr;
	gprs[7] = AMD_MSR_ACCESS_CODE;
	int err = rdmsr_safe_regs(gprs);
	*p = gprs[0] | (static_cast<u64>(gprs[2]) << 32);
	return err;
}

static int wrmsrl_amd_safe(u32 msr, u64 val)
{
	static bool warned;
	if (boot_cpu_data.x86 != 0xf && !warned) {
		warned = true;
		printk(KERN_WARNING "%s should only be used on K8!\n", "wrmsrl_amd_safe");
	}
	u32 gprs[8] = {};
	gprs[0] = static_cast<u32>(val);
	gprs[1] = msr;
	gprs[2] = static_cast<u32>(val >> 32);
	gprs[7] = AMD_MSR_ACCESS_CODE;
	return wrmsr_safe_regs(gprs);
}

static void init_amd_k8(struct cpuinfo_x86 *c)
{
	u32 level = cpuid_eax(1);
	if ((level >= 0x0f48 && level < 0x0f50) || level >= 0x0f58)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	// Early K8 models advertise LAHF/SAHF in 64-bit mode without having it.
	if (c->x86_model < 0x14 && cpu_has(c, X86_FEATURE_LAHF_LM)) {
		clear_cpu_cap(c, X86_FEATURE_LAHF_LM);
		u64 value;
		if (!rdmsrl_amd_safe(MSR_K8_CPUID_FEATURES, &value)) {
			value &= ~(1ULL << 32);
			wrmsrl_amd_safe(MSR_K8_CPUID_FEATURES, value);
		}
	}
}

// Core, compute-unit and node numbers within the package.
static void amd_detect_cmp(struct cpuinfo_x86 *c)
{
	unsigned int bits = c->x86_coreid_bits;
	int cpu = c->cpu_index;

	c->cpu_core_id = static_cast<u16>(c->initial_apicid & ((1U << bits) - 1));
	c->phys_proc_id = static_cast<u16>(c->initial_apicid >> bits);
	per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;

	u32 nodes_per_socket, node_id, cores_per_cu = 1;
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		u32 eax, ebx, ecx, edx;
		cpuid(0x8000001e, &eax, &ebx, &ecx, &edx);
		nodes_per_socket = ((ecx >> 8) & 7) + 1;
		node_id = ecx & 7;
		smp_num_siblings = static_cast<int>(((ebx >> 8) & 3) + 1);
		c->compute_unit_id = static_cast<u8>(ebx & 0xff);
		cores_per_cu = ((ebx >> 8) & 3) + 1;
	} else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
		u64 value;
		rdmsrl(MSR_FAM10H_NODE_ID, value);
		nodes_per_socket = static_cast<u32>(((value >> 3) & 7) + 1);
		node_id = static_cast<u32>(value & 7);
	} else {
		return;
	}

	if (nodes_per_socket > 1) {
		set_cpu_cap(c, X86_FEATURE_AMD_DCM);
		u32 cores_per_node = c->x86_max_cores / nodes_per_socket;
		per_cpu(cpu_llc_id, cpu) = static_cast<u16>(node_id);
		if (cores_per_node)
			c->cpu_core_id = static_cast<u16>(c->cpu_core_id % cores_per_node);
		u32 cus_per_node = cores_per_node / cores_per_cu;
		if (cus_per_node)
			c->compute_unit_id = static_cast<u8>(c->compute_unit_id % cus_per_node);
	}
}

// An online node whose processors' APIC ids lie nearest below, else above,
// this one; else the first online node.
static int nearby_node(int apicid)
{
	for (int i = apicid - 1; i >= 0; i--) {
		int node = apicid_to_node(i);
		if (node_usable(node))
			return node;
	}
	for (int i = apicid + 1; i < MAX_LOCAL_APIC; i++) {
		int node = apicid_to_node(i);
		if (node_usable(node))
			return node;
	}
	return first_node(node_states[N_ONLINE]);
}

// The firmware's node for this processor, else its northbridge's.
static void srat_detect_node(struct cpuinfo_x86 *c)
{
	int cpu = smp_processor_id();
	int node = numa_cpu_node(cpu);
	if (node == NUMA_NO_NODE)
		node = per_cpu(cpu_llc_id, cpu);

	if (x86_cpuinit.fixup_cpu_id)
		x86_cpuinit.fixup_cpu_id(c, node);

	if (!node_usable(node)) {
		int apic_node = apicid_to_node(c->initial_apicid);
		if (apic_node != NUMA_NO_NODE)
			node = apic_node;
		if (!node_usable(node))
			node = nearby_node(c->apicid);
	}
	numa_set_node(cpu, node);
}

static void init_amd(struct cpuinfo_x86 *c)
{
	if (c->x86 == 0xf)
		msr_set_bit(MSR_K7_HWCR, 6);

	early_init_amd(c);

	// AMD processors have no pending-break enable.
	clear_cpu_cap(c, x86_feature(0, 31));

	if (c->x86 == 0xf)
		init_amd_k8(c);
	if (c->x86 >= 0x10)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	// The id the local APIC answers to, which may differ from the one
	// CPUID reports. Without a usable local APIC there is none to read.
	if (boot_cpu_has(X86_FEATURE_APIC) && !disable_apic)
		c->apicid = static_cast<u16>(hard_smp_processor_id());

	if (c->x86 >= 6)
		set_cpu_cap(c, X86_FEATURE_FXSAVE_LEAK);

	if (c->x86 == 0xf && !c->x86_model_id[0])
		strcpy(c->x86_model_id, "Hammer");

	if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x1f && !cpu_has(c, X86_FEATURE_TOPOEXT)) {
		if (msr_set_bit(MSR_K8_CPUID_EXT_FEATURES, 54) > 0) {
			u64 value;
			rdmsrl(MSR_K8_CPUID_EXT_FEATURES, value);
			if (value & (1ULL << 54)) {
				set_cpu_cap(c, X86_FEATURE_TOPOEXT);
				printk(KERN_INFO "[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
			}
		}
	}

	if (c->x86 == 0x15 && c->x86_model >= 0x02 && c->x86_model < 0x20) {
		u64 value;
		if (!rdmsrl_safe(MSR_F15H_IC_CFG, &value) && !(value & 0x1e)) {
			value |= 0x1e;
			wrmsrl_safe(MSR_F15H_IC_CFG, value);
		}
	}

	cpu_detect_cache_sizes(c);

	if (c->extended_cpuid_level >= 0x80000008) {
		amd_detect_cmp(c);
		srat_detect_node(c);
	}

	init_amd_cacheinfo(c);

	if (c->x86 >= 0xf)
		set_cpu_cap(c, X86_FEATURE_K8);
	set_cpu_cap(c, X86_FEATURE_MFENCE_RDTSC);

	if (c->x86 == 0x10) {
		// The machines that ask for the PCI window by name are known
		// before the boot processor sets its own.
		if (c == &boot_cpu_data)
			check_enable_amd_mmconf_dmi();
		fam10h_check_enable_mmcfg();
	}

	// The SMM segment's page gets its own 4 KiB mapping, so no large page
	// of the direct mapping straddles it and its memory type.
	if (c == &boot_cpu_data && c->x86 >= 0xf) {
		u64 tseg;
		if (!rdmsrl_safe(MSR_K8_TSEG_ADDR, &tseg)) {
			printk(KERN_DEBUG "tseg: %010llx\n", static_cast<unsigned long long>(tseg));
			unsigned long pfn = static_cast<unsigned long>(tseg >> PAGE_SHIFT);
			if (pfn_range_is_mapped(pfn, pfn + 1))
				set_memory_4k(reinterpret_cast<unsigned long>(__va(pfn << PAGE_SHIFT)), 1);
		}
	}

	if (c->x86 > 0x11)
		set_cpu_cap(c, X86_FEATURE_ARAT);

	if (c->x86 == 0x10) {
		msr_set_bit(MSR_AMD64_NB_CFG_FAM10H, 10);
		msr_clear_bit(MSR_AMD64_BU_CFG2, 24);
		if (cpu_has_amd_erratum(c, amd_erratum_383))
			set_cpu_cap(c, X86_BUG_AMD_TLB_MMATCH);
	}
	if (cpu_has_amd_erratum(c, amd_erratum_400))
		set_cpu_cap(c, X86_BUG_AMD_APIC_C1E);

	u64 rev;
	if (!rdmsrl_safe(MSR_IA32_UCODE_REV, &rev))
		c->microcode = static_cast<u32>(rev);
}

static void cpu_detect_tlb_amd(struct cpuinfo_x86 *c)
{
	if (c->x86 < 0xf || c->extended_cpuid_level <= 0x80000005)
		return;

	u32 eax, ebx, ecx, edx;
	cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
	tlb_lli_4k = static_cast<u16>(ebx & 0xfff);
	tlb_lld_4k = static_cast<u16>((ebx >> 16) & 0xfff);

	u32 mask = 0xfff;
	// Family 0xf keeps its large-page TLB sizes in the L1 leaf.
	if (c->x86 == 0xf) {
		eax = cpuid_eax(0x80000005);
		mask = 0xff;
	}

	tlb_lld_2m = static_cast<u16>((eax >> 16) & mask);
	if (!tlb_lld_2m)
		tlb_lld_2m = static_cast<u16>((cpuid_eax(0x80000005) >> 16) & 0xff);
	tlb_lld_4m = static_cast<u16>(tlb_lld_2m >> 1);

	tlb_lli_2m = static_cast<u16>(eax & mask);
	if (!tlb_lli_2m) {
		if (c->x86 == 0x15 && c->x86_model <= 0x1f)
			tlb_lli_2m = 1024;
		else
			tlb_lli_2m = static_cast<u16>(cpuid_eax(0x80000005) & 0xff);
	}
	tlb_lli_4m = static_cast<u16>(tlb_lli_2m >> 1);

	tlb_flushall_shift = 6;
}

extern "C" {
const struct cpu_dev amd_cpu_dev = {
	"AMD", {"AuthenticAMD", nullptr}, early_init_amd, bsp_init_amd, init_amd, nullptr, cpu_detect_tlb_amd,
	X86_VENDOR_AMD,
};
}
