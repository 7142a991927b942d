// RDRAND: the boot-time check that removes the feature from a processor
// whose instruction does not deliver, and the "nordrand" option.
#include "cpu.h"

#include <asm/archrandom.h>
#include <asm/processor.h>
#include <varno/init.h>

// Every attempt must succeed within its retries, or the feature goes.
static constexpr int SANITY_CHECK_LOOPS = 8192;

extern "C" void x86_init_rdrand(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_RDRAND))
		return;

	bool ok = true;
	for (int i = 0; i < SANITY_CHECK_LOOPS; i++) {
		unsigned long v;
		if (!rdrand_long(&v))
			ok = false; // all attempts still run
	}
	if (!ok)
		clear_cpu_cap(c, X86_FEATURE_RDRAND);
}

extern "C" int setup_nordrand(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_RDRAND);
	setup_clear_cpu_cap(X86_FEATURE_RDSEED);
	return 1;
}
__setup("nordrand", setup_nordrand);
