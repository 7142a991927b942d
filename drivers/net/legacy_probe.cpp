// The start-up probe of old bus Ethernet cards: units eth0 to eth7 are
// tried against the built-in probe lists, with the boot settings' I/O base
// when one is given. This system has no such drivers, so both lists are
// empty and the walk finds nothing.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/netdevice.h>

// Tries each probe in turn for the unit; when autoprobing, a probe that
// failed once is not asked again.
extern "C" int probe_list2(int unit, struct devprobe2 *p, int autoprobe)
{
	for (; p->probe; p++) {
		if (autoprobe && p->status)
			continue;
		struct net_device *dev = p->probe(unit);
		if (!IS_ERR(dev))
			return 0;
		if (autoprobe)
			p->status = static_cast<int>(PTR_ERR(dev));
	}
	return -ENODEV;
}

namespace {

constinit struct devprobe2 isa_probes[] = {{nullptr, 0}};
constinit struct devprobe2 parport_probes[] = {{nullptr, 0}};

void ethif_probe2(int unit)
{
	const unsigned long base_addr = netdev_boot_base("eth", unit);
	if (base_addr == 1)
		return; // the unit exists already
	const int autoprobe = base_addr == 0;
	if (probe_list2(unit, isa_probes, autoprobe))
		probe_list2(unit, parport_probes, autoprobe);
}

int __init net_olddevs_init(void)
{
	for (int unit = 0; unit < 8; unit++)
		ethif_probe2(unit);
	return 0;
}

} // namespace

device_initcall(net_olddevs_init);
