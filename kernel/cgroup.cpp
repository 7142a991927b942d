// Control groups.
//
// Present form: no controller is built in, so there is no hierarchy to set
// up; tasks belong to no group.
#include <varno/init.h>

extern "C" void __init cgroup_init_early(void)
{
}

extern "C" int __init cgroup_init(void)
{
	return 0;
}
