// Writing back and invalidating the caches of another processor.
#include <asm/paravirt.h>
#include <varno/export.h>
#include <varno/smp.h>

static void __wbinvd(void *)
{
	wbinvd();
}

extern "C" void wbinvd_on_cpu(int cpu)
{
	smp_call_function_single(cpu, __wbinvd, nullptr, 1);
}
EXPORT_SYMBOL(wbinvd_on_cpu);
