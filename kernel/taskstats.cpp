// Per-task statistics over netlink. Present form: not built yet; there is
// nobody to report to.
#include <varno/init.h>

extern "C" void __init taskstats_init_early(void)
{
}
