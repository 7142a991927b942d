// Vendor descriptions and the identification steps the vendor set-up
// shares with the common code.
#pragma once

#include <asm/amd_nb.h>

#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/percpu.h>
#include <varno/types.h>

// One processor vendor: the hooks identification calls at fixed points.
struct cpu_dev {
	const char *c_vendor;    // short name printed by print_cpu_info
	const char *c_ident[2];  // CPUID vendor strings selecting it (second may be NULL)
	void (*c_early_init)(struct cpuinfo_x86 *c);
	void (*c_bsp_init)(struct cpuinfo_x86 *c);
	void (*c_init)(struct cpuinfo_x86 *c);
	void (*c_identify)(struct cpuinfo_x86 *c);
	void (*c_detect_tlb)(struct cpuinfo_x86 *c);
	int c_x86_vendor;
};

#define X86_CPU_DEV_MAX 9

extern "C" {
extern const struct cpu_dev intel_cpu_dev;
extern const struct cpu_dev amd_cpu_dev;
extern const struct cpu_dev centaur_cpu_dev;
extern const struct cpu_dev default_cpu;

extern const struct cpu_dev *cpu_devs[X86_CPU_DEV_MAX];
extern const struct cpu_dev *this_cpu;

void default_init(struct cpuinfo_x86 *c);
// The brand string from the extended leaves, leading spaces removed.
void get_model_name(struct cpuinfo_x86 *c);
// A record without a brand string is named "family/model" in two-digit
// hexadecimal.
void default_model_name(struct cpuinfo_x86 *c);
// A secondary processor's identification narrows the system-wide feature
// words to what it has too, and inherits the system-wide bug word.
void merge_secondary_caps(struct cpuinfo_x86 *boot, struct cpuinfo_x86 *c);
// Applies cpu_caps_cleared, then cpu_caps_set, to c's feature words.
void apply_forced_caps(struct cpuinfo_x86 *c);

// Boot-option handlers (1: handled, 0: refused).
int setup_clearcpuid(char *arg);
int setup_show_msr(char *arg);
int setup_noxsave(char *arg);
int setup_noclflush(char *arg);
int setup_nosmep(char *arg);
int setup_nosmap(char *arg);
int setup_noxsaveopt(char *arg);
int setup_nordrand(char *arg);

// The package-level id of an APIC id: the id without its low `index_msb`
// bits, as the flat APIC driver computes it.
u16 cpu_phys_pkg_id(u16 initial_apicid, int index_msb);

// A node number a processor can be given: in range and online. Node
// numbers here come from firmware tables and cache ids, so they are
// checked before they index the node masks.
bool node_usable(int node);

extern unsigned int num_cache_leaves;

// AMD errata: an OS-visible-workaround id, then packed model ranges ended
// by 0. Whether c has one: by the workaround registers where they answer,
// else by the ranges.
extern const u32 amd_erratum_383[];
extern const u32 amd_erratum_400[];
bool cpu_has_amd_erratum(const struct cpuinfo_x86 *c, const u32 *erratum);
}

// One deterministic cache leaf as CPUID 4 returns it (the AMD forms are
// made to look the same): type 4:0 (0 ends the list), level 7:5,
// self-initialising 8, fully associative 9, threads sharing minus 1 in
// 25:14, cores on the die minus 1 in 31:26; line size, partitions and ways
// minus 1 in EBX 11:0, 21:12, 31:22; sets minus 1 in ECX.
struct _cpuid4_info_regs {
	u32 eax, ebx, ecx;
	unsigned long size; // bytes
	struct amd_northbridge *nb; // the AMD northbridge of an L3, or none
};


static inline unsigned int cpuid4_type(const _cpuid4_info_regs &l) { return l.eax & 0x1f; }
static inline unsigned int cpuid4_level(const _cpuid4_info_regs &l) { return (l.eax >> 5) & 7; }
static inline unsigned int cpuid4_threads_sharing(const _cpuid4_info_regs &l) { return ((l.eax >> 14) & 0xfff) + 1; }
static inline unsigned int cpuid4_line_size(const _cpuid4_info_regs &l) { return (l.ebx & 0xfff) + 1; }
static inline unsigned int cpuid4_partitions(const _cpuid4_info_regs &l) { return ((l.ebx >> 12) & 0x3ff) + 1; }
static inline unsigned int cpuid4_ways(const _cpuid4_info_regs &l) { return ((l.ebx >> 22) & 0x3ff) + 1; }
static inline unsigned long cpuid4_sets(const _cpuid4_info_regs &l) { return static_cast<unsigned long>(l.ecx) + 1; }

extern "C" {
// Leaf `index` of the processor described by `c`, which must be the one
// running: 0, or -EIO past the last leaf.
int cpuid4_lookup_for(const struct cpuinfo_x86 *c, int index, struct _cpuid4_info_regs *leaf);

// The L3 index-disable slots (0 or 1) of a northbridge: the disabled
// index or -1 when free; setting one gives 0, -EEXIST or -EINVAL.
int amd_get_l3_disable_slot(struct amd_northbridge *nb, unsigned int slot);
int amd_set_l3_disable_slot(struct amd_northbridge *nb, int cpu, unsigned int slot, unsigned long index);
// Fills in `subcaches` and `indices` from the subcache enable register.
void amd_calc_l3_indices(struct amd_northbridge *nb, unsigned int family);
}

// The last-level-cache id of each processor (AMD: its node).
DECLARE_PER_CPU(u16, cpu_llc_id);
#define BAD_APICID 0xffff

// Number of bits needed to number `count` items (the ceiling of log2).
static inline int count_order(unsigned int count)
{
	if (count <= 1)
		return 0;
	return 32 - __builtin_clz(count - 1);
}
