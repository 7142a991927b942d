// Memory node devices: /sys/devices/system/node/nodeN.
#pragma once

#include <varno/device.h>
#include <varno/nodemask.h>

struct node {
	struct device dev;
};

using node_registration_func_t = void (*)(struct node *);

extern "C" {
extern struct bus_type node_subsys;
// The records of the nodes (a node's device is registered when its
// kobject is in sysfs); they live for ever.
extern struct node node_devices[MAX_NUMNODES];
// Installs the callbacks of the huge-page pools, run when a node device is
// registered or goes (the pools add their per-node directories).
void register_hugetlbfs_with_node(node_registration_func_t doregister, node_registration_func_t unregister);
// The files compaction adds to a node's directory ("compact").
int compaction_register_node(struct node *node);
void compaction_unregister_node(struct node *node);
}
