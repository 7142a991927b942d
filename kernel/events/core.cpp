// Performance events. Present form: not built yet.
#include <varno/init.h>

extern "C" void __init perf_event_init(void)
{
}
