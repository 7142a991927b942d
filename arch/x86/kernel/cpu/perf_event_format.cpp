// The format attributes the PMU drivers show under format/.
#include <varno/device.h>
#include <varno/sprintf.h>

#include "perf_event.h"

extern "C" ssize_t perf_format_show(struct device *, struct device_attribute *attr, char *page)
{
	return sprintf(page, "%s\n", reinterpret_cast<perf_format_attr *>(attr)->text);
}
