// Interface-name rules with C linkage, for the callers outside the device
// core and for the host tests.
#include <varno/export.h>

#include "dev_names.h"
#include "operstate.h"
#include "dev_internal.h"

extern "C" bool netdev_name_is_valid(const char *name)
{
	return netdev_name_valid(name);
}

extern "C" int netdev_name_print_unit(const char *tmpl, int unit, char *buf)
{
	NetdevNameTemplate t;
	const int err = netdev_name_template_parse(tmpl, &t);
	if (err < 0)
		return err;
	netdev_name_template_print(&t, unit, buf);
	return err;
}
