// Centaur (VIA) processors: the crypto and random-number units.
#include "cpu.h"

#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/printk.h>

namespace {

// Leaf 0xC0000001 EDX (capability word 5): each unit has a "present" and
// an "enabled" bit, and is turned on by a bit of its own MSR.
constexpr u32 ACE_FCR = 1U << 28;   // MSR_VIA_FCR: enable the crypto unit
constexpr u32 RNG_ENABLE = 1U << 6; // MSR_VIA_RNG: enable the generator

constexpr unsigned int CENTAUR_WORD = x86_feature_word(X86_FEATURE_XSTORE);
static_assert(x86_feature_word(X86_FEATURE_XSTORE_EN) == CENTAUR_WORD &&
	      x86_feature_word(X86_FEATURE_XCRYPT) == CENTAUR_WORD &&
	      x86_feature_word(X86_FEATURE_XCRYPT_EN) == CENTAUR_WORD);

// Turns on a unit that the leaf reports present but not enabled, by its
// enable bit in its own MSR; a unit already on, or absent, is left alone.
void enable_centaur_unit(u32 units, unsigned int present, unsigned int enabled, u32 msr, u32 enable,
			 const char *what)
{
	const u32 present_mask = x86_feature_mask(present);
	if ((units & (present_mask | x86_feature_mask(enabled))) != present_mask)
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

		enable_centaur_unit(tmp, X86_FEATURE_XCRYPT, X86_FEATURE_XCRYPT_EN, MSR_VIA_FCR, ACE_FCR, "ACE h/w crypto");
		enable_centaur_unit(tmp, X86_FEATURE_XSTORE, X86_FEATURE_XSTORE_EN, MSR_VIA_RNG, RNG_ENABLE, "h/w RNG");
		// What is enabled now, read again.
		c->x86_capability[CENTAUR_WORD] = cpuid_edx(0xc0000001);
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
