// The registry's steps over an explicit record list and namespace list, so
// that its order rules can be exercised on lists of a test's own. The
// caller holds net_mutex for the system's lists.
#pragma once

#include <varno/net_namespace.h>

namespace pernet {
// A list of records in set-up order: subsystems, then devices from
// first_device on (the list head itself when there is none).
struct Registry {
	struct list_head list;
	struct list_head *first_device;
};

int register_subsys(Registry &r, struct pernet_operations *ops, struct list_head *nets);
int register_device(Registry &r, struct pernet_operations *ops, struct list_head *nets);
void unregister_subsys(Registry &r, struct pernet_operations *ops, struct list_head *nets);
void unregister_device(Registry &r, struct pernet_operations *ops, struct list_head *nets);

// Inserts ops before insert_before and sets it up for every namespace of
// nets; on a failure undoes it for those that succeeded.
int register_pernet_operations(struct list_head *insert_before, struct pernet_operations *ops, struct list_head *nets);
void unregister_pernet_operations(struct pernet_operations *ops, struct list_head *nets);
// Runs every record of ops_list for net; on a failure undoes the records
// before the failing one in reverse order.
int setup(struct net *net, struct user_namespace *user_ns, struct list_head *ops_list);
} // namespace pernet
