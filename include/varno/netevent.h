// The network-event chain: neighbour updates and route changes announced
// to code that caches what they change. Callable from atomic context.
#pragma once

struct notifier_block;

enum netevent_notif_type : unsigned long {
	NETEVENT_NEIGH_UPDATE = 1, // data: the neighbour entry
	NETEVENT_REDIRECT = 2,     // data: struct netevent_redirect
};

struct dst_entry;
struct neighbour;
struct netevent_redirect {
	struct dst_entry *old;
	struct neighbour *old_neigh;
	struct dst_entry *new_dst;
	struct neighbour *new_neigh;
	const void *daddr;
};

extern "C" {
int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
}
