// Writing back and invalidating the caches of another processor, or of
// every online one.
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <varno/export.h>
#include <varno/smp.h>

static void __wbinvd(void *)
{
	wbinvd();
}

extern "C" int wbinvd_on_cpu(int cpu)
{
	return smp_call_function_single(cpu, __wbinvd, nullptr, 1);
}
EXPORT_SYMBOL(wbinvd_on_cpu);

extern "C" int wbinvd_on_all_cpus(void)
{
	return on_each_cpu(__wbinvd, nullptr, 1);
}
EXPORT_SYMBOL(wbinvd_on_all_cpus);
