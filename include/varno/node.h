// Memory node devices: /sys/devices/system/node/nodeN.
#pragma once

#include <varno/device.h>

struct node {
	struct device dev;
};

extern "C" {
extern struct bus_type node_subsys;
// The files compaction adds to a node's directory ("compact").
int compaction_register_node(struct node *node);
void compaction_unregister_node(struct node *node);
}
