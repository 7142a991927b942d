// What the files of net/core share about devices and nothing else calls:
// defined in one of them, used in another.
#pragma once

#include <varno/types.h>

struct device;
struct net_device;
struct packet_type;
struct softnet_data;

extern "C" {
// dev_names.cpp: whether name may name an interface.
bool netdev_name_is_valid(const char *name);
// link_watch.cpp: a device is registered; its carrier events start here.
void linkwatch_init_dev(struct net_device *dev);
// net-sysfs.cpp: the queue directories follow the device's queue count.
int netdev_queues_update_kobjects(struct net_device *dev);
// dev.cpp: the release of a device's embedded struct device.
void netdev_release(struct device *d);
// dev.cpp, for /proc/net: a processor's receive state, and the packet
// handler at a listing position.
struct softnet_data *softnet_data_of(int cpu);
struct packet_type *ptype_get_idx(loff_t pos);
}
