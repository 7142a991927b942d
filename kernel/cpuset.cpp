// The cpuset controller. Present form: not built yet; every task may use
// every processor and memory node.
#include <varno/init.h>

extern "C" int __init cpuset_init(void)
{
	return 0;
}

extern "C" void __init cpuset_init_smp(void)
{
}
