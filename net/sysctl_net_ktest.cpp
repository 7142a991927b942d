// The network setting root with real namespaces: each namespace's tables
// are registered in its own set and act on its own values, a device's
// directory follows its renames and moves, a namespace's set is seen only
// by its own tasks, and a dead namespace leaves nothing behind in the
// common tree.
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/inetdevice.h>
#include <varno/ip_fib.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/nsproxy.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>

#include "ipv4/devinet_sysctl.h"
#include "sysctl_net_internal.h"

namespace {

// The registrations that keep the common tree's "net" directory: one per
// namespace directory linked to it, one per link below it.
int common_net_nreg() { return net_header->parent->header.nreg; }

const struct ctl_table_header *vector_header(const struct ipv4_devconf *cnf)
{
	const auto *t = reinterpret_cast<const struct devinet_sysctl_table *>(cnf->sysctl);
	return t ? t->sysctl_header : nullptr;
}

const struct ctl_table *entry_named(const struct ctl_table_header *head, const char *name)
{
	for (const struct ctl_table *e = head->ctl_table; e->procname; e++)
		if (strcmp(e->procname, name) == 0)
			return e;
	return nullptr;
}

// The name of the directory a header is registered in.
const char *dir_name(const struct ctl_table_header *head) { return head->parent->header.ctl_table[0].procname; }

struct net_device *hand_made_device(struct net *net, const char *name)
{
	return ktest_netdev::register_device(name, ether_setup, [net](struct net_device *dev) { dev->nd_net = net; });
}

using ktest_netdev::remove_device;

} // namespace

KTEST(net_sysctl, a_new_namespace_registers_its_tables_in_its_own_set)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(net));
	struct netns_ipv4 *ipv4 = net_ipv4(net);

	const struct ctl_table_header *core = net->core.sysctl_hdr;
	KT_ASSERT(core != nullptr);
	KT_EXPECT(core->set == &net->sysctls);
	KT_EXPECT(core->ctl_table[0].data == &net->core.sysctl_somaxconn);
	KT_EXPECT_EQ(net->core.sysctl_somaxconn, 128);

	KT_ASSERT(net->unx.ctl != nullptr);
	KT_EXPECT(net->unx.ctl->set == &net->sysctls);
	KT_EXPECT(net->unx.ctl->ctl_table[0].data == &net->unx.sysctl_max_dgram_qlen);

	KT_ASSERT(ipv4->ipv4_hdr != nullptr);
	KT_EXPECT(ipv4->ipv4_hdr->set == &net->sysctls);
	const struct ctl_table *echo = entry_named(ipv4->ipv4_hdr, "icmp_echo_ignore_all");
	KT_ASSERT(echo != nullptr);
	KT_EXPECT(echo->data == &ipv4->sysctl_icmp_echo_ignore_all);
	const struct ctl_table *ports = entry_named(ipv4->ipv4_hdr, "ip_local_port_range");
	KT_ASSERT(ports != nullptr);
	KT_EXPECT(ports->extra1 == net);

	KT_ASSERT(ipv4->route_hdr != nullptr);
	KT_EXPECT(ipv4->route_hdr->set == &net->sysctls);
	KT_EXPECT(ipv4->route_hdr->ctl_table[0].extra1 == net);

	KT_ASSERT(ipv4->forw_hdr != nullptr);
	KT_EXPECT(ipv4->forw_hdr->set == &net->sysctls);
	KT_EXPECT(ipv4->forw_hdr->ctl_table[0].data == &ipv4->devconf_all->data[IPV4_DEVCONF_FORWARDING - 1]);
	KT_EXPECT(ipv4->forw_hdr->ctl_table[0].extra1 == ipv4->devconf_all);

	// "all", "default" and the loopback device's vector, each with its
	// log_martians pointing into the vector itself.
	const struct ipv4_devconf *vectors[3] = {ipv4->devconf_all, ipv4->devconf_dflt, nullptr};
	const char *names[3] = {"all", "default", "lo"};
	{
		RtnlGuard rtnl;
		struct in_device *lo = __in_dev_get_rtnl(net->loopback_dev);
		KT_ASSERT(lo != nullptr);
		vectors[2] = &lo->cnf;
	}
	for (int i = 0; i < 3; i++) {
		const struct ctl_table_header *head = vector_header(vectors[i]);
		KT_ASSERT(head != nullptr);
		KT_EXPECT(head->set == &net->sysctls);
		KT_EXPECT_STREQ(dir_name(head), names[i]);
		const struct ctl_table *martians = entry_named(head, "log_martians");
		KT_ASSERT(martians != nullptr);
		KT_EXPECT(martians->data == &vectors[i]->data[IPV4_DEVCONF_LOG_MARTIANS - 1]);
		KT_EXPECT(martians->extra2 == net);
	}

	// The root gives each namespace set its own set, and shows a set
	// only to the tasks of its namespace.
	struct ctl_table_root *root = core->root;
	struct nsproxy namespaces = {};
	namespaces.net_ns = net;
	KT_EXPECT(root->lookup(root, &namespaces) == &net->sysctls);
	namespaces.net_ns = &init_net;
	KT_EXPECT(root->lookup(root, &namespaces) == &init_net.sysctls);
	KT_EXPECT_EQ(net->sysctls.is_seen(&net->sysctls), 0);
	KT_EXPECT(init_net.sysctls.is_seen(&init_net.sysctls) != 0);

	put_net(net);
	net_ns_barrier();
}

// The test runs as root in the initial user namespace: the owner's bits
// are given to everyone.
KTEST(net_sysctl, the_namespace_administrator_gets_the_owner_bits)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(net));
	static const struct {
		struct ctl_table_header *head;
		umode_t want;
	} cases[] = {
		{net->core.sysctl_hdr, 0666},   // somaxconn, 0644
		{net_ipv4(net)->route_hdr, 0222}, // flush, 0200
	};
	for (const auto &c : cases) {
		KT_ASSERT(c.head != nullptr);
		KT_EXPECT_EQ(c.head->root->permissions(c.head, &c.head->ctl_table[0]), c.want);
	}
	put_net(net);
	net_ns_barrier();
}

// Two namespaces may each have a device of the same name; renames and
// moves take the device's directory with it.
KTEST(net_sysctl, a_device_directory_follows_renames_and_moves)
{
	struct net *one = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(one));
	struct net *two = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KT_ASSERT(!IS_ERR(two));
	struct net_device *a = hand_made_device(one, "ktsys0");
	struct net_device *b = hand_made_device(two, "ktsys0");
	KT_ASSERT(a != nullptr && b != nullptr);
	{
		RtnlGuard rtnl;
		const struct ctl_table_header *ha = vector_header(&__in_dev_get_rtnl(a)->cnf);
		const struct ctl_table_header *hb = vector_header(&__in_dev_get_rtnl(b)->cnf);
		KT_ASSERT(ha != nullptr && hb != nullptr);
		KT_EXPECT(ha->set == &one->sysctls);
		KT_EXPECT(hb->set == &two->sysctls);
		KT_EXPECT_STREQ(dir_name(ha), "ktsys0");
		KT_EXPECT_STREQ(dir_name(hb), "ktsys0");

		KT_ASSERT_EQ(dev_change_name(a, "ktsys1"), 0);
		ha = vector_header(&__in_dev_get_rtnl(a)->cnf);
		KT_ASSERT(ha != nullptr);
		KT_EXPECT_STREQ(dir_name(ha), "ktsys1");

		KT_ASSERT_EQ(dev_change_net_namespace(a, two, nullptr), 0);
		ha = vector_header(&__in_dev_get_rtnl(a)->cnf);
		KT_ASSERT(ha != nullptr);
		KT_EXPECT(ha->set == &two->sysctls);
		KT_EXPECT_STREQ(dir_name(ha), "ktsys1");
	}
	remove_device(a);
	remove_device(b);
	put_net(one);
	put_net(two);
	net_ns_barrier();
}

KTEST(net_sysctl, a_dead_namespace_leaves_nothing_in_the_common_tree)
{
	const int before = common_net_nreg();
	struct net *nets[3];
	for (auto &net : nets) {
		net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
		KT_ASSERT(!IS_ERR(net));
	}
	KT_EXPECT(common_net_nreg() > before);
	for (auto *net : nets)
		put_net(net);
	net_ns_barrier();
	KT_EXPECT_EQ(common_net_nreg(), before);
}
