// Delay accounting. Present form: not built yet; no delay is recorded.
#include <varno/init.h>

extern "C" void __init delayacct_init(void)
{
}
