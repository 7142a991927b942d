// Function tracing. Present form: not built yet; no call site is patched.
#include <varno/init.h>

extern "C" void __init ftrace_init(void)
{
}
