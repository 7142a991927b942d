// What the files of net/core share about devices and nothing else calls:
// defined in one of them, used in another.
#pragma once

#include <varno/percpu.h>
#include <varno/types.h>

struct device;
struct net_device;
struct packet_type;
struct seq_file;
struct sk_buff;
struct softnet_data;

extern "C" {
// dev_names.cpp: whether name may name an interface.
bool netdev_name_is_valid(const char *name);
// link_watch.cpp: a device is registered; its carrier events start here.
void linkwatch_init_dev(struct net_device *dev);
// net-sysfs.cpp: the queue directories follow the device's queue counts.
int net_rx_queue_update_kobjects(struct net_device *dev, unsigned int old_num, unsigned int new_num);
int netdev_queue_update_kobjects(struct net_device *dev, unsigned int old_num, unsigned int new_num);
// dev.cpp: the release of a device's embedded struct device.
void netdev_release(struct device *d);
// dev_receive.cpp, for /proc/net: a processor's receive state, and the
// packet handler at a listing position.
struct softnet_data *softnet_data_of(int cpu);
struct packet_type *ptype_get_idx(loff_t pos);
// net-procfs.cpp: the walks of /proc/net/softnet_stat (the online
// processors' receive state) and /proc/net/ptype (the header token, then
// the handlers), as the files' readers make them.
void *softnet_seq_start(struct seq_file *seq, loff_t *pos);
void *softnet_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void *ptype_seq_start(struct seq_file *seq, loff_t *pos);
void *ptype_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ptype_seq_stop(struct seq_file *seq, void *v);
int ptype_seq_show(struct seq_file *seq, void *v);
// dev_receive.cpp, at start-up: a processor's empty poll list and its
// backlog's poll context.
void softnet_backlog_init(struct softnet_data *sd);
void softnet_rps_init(struct softnet_data *sd);
// dev_transmit.cpp: puts the buffer's out-of-band VLAN tag into its data;
// none when the head could not take it (the buffer is freed).
struct sk_buff *dev_vlan_insert_tag(struct sk_buff *skb);
// dev_receive.cpp: queues a received buffer to a backlog, without the
// entry trace of netif_rx (for buffers received once already).
int netif_rx_internal(struct sk_buff *skb);
// dev_receive.cpp: the receive core, for packets aggregation passes up.
int netif_receive_skb_internal(struct sk_buff *skb);
}

// Shared by the parts of the device core (dev.cpp, dev_receive.cpp,
// dev_transmit.cpp), defined in dev_receive.cpp: each processor's backlog
// and completion queues, and the packet handlers (read under RCU, changed
// under ptype_lock): those of one type hashed by it, and those of every type.
DECLARE_PER_CPU(struct softnet_data, softnet_data);
extern struct list_head ptype_base[16];
extern struct list_head ptype_all;

// flow_dissector.cpp: the seed of flow hashes and of transmit queue
// hashing, drawn once on first use.
u32 flow_hash_seed();

struct softirq_action;
// The software interrupts of the two directions, opened at start-up.
void net_rx_action(struct softirq_action *);
void net_tx_action(struct softirq_action *);
