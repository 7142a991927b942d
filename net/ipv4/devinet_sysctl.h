// The setting files of one IPv4 configuration vector ("all", "default" or
// a device's), hung from the vector's sysctl link.
#pragma once

#include <varno/inetdevice.h>
#include <varno/sysctl.h>

struct devinet_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table devinet_vars[IPV4_DEVCONF_MAX + 1]; // ends with an empty entry
};
