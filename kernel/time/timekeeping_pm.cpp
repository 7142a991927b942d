// The clocks across system sleep: timekeeping stops with the core
// hardware, after every device, and comes back first, its clock source
// restarted (a sleep may have reset it) and the time asleep added.
#include <varno/init.h>
#include <varno/syscore_ops.h>
#include <varno/timekeeping.h>

namespace {

int timekeeping_syscore_suspend()
{
	timekeeping_suspend();
	return 0;
}

constinit struct syscore_ops timekeeping_syscore_ops = {
	.node = {},
	.suspend = timekeeping_syscore_suspend,
	.resume = timekeeping_resume,
	.shutdown = nullptr,
};

int __init timekeeping_init_ops(void)
{
	register_syscore_ops(&timekeeping_syscore_ops);
	return 0;
}

} // namespace

device_initcall(timekeeping_init_ops);
