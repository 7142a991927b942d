// Centaur (VIA) processors: the crypto and random-number units.
#include "cpu.h"

#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/printk.h>

// Leaf 0xC0000001 EDX: each unit has a "present" and an "enabled" bit.
#define ACE_PRESENT (1U << 6)
#define ACE_ENABLED (1U << 7)
#define ACE_FCR (1U << 28) // MSR_VIA_FCR: enable the crypto unit
#define RNG_PRESENT (1U << 2)
#define RNG_ENABLED (1U << 3)
#define RNG_ENABLE (1U << 6) // MSR_VIA_RNG: enable the generator

static void init_c3(struct cpuinfo_x86 *c)
{
	if (cpuid_eax(0xc0000000) >= 0xc0000001) {
		u32 tmp = cpuid_edx(0xc0000001);

		if ((tmp & (ACE_PRESENT | ACE_ENABLED)) == ACE_PRESENT) {
			u32 lo, hi;
			rdmsr(MSR_VIA_FCR, lo, hi);
			lo |= ACE_FCR;
			wrmsr(MSR_VIA_FCR, lo, hi);
			printk(KERN_INFO "CPU: Enabled ACE h/w crypto\n");
		}
		if ((tmp & (RNG_PRESENT | RNG_ENABLED)) == RNG_PRESENT) {
			u32 lo, hi;
			rdmsr(MSR_VIA_RNG, lo, hi);
			lo |= RNG_ENABLE;
			wrmsr(MSR_VIA_RNG, lo, hi);
			printk(KERN_INFO "CPU: Enabled h/w RNG\n");
		}
		// What is enabled now, read again.
		c->x86_capability[5] = cpuid_edx(0xc0000001);
	}
	if (c->x86_model >= 0xf) {
		c->x86_cache_alignment = c->x86_clflush_size * 2;
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	cpu_detect_cache_sizes(c);
}

static void early_init_centaur(struct cpuinfo_x86 *c)
{
	if (c->x86 == 6 && c->x86_model >= 0xf)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
}

static void init_centaur(struct cpuinfo_x86 *c)
{
	early_init_centaur(c);
	if (c->x86 == 6)
		init_c3(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
}

extern "C" {
const struct cpu_dev centaur_cpu_dev = {
	"Centaur", {"CentaurHauls", nullptr}, early_init_centaur, nullptr, init_centaur, nullptr, nullptr,
	X86_VENDOR_CENTAUR,
};
}
