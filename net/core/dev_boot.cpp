// Boot settings of old bus devices: "netdev=" and "ether=" give a device
// name its interrupt, I/O base and shared-memory window before any driver
// looks for it. A driver asks for its device's settings by name.
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr int NETDEV_BOOT_SETUP_MAX = 8;

// Written only while the command line is parsed, before any driver runs.
constinit struct netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX] = {};

bool entry_free(const struct netdev_boot_setup &s) { return s.name[0] == '\0' || s.name[0] == ' '; }

const struct netdev_boot_setup *find_entry(const char *name)
{
	for (const auto &s : dev_boot_setup)
		if (!entry_free(s) && !strcmp(name, s.name))
			return &s;
	return nullptr;
}

int netdev_boot_setup_add(const char *name, const struct ifmap *map)
{
	for (auto &s : dev_boot_setup) {
		if (!entry_free(s))
			continue;
		memset(s.name, 0, sizeof(s.name));
		strlcpy(s.name, name, sizeof(s.name));
		s.map = *map;
		return 1;
	}
	return 0;
}

} // namespace

// Up to four numbers (interrupt, I/O base, memory start, memory end), then
// the device name. Each number is kept in its field's width.
extern "C" int netdev_boot_setup(char *str)
{
	int ints[5];
	str = get_options(str, ARRAY_SIZE(ints), ints);
	if (!str || !*str)
		return 0;
	struct ifmap map = {};
	if (ints[0] > 0)
		map.irq = static_cast<unsigned char>(ints[1]);
	if (ints[0] > 1)
		map.base_addr = static_cast<unsigned short>(ints[2]);
	if (ints[0] > 2)
		map.mem_start = static_cast<unsigned long>(ints[3]);
	if (ints[0] > 3)
		map.mem_end = static_cast<unsigned long>(ints[4]);
	return netdev_boot_setup_add(str, &map);
}
__setup("netdev=", netdev_boot_setup);

static int ether_boot_setup(char *str) { return netdev_boot_setup(str); }
__setup("ether=", ether_boot_setup);

extern "C" int netdev_boot_setup_check(struct net_device *dev)
{
	const struct netdev_boot_setup *s = find_entry(dev->name);
	if (!s)
		return 0;
	dev->irq = s->map.irq;
	dev->base_addr = s->map.base_addr;
	dev->mem_start = s->map.mem_start;
	dev->mem_end = s->map.mem_end;
	return 1;
}
EXPORT_SYMBOL(netdev_boot_setup_check);

// For the probe of unit `unit` of a name prefix: 1 when the device exists
// already, else the I/O base the boot settings give it (0 for none).
extern "C" unsigned long netdev_boot_base(const char *prefix, int unit)
{
	char name[IFNAMSIZ];
	snprintf(name, sizeof(name), "%s%d", prefix, unit);
	{
		RcuReadGuard rcu;
		if (dev_get_by_name_rcu(&init_net, name))
			return 1;
	}
	const struct netdev_boot_setup *s = find_entry(name);
	return s ? s->map.base_addr : 0;
}
