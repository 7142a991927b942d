// The proc file system's root. Present form: not built yet.
#include <varno/init.h>

extern "C" void __init proc_root_init(void)
{
}
