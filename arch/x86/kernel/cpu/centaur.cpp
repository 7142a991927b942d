// Centaur (VIA) processors: the crypto and random-number units.
#include "cpu.h"

#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/printk.h>

namespace {

// Leaf 0xC0000001 EDX: each unit has a "present" and an "enabled" bit.
constexpr u32 ACE_PRESENT = 1U << 6;
constexpr u32 ACE_ENABLED = 1U << 7;
constexpr u32 ACE_FCR = 1U << 28; // MSR_VIA_FCR: enable the crypto unit
constexpr u32 RNG_PRESENT = 1U << 2;
constexpr u32 RNG_ENABLED = 1U << 3;
constexpr u32 RNG_ENABLE = 1U << 6; // MSR_VIA_RNG: enable the generator

// Turns on a unit that the leaf reports present but not enabled, by its
// enable bit in its own MSR; a unit already on, or absent, is left alone.
void enable_centaur_unit(u32 units, u32 present, u32 enabled, u32 msr, u32 enable, const char *what)
{
	if ((units & (present | enabled)) != present)
		return;
	u32 lo, hi;
	rdmsr(msr, lo, hi);
	lo |= enable;
	wrmsr(msr, lo, hi);
	printk(KERN_INFO "CPU: Enabled %s\n", what);
}

} // namespace

static void init_c3(struct cpuinfo_x86 *c)
{
	if (cpuid_eax(0xc0000000) >= 0xc0000001) {
		u32 tmp = cpuid_edx(0xc0000001);

		enable_centaur_unit(tmp, ACE_PRESENT, ACE_ENABLED, MSR_VIA_FCR, ACE_FCR, "ACE h/w crypto");
		enable_centaur_unit(tmp, RNG_PRESENT, RNG_ENABLED, MSR_VIA_RNG, RNG_ENABLE, "h/w RNG");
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
