// IPv6 statistics files. A device's /proc/net/dev_snmp6 file is not made
// yet; its counters are kept all the same.
#include <varno/addrconf.h>

extern "C" int snmp6_register_dev(struct inet6_dev *idev)
{
	idev->stats.proc_dir_entry = nullptr;
	return 0;
}

extern "C" int snmp6_unregister_dev(struct inet6_dev *) { return 0; }
