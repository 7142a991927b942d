// Where new timers go. Present form: no processor idles tickless yet, so a
// timer always stays on the processor that arms it, and no idle processor
// needs a kick to notice a new one.
#include <varno/percpu.h>
#include <varno/smp.h>

extern "C" int get_nohz_timer_target(int)
{
	return smp_processor_id();
}

extern "C" void wake_up_nohz_cpu(int)
{
}
