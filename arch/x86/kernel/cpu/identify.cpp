// Processor identification from CPUID alone: vendor, family, model and
// stepping, feature words, address sizes, brand string and cache sizes,
// and the boot options that remove features. Everything here reads the
// processor only through cpuid_count(), so it is also tested on the host
// against captured register tables.
#include "cpu.h"

#include <asm/cpu_device_id.h>
#include <asm/processor.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {

struct cpuinfo_x86 boot_cpu_data __aligned(64) = {};
EXPORT_SYMBOL(boot_cpu_data);

u32 cpu_caps_cleared[NCAPINTS];
u32 cpu_caps_set[NCAPINTS];

const struct cpu_dev *cpu_devs[X86_CPU_DEV_MAX];
const struct cpu_dev *this_cpu = &default_cpu;

int show_msr;
int smp_num_siblings = 1;
}

DEFINE_PER_CPU(u16, cpu_llc_id) = BAD_APICID;

extern "C" void default_init(struct cpuinfo_x86 *c)
{
	cpu_detect_cache_sizes(c);
}

extern "C" {
const struct cpu_dev default_cpu = {
	"Unknown", {nullptr, nullptr}, nullptr, nullptr, default_init, nullptr, nullptr, X86_VENDOR_UNKNOWN,
};
}

extern "C" void cpu_detect(struct cpuinfo_x86 *c)
{
	u32 eax, ebx, ecx, edx;

	cpuid(0x00000000, &eax, &ebx, &ecx, &edx);
	c->cpuid_level = static_cast<int>(eax);
	memcpy(&c->x86_vendor_id[0], &ebx, 4);
	memcpy(&c->x86_vendor_id[4], &edx, 4);
	memcpy(&c->x86_vendor_id[8], &ecx, 4);
	c->x86_vendor_id[12] = '\0';

	c->x86 = 4;
	if (c->cpuid_level >= 0x00000001) {
		u32 tfms, misc, junk, cap0;
		cpuid(0x00000001, &tfms, &misc, &junk, &cap0);
		c->x86 = static_cast<u8>((tfms >> 8) & 0xf);
		c->x86_model = static_cast<u8>((tfms >> 4) & 0xf);
		c->x86_mask = static_cast<u8>(tfms & 0xf);
		if (c->x86 == 0xf)
			c->x86 = static_cast<u8>(c->x86 + ((tfms >> 20) & 0xff));
		if (c->x86 >= 0x6)
			c->x86_model = static_cast<u8>(c->x86_model + (((tfms >> 16) & 0xf) << 4));
		if (cap0 & (1U << 19)) {
			c->x86_clflush_size = static_cast<u16>(((misc >> 8) & 0xff) * 8);
			c->x86_cache_alignment = c->x86_clflush_size;
		}
	}
}

extern "C" void get_cpu_vendor(struct cpuinfo_x86 *c)
{
	static bool printed;
	const char *v = c->x86_vendor_id;

	for (int i = 0; i < X86_CPU_DEV_MAX && cpu_devs[i]; i++) {
		const cpu_dev *dev = cpu_devs[i];
		if (!strcmp(v, dev->c_ident[0]) || (dev->c_ident[1] && !strcmp(v, dev->c_ident[1]))) {
			this_cpu = dev;
			c->x86_vendor = static_cast<u8>(dev->c_x86_vendor);
			return;
		}
	}

	if (!printed) {
		printed = true;
		printk(KERN_ERR "CPU: vendor_id '%s' unknown, using generic init.\n"
				"CPU: Your system may be unstable.\n", v);
	}
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = &default_cpu;
}

// Features spread over other leaves: {feature, register, bit, leaf, sub-leaf}.
struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};

enum cpuid_regs : u8 { CR_EAX = 0, CR_ECX, CR_EDX, CR_EBX };

static const struct cpuid_bit cpuid_bits[] = {
	{X86_FEATURE_DTHERM, CR_EAX, 0, 0x00000006, 0},
	{X86_FEATURE_IDA, CR_EAX, 1, 0x00000006, 0},
	{X86_FEATURE_ARAT, CR_EAX, 2, 0x00000006, 0},
	{X86_FEATURE_PLN, CR_EAX, 4, 0x00000006, 0},
	{X86_FEATURE_PTS, CR_EAX, 6, 0x00000006, 0},
	{X86_FEATURE_APERFMPERF, CR_ECX, 0, 0x00000006, 0},
	{X86_FEATURE_EPB, CR_ECX, 3, 0x00000006, 0},
	{X86_FEATURE_XSAVEOPT, CR_EAX, 0, 0x0000000d, 1},
	{X86_FEATURE_HW_PSTATE, CR_EDX, 7, 0x80000007, 0},
	{X86_FEATURE_CPB, CR_EDX, 9, 0x80000007, 0},
	{X86_FEATURE_PROC_FEEDBACK, CR_EDX, 11, 0x80000007, 0},
	{X86_FEATURE_NPT, CR_EDX, 0, 0x8000000a, 0},
	{X86_FEATURE_LBRV, CR_EDX, 1, 0x8000000a, 0},
	{X86_FEATURE_SVML, CR_EDX, 2, 0x8000000a, 0},
	{X86_FEATURE_NRIPS, CR_EDX, 3, 0x8000000a, 0},
	{X86_FEATURE_TSCRATEMSR, CR_EDX, 4, 0x8000000a, 0},
	{X86_FEATURE_VMCBCLEAN, CR_EDX, 5, 0x8000000a, 0},
	{X86_FEATURE_FLUSHBYASID, CR_EDX, 6, 0x8000000a, 0},
	{X86_FEATURE_DECODEASSISTS, CR_EDX, 7, 0x8000000a, 0},
	{X86_FEATURE_PAUSEFILTER, CR_EDX, 10, 0x8000000a, 0},
	{X86_FEATURE_PFTHRESHOLD, CR_EDX, 12, 0x8000000a, 0},
	{0, 0, 0, 0, 0},
};

extern "C" void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
	for (const cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		// The leaf must lie in its range's reported extent.
		u32 max_level = cpuid_eax(cb->level & 0xffff0000);
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;
		u32 regs[4];
		cpuid_count(cb->level, cb->sub_leaf, &regs[CR_EAX], &regs[CR_EBX], &regs[CR_ECX], &regs[CR_EDX]);
		if (regs[cb->reg] & (1U << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}

extern "C" void get_cpu_cap(struct cpuinfo_x86 *c)
{
	u32 eax, ebx, ecx, edx;

	if (c->cpuid_level >= 0x00000001) {
		cpuid(0x00000001, &eax, &ebx, &ecx, &edx);
		c->x86_capability[0] = edx;
		c->x86_capability[4] = ecx;
	}
	if (c->cpuid_level >= 0x00000007) {
		cpuid_count(0x00000007, 0, &eax, &ebx, &ecx, &edx);
		c->x86_capability[9] = ebx;
	}

	u32 xlvl = cpuid_eax(0x80000000);
	c->extended_cpuid_level = xlvl;
	if ((xlvl & 0xffff0000) == 0x80000000) {
		if (xlvl >= 0x80000001) {
			c->x86_capability[1] = cpuid_edx(0x80000001);
			c->x86_capability[6] = cpuid_ecx(0x80000001);
		}
	}
	if (c->extended_cpuid_level >= 0x80000008) {
		u32 sizes = cpuid_eax(0x80000008);
		c->x86_virt_bits = static_cast<u8>((sizes >> 8) & 0xff);
		c->x86_phys_bits = static_cast<u8>(sizes & 0xff);
	}
	if (c->extended_cpuid_level >= 0x80000007)
		c->x86_power = static_cast<int>(cpuid_edx(0x80000007));

	init_scattered_cpuid_features(c);
}

extern "C" void get_model_name(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000004)
		return;

	u32 *v = reinterpret_cast<u32 *>(c->x86_model_id);
	cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
	cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
	cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
	c->x86_model_id[48] = '\0';

	// Some processors pad the brand string at the front.
	char *p = c->x86_model_id, *q = c->x86_model_id;
	while (*p == ' ')
		p++;
	if (p != q) {
		while (*p)
			*q++ = *p++;
		while (q <= &c->x86_model_id[48])
			*q++ = '\0';
	}
}

extern "C" void detect_ht(struct cpuinfo_x86 *c)
{
	// Each message once per boot: a processor without siblings must not
	// silence the topology report of a later one that has some.
	static bool printed, ht_disabled_printed;

	if (!cpu_has(c, X86_FEATURE_HT))
		return;
	if (!cpu_has(c, X86_FEATURE_CMP_LEGACY)) {
		if (cpu_has(c, X86_FEATURE_XTOPOLOGY))
			return;

		smp_num_siblings = static_cast<int>((cpuid_ebx(1) >> 16) & 0xff);
		if (smp_num_siblings == 1) {
			if (!ht_disabled_printed)
				printk(KERN_INFO "CPU0: Hyper-Threading is disabled\n");
			ht_disabled_printed = true;
		} else if (smp_num_siblings > 1) {
			int index_msb = count_order(static_cast<unsigned int>(smp_num_siblings));
			c->phys_proc_id = cpu_phys_pkg_id(c->initial_apicid, index_msb);
			// A record whose core count was never set counts as one core.
			if (c->x86_max_cores > 1)
				smp_num_siblings = smp_num_siblings / c->x86_max_cores;
			index_msb = count_order(static_cast<unsigned int>(smp_num_siblings));
			int core_bits = count_order(c->x86_max_cores);
			c->cpu_core_id = static_cast<u16>(cpu_phys_pkg_id(c->initial_apicid, index_msb) &
							  ((1U << core_bits) - 1));
		}
	}
	if (!printed && c->x86_max_cores * smp_num_siblings > 1) {
		printk(KERN_INFO "CPU: Physical Processor ID: %d\n", c->phys_proc_id);
		printk(KERN_INFO "CPU: Processor Core ID: %d\n", c->cpu_core_id);
		printed = true;
	}
}

// Topology from leaf 0xB: SMT and core levels of the APIC id.
extern "C" void detect_extended_topology(struct cpuinfo_x86 *c)
{
	static bool printed;
	u32 eax, ebx, ecx, edx;

	if (c->cpuid_level < 0xb)
		return;
	cpuid_count(0xb, 0, &eax, &ebx, &ecx, &edx);
	if (ebx == 0 || ((ecx >> 8) & 0xff) != 1)
		return;

	set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
	c->initial_apicid = static_cast<u16>(edx);
	unsigned int smt_shift = eax & 0x1f;
	unsigned int core_shift = smt_shift;
	unsigned int core_siblings = ebx & 0xffff;
	smp_num_siblings = static_cast<int>(ebx & 0xffff);

	// Level numbers are 8 bits wide: a processor (or hypervisor) that
	// never reports the end of the list must not keep the walk going.
	for (u32 sub = 1; sub < 256; sub++) {
		cpuid_count(0xb, sub, &eax, &ebx, &ecx, &edx);
		unsigned int type = (ecx >> 8) & 0xff;
		if (type == 2) {
			core_siblings = ebx & 0xffff;
			core_shift = eax & 0x1f;
			break;
		}
		if (type == 0)
			break;
	}

	unsigned int core_select_mask = (~0U << core_shift) ^ ~0U;
	c->cpu_core_id = static_cast<u16>(cpu_phys_pkg_id(c->initial_apicid, static_cast<int>(smt_shift)) &
					  (core_select_mask >> smt_shift));
	c->phys_proc_id = cpu_phys_pkg_id(c->initial_apicid, static_cast<int>(core_shift));
	c->apicid = cpu_phys_pkg_id(c->initial_apicid, 0);
	// At least one core: a hypervisor may report fewer logical
	// processors at the core level than at the thread level.
	unsigned int cores = core_siblings / static_cast<unsigned int>(smp_num_siblings ? smp_num_siblings : 1);
	c->x86_max_cores = static_cast<u16>(cores ? cores : 1);

	if (!printed) {
		printk(KERN_INFO "CPU: Physical Processor ID: %d\n", c->phys_proc_id);
		if (c->x86_max_cores > 1)
			printk(KERN_INFO "CPU: Processor Core ID: %d\n", c->cpu_core_id);
		printed = true;
	}
}

extern "C" void cpu_detect_cache_sizes(struct cpuinfo_x86 *c)
{
	u32 n = c->extended_cpuid_level;
	u32 dummy, ebx, ecx, edx;

	if (n >= 0x80000005) {
		cpuid(0x80000005, &dummy, &ebx, &ecx, &edx);
		c->x86_cache_size = static_cast<int>((ecx >> 24) + (edx >> 24));
		c->x86_tlbsize = 0;
	}
	if (n < 0x80000006)
		return;
	cpuid(0x80000006, &dummy, &ebx, &ecx, &edx);
	c->x86_tlbsize += static_cast<int>(((ebx >> 16) & 0xfff) + (ebx & 0xfff));
	c->x86_cache_size = static_cast<int>(ecx >> 16);
}

// Features that need a CPUID leaf the processor may not report.
struct cpuid_dependent_feature {
	u32 feature;
	u32 level;
};

static const struct cpuid_dependent_feature cpuid_dependent_features[] = {
	{X86_FEATURE_MWAIT, 0x00000005},
	{X86_FEATURE_DCA, 0x00000009},
	{X86_FEATURE_XSAVE, 0x0000000d},
	{0, 0},
};

extern "C" void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn)
{
	for (const cpuid_dependent_feature *df = cpuid_dependent_features; df->feature; df++) {
		if (!cpu_has(c, df->feature))
			continue;
		// An extended leaf compares with the extended level, a basic
		// one with the basic level.
		if (static_cast<s32>(df->level) < 0 ? df->level <= c->extended_cpuid_level
						    : static_cast<s32>(df->level) <= c->cpuid_level)
			continue;
		clear_cpu_cap(c, df->feature);
		if (!warn)
			continue;
		const char *name = x86_cap_flags[df->feature];
		printk(KERN_WARNING "CPU: CPU feature %s disabled, no CPUID level 0x%x\n", name ? name : "",
		       df->level);
	}
}

extern "C" void default_model_name(struct cpuinfo_x86 *c)
{
	if (!c->x86_model_id[0])
		snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86, c->x86_model);
}

extern "C" void merge_secondary_caps(struct cpuinfo_x86 *boot, struct cpuinfo_x86 *c)
{
	for (int i = 0; i < NCAPINTS; i++)
		boot->x86_capability[i] &= c->x86_capability[i];
	for (int i = NCAPINTS; i < NCAPINTS + NBUGINTS; i++)
		c->x86_capability[i] |= boot->x86_capability[i];
}

extern "C" void apply_forced_caps(struct cpuinfo_x86 *c)
{
	for (int i = 0; i < NCAPINTS; i++) {
		c->x86_capability[i] &= ~__atomic_load_n(&cpu_caps_cleared[i], __ATOMIC_RELAXED);
		c->x86_capability[i] |= __atomic_load_n(&cpu_caps_set[i], __ATOMIC_RELAXED);
	}
}

extern "C" u16 cpu_phys_pkg_id(u16 initial_apicid, int index_msb)
{
	return static_cast<u16>(initial_apicid >> index_msb);
}

extern "C" bool __static_cpu_has_safe(u16 bit)
{
	return boot_cpu_has(bit);
}
EXPORT_SYMBOL(__static_cpu_has_safe);

extern "C" const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match)
{
	const cpuinfo_x86 *c = &boot_cpu_data;

	for (const x86_cpu_id *m = match; m->vendor | m->family | m->model | m->feature; m++) {
		if (m->vendor != X86_VENDOR_ANY && c->x86_vendor != m->vendor)
			continue;
		if (m->family != X86_FAMILY_ANY && c->x86 != m->family)
			continue;
		if (m->model != X86_MODEL_ANY && c->x86_model != m->model)
			continue;
		if (m->feature != X86_FEATURE_ANY && !cpu_has(c, m->feature))
			continue;
		return m;
	}
	return nullptr;
}
EXPORT_SYMBOL(x86_match_cpu);

// Boot options.

// A number in get_option's syntax (decimal, 0x hexadecimal, 0 octal). A
// value too large for an int counts as no number: truncated, it would name
// some unrelated small number.
static bool option_number(char *arg, int *value)
{
	char *p = arg;
	if (!get_option(&p, value))
		return false;
	const char *s = arg + (*arg == '-');
	unsigned int base = 0;
	unsigned long long magnitude;
	s = _parse_integer_fixup_radix(s, &base);
	unsigned int rv = _parse_integer(s, base, &magnitude);
	return !(rv & KSTRTOX_OVERFLOW) && magnitude <= static_cast<unsigned long long>(INT_MAX);
}

extern "C" int setup_clearcpuid(char *arg)
{
	int bit;

	if (option_number(arg, &bit) && bit >= 0 && bit < NCAPINTS * 32) {
		setup_clear_cpu_cap(static_cast<unsigned int>(bit));
		return 1;
	}
	return 0;
}
__setup("clearcpuid=", setup_clearcpuid);

extern "C" int setup_show_msr(char *arg)
{
	int num;

	if (option_number(arg, &num) && num > 0)
		show_msr = num;
	return 1;
}
__setup("show_msr=", setup_show_msr);

// Only the bare word: "noxsave=..." is some other option.
extern "C" int setup_noxsave(char *arg)
{
	if (arg && *arg)
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	setup_clear_cpu_cap(X86_FEATURE_AVX);
	setup_clear_cpu_cap(X86_FEATURE_AVX2);
	return 1;
}
__setup("noxsave", setup_noxsave);

extern "C" int setup_noxsaveopt(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	return 1;
}
__setup("noxsaveopt", setup_noxsaveopt);

extern "C" int setup_noclflush(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSH);
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSHOPT);
	return 1;
}
__setup("noclflush", setup_noclflush);

extern "C" int setup_nosmep(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_SMEP);
	return 1;
}
__setup("nosmep", setup_nosmep);

extern "C" int setup_nosmap(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_SMAP);
	return 1;
}
__setup("nosmap", setup_nosmap);
