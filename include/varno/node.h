// Memory node devices: /sys/devices/system/node/nodeN.
#pragma once

#include <varno/device.h>
#include <varno/nodemask.h>
#include <varno/workqueue.h>

struct node {
	struct device dev;
	// Adds or removes the node's huge-page files when the node gains or
	// loses memory; the node's release waits for it.
	struct work_struct node_work;
};

using node_registration_func_t = void (*)(struct node *);

extern "C" {
extern struct bus_type node_subsys;
// The device of each registered node (null otherwise). Set and cleared at
// start-up and by node hot-plug; the record lives until its device goes.
extern struct node *node_devices[MAX_NUMNODES];
// Registers the device of an online node, with its files and the links
// to its processors; 0 and nothing done for an offline node.
int register_one_node(int nid);
void unregister_one_node(int nid);
// Links between a node's directory and a processor's.
int register_cpu_under_node(unsigned int cpu, unsigned int nid);
int unregister_cpu_under_node(unsigned int cpu, unsigned int nid);
// Links between a node's directory and a memory block's: made when a
// block of the node's memory is complete, removed per section.
struct memory_block;
int register_mem_sect_under_node(struct memory_block *mem_blk, int nid);
int unregister_mem_sect_under_nodes(struct memory_block *mem_blk, unsigned long phys_index);
// Installs the callbacks of the huge-page pools, run when a node device is
// registered or goes (the pools add their per-node directories).
void register_hugetlbfs_with_node(node_registration_func_t doregister, node_registration_func_t unregister);
// The files compaction adds to a node's directory ("compact").
int compaction_register_node(struct node *node);
void compaction_unregister_node(struct node *node);
// The left-over rescan file of a node's directory ("scan_unevictable_pages").
int scan_unevictable_register_node(struct device *node);
void scan_unevictable_unregister_node(struct device *node);
}
