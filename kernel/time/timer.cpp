// Timer wheels. Present form: without a tick no timer could expire, so
// there is no wheel yet.
#include <varno/init.h>

extern "C" void __init init_timers(void)
{
}
