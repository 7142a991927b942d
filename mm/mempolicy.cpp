// NUMA memory policies. Present form: every allocation follows the default
// local policy, and there is no policy cache to create.
#include <varno/init.h>

extern "C" void __init numa_policy_init(void)
{
}

extern "C" void numa_default_policy(void)
{
}
