// Signals. Present form: not built yet; no signal can be queued.
#include <varno/init.h>

extern "C" void __init signals_init(void)
{
}
