// Memory node devices: the "node" system subsystem
// (/sys/devices/system/node) with one "nodeN" device an online node. A
// node's directory holds the files of the subsystems that act per node.
#include "base.h"

#include <varno/errno.h>
#include <varno/init.h>
#include <varno/mmzone.h>
#include <varno/node.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
constinit struct bus_type node_subsys = {
	.name = "node",
	.dev_name = "node",
};

constinit struct node node_devices[MAX_NUMNODES];
}

namespace {

// Set once at start-up by the huge-page pools.
node_registration_func_t hugetlb_register_fn;
node_registration_func_t hugetlb_unregister_fn;

void node_device_release(struct device *)
{
}

int register_node(struct node *node, int num)
{
	memset(&node->dev, 0, sizeof(node->dev));
	node->dev.id = static_cast<u32>(num);
	node->dev.bus = &node_subsys;
	node->dev.release = node_device_release;
	int error = device_register(&node->dev);
	if (error) {
		put_device(&node->dev);
		return error;
	}
	if (hugetlb_register_fn)
		hugetlb_register_fn(node);
	return compaction_register_node(node);
}

int __init node_dev_init()
{
	int error = subsys_system_register(&node_subsys, nullptr);
	if (error)
		return error;
	int nid;
	for_each_online_node(nid) {
		error = register_node(&node_devices[nid], nid);
		if (error)
			printk(KERN_ERR "node%d: its device could not be registered (%d)\n", nid, error);
	}
	return 0;
}
device_initcall(node_dev_init);

} // namespace

extern "C" void register_hugetlbfs_with_node(node_registration_func_t doregister,
					    node_registration_func_t unregister)
{
	hugetlb_register_fn = doregister;
	hugetlb_unregister_fn = unregister;
}
