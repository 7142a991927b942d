// The PC speaker, as a platform device for its driver to find; its port
// is one of the standard I/O resources, so the device carries none.
#include <varno/err.h>
#include <varno/init.h>
#include <varno/platform_device.h>

extern "C" int __init add_pcspkr(void)
{
	struct platform_device *pd = platform_device_register_simple("pcspkr", PLATFORM_DEVID_NONE, nullptr, 0);
	return IS_ERR(pd) ? static_cast<int>(PTR_ERR(pd)) : 0;
}
device_initcall(add_pcspkr);
