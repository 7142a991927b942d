// Cache sizes at identification: the deterministic cache leaf (CPUID 4,
// or 0x8000001D on AMD) and Intel's descriptor leaf 2. They give the cache
// size shown for each processor and its last-level-cache id.
#include "cpu.h"

#include <asm/processor.h>
#include <varno/percpu.h>

extern "C" {
unsigned int num_cache_leaves;
}

enum cache_level_type : u8 { LVL_1_INST = 1, LVL_1_DATA, LVL_2, LVL_3, LVL_TRACE };

struct _cache_table {
	u8 descriptor;
	u8 cache_type;
	u16 size; // KB; trace caches in K micro-ops
};

static const struct _cache_table cache_table[] = {
	{0x06, LVL_1_INST, 8},	   {0x08, LVL_1_INST, 16},	{0x09, LVL_1_INST, 32},
	{0x30, LVL_1_INST, 32},	   {0x0a, LVL_1_DATA, 8},	{0x0c, LVL_1_DATA, 16},
	{0x0d, LVL_1_DATA, 16},	   {0x0e, LVL_1_DATA, 24},	{0x2c, LVL_1_DATA, 32},
	{0x60, LVL_1_DATA, 16},	   {0x66, LVL_1_DATA, 8},	{0x67, LVL_1_DATA, 16},
	{0x68, LVL_1_DATA, 32},	   {0x21, LVL_2, 256},		{0x39, LVL_2, 128},
	{0x3a, LVL_2, 192},	   {0x3b, LVL_2, 128},		{0x3c, LVL_2, 256},
	{0x3d, LVL_2, 384},	   {0x3e, LVL_2, 512},		{0x3f, LVL_2, 256},
	{0x41, LVL_2, 128},	   {0x42, LVL_2, 256},		{0x43, LVL_2, 512},
	{0x44, LVL_2, 1024},	   {0x45, LVL_2, 2048},		{0x48, LVL_2, 3072},
	{0x4e, LVL_2, 6144},	   {0x78, LVL_2, 1024},		{0x79, LVL_2, 128},
	{0x7a, LVL_2, 256},	   {0x7b, LVL_2, 512},		{0x7c, LVL_2, 1024},
	{0x7d, LVL_2, 2048},	   {0x7f, LVL_2, 512},		{0x80, LVL_2, 512},
	{0x82, LVL_2, 256},	   {0x83, LVL_2, 512},		{0x84, LVL_2, 1024},
	{0x85, LVL_2, 2048},	   {0x86, LVL_2, 512},		{0x87, LVL_2, 1024},
	{0x22, LVL_3, 512},	   {0x23, LVL_3, 1024},		{0x25, LVL_3, 2048},
	{0x29, LVL_3, 4096},	   {0x46, LVL_3, 4096},		{0x47, LVL_3, 8192},
	{0x49, LVL_3, 4096},	   {0x4a, LVL_3, 6144},		{0x4b, LVL_3, 8192},
	{0x4c, LVL_3, 12288},	   {0x4d, LVL_3, 16384},	{0xd0, LVL_3, 512},
	{0xd1, LVL_3, 1024},	   {0xd2, LVL_3, 2048},		{0xd6, LVL_3, 1024},
	{0xd7, LVL_3, 2048},	   {0xd8, LVL_3, 4096},		{0xdc, LVL_3, 2048},
	{0xdd, LVL_3, 4096},	   {0xde, LVL_3, 8192},		{0xe2, LVL_3, 2048},
	{0xe3, LVL_3, 4096},	   {0xe4, LVL_3, 8192},		{0xea, LVL_3, 12288},
	{0xeb, LVL_3, 18432},	   {0xec, LVL_3, 24576},	{0x70, LVL_TRACE, 12},
	{0x71, LVL_TRACE, 16},	   {0x72, LVL_TRACE, 32},	{0x73, LVL_TRACE, 64},
	{0x00, 0, 0},
};

// Associativity codes of the AMD legacy L2/L3 leaves: ways, 0xffff for
// fully associative, 0 for the codes without a meaning.
static constexpr unsigned short assocs[16] = {0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xffff};
// Legacy leaves 0-3: L1 data, L1 instruction, L2, L3.
static constexpr u8 legacy_types[4] = {1, 2, 3, 3};
static constexpr u8 legacy_levels[4] = {1, 1, 2, 3};

// Builds leaf `index` from CPUID 0x80000005/0x80000006 in the form of
// CPUID 4; an absent cache (or one with no line size, which cannot be
// divided into sets) leaves the leaf all zero, which ends the list.
static void amd_cpuid4(const struct cpuinfo_x86 *c, int index, _cpuid4_info_regs *leaf)
{
	u32 dummy, l1d, l1i, l2, l3;
	cpuid(0x80000005, &dummy, &dummy, &l1d, &l1i);
	cpuid(0x80000006, &dummy, &dummy, &l2, &l3);
	leaf->eax = leaf->ebx = leaf->ecx = 0;

	unsigned int ways, line, lines_per_tag, kb;
	switch (index) {
	case 0:
	case 1: {
		u32 l1 = index == 0 ? l1d : l1i;
		if (!l1)
			return;
		line = l1 & 0xff;
		lines_per_tag = (l1 >> 8) & 0xff;
		ways = (l1 >> 16) & 0xff; // L1 gives the ways themselves
		kb = l1 >> 24;
		break;
	}
	case 2:
		if (!l2)
			return;
		line = l2 & 0xff;
		lines_per_tag = (l2 >> 8) & 0xf;
		ways = assocs[(l2 >> 12) & 0xf];
		kb = c->x86_cache_size > 0 ? static_cast<unsigned int>(c->x86_cache_size) : 0;
		break;
	case 3:
		if (!l3)
			return;
		line = l3 & 0xff;
		lines_per_tag = (l3 >> 8) & 0xf;
		ways = assocs[(l3 >> 12) & 0xf];
		kb = (l3 >> 18) * 512;
		if (boot_cpu_has(X86_FEATURE_AMD_DCM)) {
			kb >>= 1;
			ways >>= 1;
		}
		break;
	default:
		return;
	}
	if (!line)
		return;

	u32 cores = c->x86_max_cores ? c->x86_max_cores - 1U : 0;
	leaf->eax = legacy_types[index] | (legacy_levels[index] << 5) | (1U << 8) | ((cores & 0x3f) << 26);
	if (ways == 0xffff)
		leaf->eax |= 1U << 9;
	leaf->ebx = ((line - 1) & 0xfff) | (((lines_per_tag - 1) & 0x3ff) << 12) | (((ways - 1) & 0x3ff) << 22);
	unsigned int field_ways = ((ways - 1) & 0x3ff) + 1;
	leaf->ecx = static_cast<u32>(static_cast<unsigned long>(kb) * 1024 / line / field_ways) - 1;
}

extern "C" int cpuid4_lookup_for(const struct cpuinfo_x86 *c, int index, _cpuid4_info_regs *leaf)
{
	leaf->nb = nullptr;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
		if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
			u32 edx;
			cpuid_count(0x8000001d, static_cast<u32>(index), &leaf->eax, &leaf->ebx, &leaf->ecx, &edx);
		} else {
			amd_cpuid4(c, index, leaf);
		}
		// The L3's northbridge (for its index-disable and partition files)
		// would be looked up here; this platform enumerates none.
	} else {
		u32 edx;
		cpuid_count(4, static_cast<u32>(index), &leaf->eax, &leaf->ebx, &leaf->ecx, &edx);
	}
	if (cpuid4_type(*leaf) == 0)
		return -5; // -EIO: past the last leaf
	leaf->size = cpuid4_sets(*leaf) * cpuid4_line_size(*leaf) * cpuid4_partitions(*leaf) * cpuid4_ways(*leaf);
	return 0;
}

static unsigned int find_num_cache_leaves(const struct cpuinfo_x86 *c)
{
	u32 op = c->x86_vendor == X86_VENDOR_AMD ? 0x8000001d : 4;
	unsigned int i = 0;
	for (;; i++) {
		u32 eax, ebx, ecx, edx;
		cpuid_count(op, i, &eax, &ebx, &ecx, &edx);
		if ((eax & 0x1f) == 0)
			break;
	}
	return i;
}

extern "C" void init_amd_cacheinfo(struct cpuinfo_x86 *c)
{
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		num_cache_leaves = find_num_cache_leaves(c);
	} else if (c->extended_cpuid_level >= 0x80000006) {
		// A fourth leaf when there is an L3.
		num_cache_leaves = (cpuid_edx(0x80000006) & 0xf000) ? 4 : 3;
	}
}

extern "C" unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c)
{
	unsigned int trace = 0, l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
	unsigned int l2_id = 0, l3_id = 0;
	int cpu = c->cpu_index;

	if (c->cpuid_level > 3) {
		static bool is_initialized;
		if (!is_initialized) {
			num_cache_leaves = find_num_cache_leaves(c);
			is_initialized = true;
		}
		for (unsigned int i = 0; i < num_cache_leaves; i++) {
			_cpuid4_info_regs leaf;
			if (cpuid4_lookup_for(c, static_cast<int>(i), &leaf) < 0)
				continue;
			unsigned int kb = static_cast<unsigned int>(leaf.size / 1024);
			unsigned int index_msb = static_cast<unsigned int>(count_order(cpuid4_threads_sharing(leaf)));
			switch (cpuid4_level(leaf)) {
			case 1:
				if (cpuid4_type(leaf) == 1) // data
					new_l1d = kb;
				else if (cpuid4_type(leaf) == 2) // instruction
					new_l1i = kb;
				break;
			case 2:
				new_l2 = kb;
				l2_id = c->apicid & ~((1U << index_msb) - 1);
				break;
			case 3:
				new_l3 = kb;
				l3_id = c->apicid & ~((1U << index_msb) - 1);
				break;
			}
		}
	}

	// Descriptors count when there are no deterministic leaves; on family
	// 0xf only the trace cache comes from them.
	if ((num_cache_leaves == 0 || c->x86 == 15) && c->cpuid_level > 1) {
		u32 regs[4];
		u8 *dp = reinterpret_cast<u8 *>(regs);
		unsigned int n = cpuid_eax(2) & 0xff;
		for (unsigned int i = 0; i < n; i++) {
			cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
			for (int j = 0; j < 3; j++)
				if (regs[j] & (1U << 31))
					regs[j] = 0;
			for (int j = 1; j < 16; j++) {
				u8 des = dp[j];
				if (!des)
					continue;
				for (const _cache_table *k = cache_table; k->descriptor; k++) {
					if (k->descriptor != des)
						continue;
					if (num_cache_leaves == 0 || k->cache_type == LVL_TRACE) {
						switch (k->cache_type) {
						case LVL_1_INST: l1i += k->size; break;
						case LVL_1_DATA: l1d += k->size; break;
						case LVL_2: l2 += k->size; break;
						case LVL_3: l3 += k->size; break;
						case LVL_TRACE: trace += k->size; break;
						}
					}
					break;
				}
			}
		}
	}
	(void)trace;

	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	if (new_l2) {
		l2 = new_l2;
		per_cpu(cpu_llc_id, cpu) = static_cast<u16>(l2_id);
	}
	if (new_l3) {
		l3 = new_l3;
		per_cpu(cpu_llc_id, cpu) = static_cast<u16>(l3_id);
	}
	if (per_cpu(cpu_llc_id, cpu) == BAD_APICID)
		per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;

	c->x86_cache_size = static_cast<int>(l3 ? l3 : (l2 ? l2 : (l1i + l1d)));
	return l2;
}

// ---- AMD L3 index disable and subcache counts ----

// Register 0x1C4 of the miscellaneous function: subcache enable bits, set
// for a disabled part. 0x1BC + 4 * slot: the index-disable slots, index in
// 11:0, subcache in 21:20, bit 30 disable, bit 31 commit.
constexpr int L3_SUBCACHE_REG = 0x1c4;
constexpr int L3_DISABLE_SLOT_REG = 0x1bc;
constexpr u32 L3_SLOT_DISABLE = 1U << 30;
constexpr u32 L3_SLOT_COMMIT = 1U << 31;

extern "C" void amd_calc_l3_indices(struct amd_northbridge *nb, unsigned int family)
{
	struct amd_l3_cache *l3 = &nb->l3_cache;
	u32 v = nb->misc_read(nb, L3_SUBCACHE_REG);
	auto on = [v](unsigned int bit) -> u8 { return (v >> bit) & 1 ? 0 : 1; };
	l3->subcaches[0] = on(0);
	l3->subcaches[1] = on(4);
	if (family == 0x15) {
		l3->subcaches[0] = static_cast<u8>(l3->subcaches[0] + on(1));
		l3->subcaches[1] = static_cast<u8>(l3->subcaches[1] + on(5));
	}
	l3->subcaches[2] = static_cast<u8>(on(8) + on(9));
	l3->subcaches[3] = static_cast<u8>(on(12) + on(13));
	u8 largest = 0;
	for (u8 n : l3->subcaches)
		largest = n > largest ? n : largest;
	// With every subcache disabled there is no index to disable (rather
	// than a limit that wraps to the largest number).
	l3->indices = largest ? (static_cast<u32>(largest) << 10) - 1 : 0;
}

extern "C" int amd_get_l3_disable_slot(struct amd_northbridge *nb, unsigned int slot)
{
	u32 reg = nb->misc_read(nb, L3_DISABLE_SLOT_REG + static_cast<int>(slot) * 4);
	if (reg & (L3_SLOT_DISABLE | L3_SLOT_COMMIT))
		return static_cast<int>(reg & 0xfff);
	return -1;
}

extern "C" int amd_set_l3_disable_slot(struct amd_northbridge *nb, int cpu, unsigned int slot, unsigned long index)
{
	if (amd_get_l3_disable_slot(nb, slot) >= 0)
		return -17; // -EEXIST: the slot is in use
	if (index > nb->l3_cache.indices)
		return -22; // -EINVAL
	if (amd_get_l3_disable_slot(nb, !slot) == static_cast<int>(index))
		return -17; // the other slot disables it already
	int reg = L3_DISABLE_SLOT_REG + static_cast<int>(slot) * 4;
	for (u32 i = 0; i < 4; i++) {
		if (!nb->l3_cache.subcaches[i])
			continue;
		u32 value = static_cast<u32>(index) | (i << 20) | L3_SLOT_DISABLE;
		nb->misc_write(nb, reg, value);
		// The disabled lines must leave the caches before the commit.
		wbinvd_on_cpu(cpu);
		nb->misc_write(nb, reg, value | L3_SLOT_COMMIT);
	}
	return 0;
}
