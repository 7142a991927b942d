// Packets a hook handed to the queue handler, and their way back.
#pragma once

#include <varno/list.h>
#include <varno/netfilter.h>

// One queued packet with what resuming it needs; the family's route key
// (nf_afinfo.route_key_size bytes) follows it. Owned by the queue
// machinery until nf_reinject.
struct nf_queue_entry {
	struct list_head list; // free for the handler's own queue
	struct sk_buff *skb;
	unsigned int id; // free for the handler
	struct nf_hook_ops *elem; // the hook that asked to queue
	u8 pf;
	u16 size; // of the entry with its route key
	unsigned int hook;
	struct net_device *indev;
	struct net_device *outdev;
	nf_okfn okfn;
};

// The family's route key behind the entry.
static inline void *nf_queue_entry_reroute(struct nf_queue_entry *entry) { return entry + 1; }
static inline const void *nf_queue_entry_reroute(const struct nf_queue_entry *entry) { return entry + 1; }

struct nf_queue_handler {
	// Takes the entry when it returns 0 or more.
	int (*outfn)(struct nf_queue_entry *entry, unsigned int queuenum);
};

extern "C" {
void nf_register_queue_handler(const struct nf_queue_handler *qh);
void nf_unregister_queue_handler(void);
bool nf_queue_entry_get_refs(struct nf_queue_entry *entry);
void nf_queue_entry_release_refs(struct nf_queue_entry *entry);
// Gives the packet back with a verdict word; always consumes the entry.
void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict);
}
