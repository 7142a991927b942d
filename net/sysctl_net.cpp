// /proc/sys/net: every network namespace has its own set of setting tables,
// and a reader sees the set of its own namespace. The common tree holds
// only the "net" directory and links; a link stands for the entry of the
// same name in the reader's namespace's set.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/net_namespace.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>

#include "sysctl_net_internal.h"

namespace {

struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *, struct nsproxy *namespaces)
{
	// A task without a namespace set any more sees the initial namespace.
	struct net *net = namespaces ? namespaces->net_ns : &init_net;
	return &net->sysctls;
}

int is_seen(struct ctl_table_set *set) { return &current_net()->sysctls == set; }

// Administrators of the namespace's owning user namespace get the owner's
// rights whatever their class; its group 0 gets the group's.
int net_ctl_permissions(struct ctl_table_header *head, struct ctl_table *table)
{
	struct net *net = container_of(head->set, struct net, sysctls);
	const kuid_t root_uid = make_kuid(net->user_ns, 0);
	const kgid_t root_gid = make_kgid(net->user_ns, 0);
	if (ns_capable(net->user_ns, CAP_NET_ADMIN) || uid_eq(root_uid, current_euid())) {
		const int mode = (table->mode >> 6) & 7;
		return (mode << 6) | (mode << 3) | mode;
	}
	if (in_egroup_p(root_gid)) {
		const int mode = (table->mode >> 3) & 7;
		return (mode << 3) | mode;
	}
	return table->mode;
}

constinit struct ctl_table_root net_sysctl_root = {
	.default_set = {},
	.lookup = net_ctl_header_lookup,
	.permissions = net_ctl_permissions,
};

int sysctl_net_init(struct net *net)
{
	setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
	return 0;
}

// Every other subsystem has unregistered its tables by now: these
// operations are registered first, so their exit runs last.
void sysctl_net_exit(struct net *net) { retire_sysctl_set(&net->sysctls); }

constinit struct pernet_operations sysctl_pernet_ops = pernet_ops(sysctl_net_init, sysctl_net_exit);

constinit struct ctl_table empty[1] = {};

} // namespace

// The "net" directory of the common tree, so that it exists outside any
// namespace and the namespaces' links hang from it.
struct ctl_table_header *net_header;

extern "C" int __init net_sysctl_init(void)
{
	net_header = register_sysctl("net", empty);
	if (!net_header)
		return -ENOMEM;
	if (const int err = register_pernet_subsys(&sysctl_pernet_ops)) {
		unregister_sysctl_table(net_header);
		net_header = nullptr;
		return err;
	}
	register_sysctl_root(&net_sysctl_root);
	return 0;
}

extern "C" struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table)
{
	return __register_sysctl_table(&net->sysctls, path, table);
}
EXPORT_SYMBOL_GPL(register_net_sysctl);

extern "C" void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }
EXPORT_SYMBOL_GPL(unregister_net_sysctl_table);
