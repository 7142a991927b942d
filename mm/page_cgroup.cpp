// Per-page control-group records. Present form: the memory controller is
// not built, so no page needs one.
#include <varno/init.h>

extern "C" void __init page_cgroup_init(void)
{
}
