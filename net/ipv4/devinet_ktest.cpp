// The IPv4 address ioctls on a device of the test's own, as a table of
// requests and the state each leaves; the callers they refuse; the
// interface list's count; and the statistics lines moving with their
// counters.
#include <uapi/varno/in.h>
#include <uapi/varno/sockios.h>
#include <varno/arp.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/flow.h>
#include <varno/inetdevice.h>
#include <varno/ip_fib.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/neighbour.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sprintf.h>
#include <varno/sysctl.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "devinet_sysctl.h"

extern "C" int snmp_seq_show(struct seq_file *seq, void *v);

namespace {

using ktest_netdev::test_dev_setup;

// A broadcast-capable device, removed at the end of the case.
struct TestDevice : ktest_netdev::Registered {
	TestDevice() : Registered("dvt%d") {}
};

u32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl((u32(a) << 24) | (u32(b) << 16) | (u32(c) << 8) | d); }

// One ioctl on name with an IPv4 socket address (family 0 when family is
// 0); the answer's address is stored in *answer.
int ioctl_on(const char *name, unsigned int cmd, u32 value, u32 *answer = nullptr, unsigned short family = 2,
	     short flags = 0)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strlcpy(ifr.ifr_ifrn.ifrn_name, name, IFNAMSIZ);
	if (cmd == SIOCSIFFLAGS) {
		ifr.ifr_ifru.ifru_flags = flags;
	} else {
		auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_ifru.ifru_addr);
		sin->sin_family = family;
		sin->sin_addr.s_addr = value;
	}
	KernelAddrLimitGuard kernel_pointers;
	int err = devinet_ioctl(&init_net, cmd, &ifr);
	if (answer)
		*answer = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_ifru.ifru_addr)->sin_addr.s_addr;
	return err;
}

// Bytes the interface list needs.
int interface_list_bytes()
{
	struct ifconf ifc;
	memset(&ifc, 0, sizeof(ifc));
	KernelAddrLimitGuard kernel_pointers;
	int err = dev_ioctl(&init_net, SIOCGIFCONF, &ifc);
	return err ? err : ifc.ifc_len;
}

} // namespace

KTEST(devinet, address_ioctls_follow_the_table)
{
	TestDevice device;
	KT_ASSERT(device.get());
	char name[IFNAMSIZ], alias[IFNAMSIZ];
	strlcpy(name, device.get()->name, IFNAMSIZ);
	snprintf(alias, IFNAMSIZ, "%s:1", name);

	struct step {
		const char *what;
		const char *name; // the device's own name when none
		unsigned int cmd;
		u32 value;
		int err;
		// The address, netmask and broadcast address after the step
		// (not checked when all are 0).
		u32 local, mask, broadcast;
	};
	const step steps[] = {
		{"get without an address", nullptr, SIOCGIFADDR, 0, -EADDRNOTAVAIL, 0, 0, 0},
		{"class C address", nullptr, SIOCSIFADDR, addr(192, 168, 1, 5), 0, addr(192, 168, 1, 5),
		 addr(255, 255, 255, 0), addr(192, 168, 1, 255)},
		{"class A address", nullptr, SIOCSIFADDR, addr(10, 1, 2, 3), 0, addr(10, 1, 2, 3), addr(255, 0, 0, 0),
		 addr(10, 255, 255, 255)},
		{"multicast address", nullptr, SIOCSIFADDR, addr(224, 0, 0, 1), -EINVAL, addr(10, 1, 2, 3),
		 addr(255, 0, 0, 0), addr(10, 255, 255, 255)},
		{"holed netmask", nullptr, SIOCSIFNETMASK, addr(255, 0, 255, 0), -EINVAL, addr(10, 1, 2, 3),
		 addr(255, 0, 0, 0), addr(10, 255, 255, 255)},
		{"netmask, broadcast follows", nullptr, SIOCSIFNETMASK, addr(255, 255, 0, 0), 0, addr(10, 1, 2, 3),
		 addr(255, 255, 0, 0), addr(10, 1, 255, 255)},
		{"broadcast", nullptr, SIOCSIFBRDADDR, addr(10, 1, 0, 255), 0, addr(10, 1, 2, 3), addr(255, 255, 0, 0),
		 addr(10, 1, 0, 255)},
		{"netmask, set broadcast stays", nullptr, SIOCSIFNETMASK, addr(255, 255, 255, 0), 0, addr(10, 1, 2, 3),
		 addr(255, 255, 255, 0), addr(10, 1, 0, 255)},
		{"class E destination", nullptr, SIOCSIFDSTADDR, addr(240, 0, 0, 1), -EINVAL, 0, 0, 0},
		{"unknown device", "nosuchdev0", SIOCGIFADDR, 0, -ENODEV, 0, 0, 0},
		{"unknown command", nullptr, 0x8999, 0, -EINVAL, 0, 0, 0},
		{"alias address", alias, SIOCSIFADDR, addr(10, 9, 0, 1), 0, 0, 0, 0},
	};
	for (const step &s : steps) {
		const char *target = s.name ? s.name : name;
		int err = ioctl_on(target, s.cmd, s.value);
		if (err != s.err)
			ktest_fail_values(__kt, __FILE__, __LINE__, s.what, err, s.err);
		if (!s.local && !s.mask && !s.broadcast)
			continue;
		u32 local = 0, mask = 0, broadcast = 0;
		KT_EXPECT_EQ(ioctl_on(name, SIOCGIFADDR, 0, &local), 0);
		KT_EXPECT_EQ(ioctl_on(name, SIOCGIFNETMASK, 0, &mask), 0);
		KT_EXPECT_EQ(ioctl_on(name, SIOCGIFBRDADDR, 0, &broadcast), 0);
		if (local != s.local || mask != s.mask || broadcast != s.broadcast)
			ktest_fail(__kt, __FILE__, __LINE__, s.what);
	}

	// The alias has an address of its own, found by its label; the
	// interface list counts one record per address.
	u32 local = 0;
	KT_EXPECT_EQ(ioctl_on(alias, SIOCGIFADDR, 0, &local), 0);
	KT_EXPECT_EQ(local, addr(10, 9, 0, 1));
	const int with_alias = interface_list_bytes();
	// Clearing the alias's up flag deletes that address alone.
	KT_EXPECT_EQ(ioctl_on(alias, SIOCSIFFLAGS, 0, nullptr, 2, 0), 0);
	KT_EXPECT_EQ(ioctl_on(alias, SIOCGIFADDR, 0), -EADDRNOTAVAIL);
	KT_EXPECT_EQ(with_alias - interface_list_bytes(), static_cast<int>(sizeof(struct ifreq)));
	KT_EXPECT_EQ(ioctl_on(name, SIOCGIFADDR, 0, &local), 0);
	KT_EXPECT_EQ(local, addr(10, 1, 2, 3));
	// A set request needs an IPv4 address; 0.0.0.0 removes the address.
	KT_EXPECT_EQ(ioctl_on(name, SIOCSIFADDR, addr(10, 1, 2, 4), nullptr, 1), -EINVAL);
	KT_EXPECT_EQ(ioctl_on(name, SIOCSIFADDR, 0), 0);
	KT_EXPECT_EQ(ioctl_on(name, SIOCGIFADDR, 0), -EADDRNOTAVAIL);
}

KTEST(devinet, address_ioctls_refuse_callers_without_the_privilege)
{
	TestDevice device;
	KT_ASSERT(device.get());
	const char *name = device.get()->name;
	KT_ASSERT_EQ(ioctl_on(name, SIOCSIFADDR, addr(10, 3, 0, 1)), 0);

	struct cred *c = prepare_creds();
	KT_ASSERT(c);
	cap_lower(c->cap_effective, CAP_NET_ADMIN);
	const struct cred *old = override_creds(c);
	const unsigned int refused[] = {SIOCSIFADDR, SIOCSIFNETMASK, SIOCSIFBRDADDR, SIOCSIFDSTADDR, SIOCSIFFLAGS};
	for (unsigned int cmd : refused)
		KT_EXPECT_EQ(ioctl_on(name, cmd, addr(10, 3, 0, 2)), -EPERM);
	u32 local = 0;
	KT_EXPECT_EQ(ioctl_on(name, SIOCGIFADDR, 0, &local), 0);
	revert_creds(old);
	put_cred(c);
	KT_EXPECT_EQ(local, addr(10, 3, 0, 1));
}

namespace {

// The values of the line after the first line starting with prefix.
long snmp_value(const char *text, const char *prefix, int column)
{
	const char *names = strstr(text, prefix);
	const char *values = names ? strstr(names + 1, prefix) : nullptr;
	if (!values)
		return -1;
	const char *p = values + strlen(prefix);
	for (int i = 0; i < column; i++) {
		p = strchr(p + 1, ' ');
		if (!p)
			return -1;
	}
	return simple_strtol(p + 1, nullptr, 10);
}

struct snmp_text {
	char buf[8192];
};

void render_snmp(struct snmp_text *out)
{
	struct {
		struct net *net;
	} priv = {&init_net};
	struct seq_file seq;
	memset(&seq, 0, sizeof(seq));
	seq.buf = out->buf;
	seq.size = sizeof(out->buf) - 1;
	seq.private_ = &priv;
	snmp_seq_show(&seq, nullptr);
	out->buf[seq.count < seq.size ? seq.count : seq.size] = '\0';
}

} // namespace

KTEST(ip_statistics, counters_move_their_snmp_columns)
{
	auto *before = static_cast<struct snmp_text *>(kzalloc(sizeof(struct snmp_text), GFP_KERNEL));
	auto *after = static_cast<struct snmp_text *>(kzalloc(sizeof(struct snmp_text), GFP_KERNEL));
	KT_ASSERT(before && after);
	render_snmp(before);
	for (int i = 0; i < 3; i++)
		ip_inc_stats(&init_net, IPSTATS_MIB_INPKTS);
	ip_add_stats(&init_net, IPSTATS_MIB_OUTNOROUTES, 5);
	icmp_stats_inc(&init_net, ICMP_MIB_OUTMSGS);
	icmpmsg_stats_inc(&init_net, 0x100 + 8);
	render_snmp(after);

	struct column {
		const char *prefix;
		int index; // values after the prefix, from 0
		long delta;
	};
	// Ip: Forwarding DefaultTTL InReceives ... OutNoRoutes is the 12th.
	const column columns[] = {
		{"Ip:", 2, 3},
		{"Ip:", 11, 5},
		{"Icmp:", 3 + 11, 1},       // OutMsgs
		{"Icmp:", 3 + 11 + 2 + 5, 1}, // OutEchos
	};
	for (const column &c : columns)
		KT_EXPECT_EQ(snmp_value(after->buf, c.prefix, c.index) - snmp_value(before->buf, c.prefix, c.index),
			     c.delta);
	// A counted message type gets its IcmpMsg pair.
	KT_EXPECT(strstr(after->buf, "\nIcmpMsg:") != nullptr);
	KT_EXPECT(strstr(after->buf, " OutType8") != nullptr);
	kfree(before);
	kfree(after);
}

// Message counters print in IcmpMsg pairs of at most 16 columns, one
// more pair for the rest; the TCP MaxConn column prints its -1 signed.
KTEST(ip_statistics, icmp_message_pairs_hold_sixteen_columns)
{
	auto *text = static_cast<struct snmp_text *>(kzalloc(sizeof(struct snmp_text), GFP_KERNEL));
	KT_ASSERT(text);
	// Seventeen received types no other test counts.
	for (int type = 40; type < 57; type++)
		icmpmsg_stats_inc(&init_net, type);
	struct icmpmsg_mib *mib = net_ipv4(&init_net)->icmpmsg_statistics;
	KT_ASSERT(mib);
	int counted = 0;
	for (int i = 0; i < ICMPMSG_MIB_MAX; i++)
		counted += atomic_long_read(&mib->mibs[i]) != 0;
	render_snmp(text);

	int pairs = 0, columns = 0;
	for (const char *line = strstr(text->buf, "\nIcmpMsg:"); line; line = strstr(line + 1, "\nIcmpMsg:")) {
		const char *end = strchr(line + 1, '\n');
		int words = 0;
		for (const char *p = line + 9; p < (end ? end : line + strlen(line)); p++)
			words += *p == ' ';
		// Names on the first line of a pair, values on the second.
		if (pairs % 2 == 0) {
			const int expected = counted - columns >= 16 ? 16 : counted - columns;
			KT_EXPECT_EQ(words, expected);
			columns += words;
		}
		pairs++;
	}
	KT_EXPECT_EQ(columns, counted);
	KT_EXPECT_EQ(pairs, 2 * ((counted + 15) / 16));
	// (-1 is also the helper's "not found": the next column proves the
	// line was found.)
	KT_EXPECT(snmp_value(text->buf, "Tcp:", 4) >= 0);
	KT_EXPECT_EQ(snmp_value(text->buf, "Tcp:", 3), -1);
	kfree(text);
}

namespace {

// Writes value to the "forwarding" file of a configuration vector, as a
// write(2) on it would. The handler asks for a restart while another holds
// RTNL; the write is simply done again.
int write_forwarding(struct ipv4_devconf *cnf, int value)
{
	auto *t = reinterpret_cast<struct devinet_sysctl_table *>(cnf->sysctl);
	if (!t)
		return -ENOENT;
	for (struct ctl_table *c = t->devinet_vars; c->procname; c++) {
		if (strcmp(c->procname, "forwarding") != 0)
			continue;
		char text[4];
		snprintf(text, sizeof(text), "%d\n", value);
		KernelAddrLimitGuard kernel_pointers;
		for (;;) {
			size_t len = strlen(text);
			loff_t pos = 0;
			int err = c->proc_handler(c, 1, text, &len, &pos);
			if (err != -ERESTARTNOINTR)
				return err;
			clear_tsk_thread_flag(current, TIF_SIGPENDING);
			cond_resched();
		}
	}
	return -ENOENT;
}

// An Ethernet test device offering large-receive offload, on at start.
struct net_device *lro_device()
{
	return ktest_netdev::register_device("dvl%d", test_dev_setup, [](struct net_device *dev) {
		dev->hw_features |= NETIF_F_LRO;
		dev->features |= NETIF_F_LRO;
	});
}

using ktest_netdev::remove_device;

} // namespace

// A device that forwards cannot merge what it receives: forwarding turned
// on for all devices, for one device, or already on by default when a
// device gets its IPv4 state, switches large-receive offload off.
KTEST(devinet, forwarding_switches_off_large_receive_offload)
{
	struct netns_ipv4 *ipv4 = net_ipv4(&init_net);
	KT_ASSERT_EQ(ipv4_devconf_get(ipv4->devconf_all, IPV4_DEVCONF_FORWARDING), 0);

	struct net_device *a = lro_device();
	KT_ASSERT(a != nullptr);
	KT_EXPECT(a->features & NETIF_F_LRO); // forwarding off: left on
	KT_ASSERT_EQ(write_forwarding(ipv4->devconf_all, 1), 0);
	KT_EXPECT(!(a->features & NETIF_F_LRO));

	// "default" is on now: a new device starts without it.
	struct net_device *b = lro_device();
	KT_EXPECT(b != nullptr);
	if (b)
		KT_EXPECT(!(b->features & NETIF_F_LRO));
	KT_EXPECT_EQ(write_forwarding(ipv4->devconf_all, 0), 0);

	// Switched on for one device only.
	struct net_device *c = lro_device();
	KT_EXPECT(c != nullptr);
	if (c) {
		KT_EXPECT(c->features & NETIF_F_LRO);
		struct in_device *in_dev;
		{
			RtnlGuard rtnl;
			in_dev = __in_dev_get_rtnl(c);
		}
		KT_EXPECT(in_dev != nullptr);
		if (in_dev) {
			KT_EXPECT_EQ(write_forwarding(&in_dev->cnf, 1), 0);
			KT_EXPECT(!(c->features & NETIF_F_LRO));
		}
		remove_device(c);
	}
	if (b)
		remove_device(b);
	remove_device(a);
}

namespace {

// Adds local/plen with scope (and broadcast brd, when not 0) to in_dev as
// the kernel's own callers do; caller holds RTNL.
int add_address(struct in_device *in_dev, u32 local, int plen, unsigned char scope, u32 brd = 0)
{
	auto *ifa = static_cast<struct in_ifaddr *>(kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL));
	if (!ifa)
		return -ENOMEM;
	ifa->ifa_local = ifa->ifa_address = local;
	ifa->ifa_prefixlen = static_cast<unsigned char>(plen);
	ifa->ifa_mask = inet_make_mask(plen);
	ifa->ifa_scope = scope;
	ifa->ifa_broadcast = brd;
	in_dev_hold(in_dev);
	ifa->ifa_dev = in_dev;
	strlcpy(ifa->ifa_label, in_dev->dev->name, IFNAMSIZ);
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	return inet_insert_ifa(ifa);
}

// Deletes the address local from in_dev; caller holds RTNL.
bool delete_address(struct in_device *in_dev, u32 local)
{
	for (struct in_ifaddr **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
		if ((*ifap)->ifa_local == local) {
			inet_del_ifa(in_dev, ifap, 1);
			return true;
		}
	}
	return false;
}

// The device's list in order (at most four entries), the count returned.
struct listed {
	u32 local;
	bool secondary;
};
int list_of(struct in_device *in_dev, listed (&out)[4])
{
	int n = 0;
	for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (n == 4)
			return -1;
		out[n++] = {ifa->ifa_local, (ifa->ifa_flags & IFA_F_SECONDARY) != 0};
	}
	return n;
}

// Whether the hash (through __ip_dev_find) and the list agree on local.
bool found_by_address(struct net_device *dev, u32 local)
{
	return __ip_dev_find(&init_net, local, false) == dev;
}

} // namespace

// Addresses of one subnet after the first are secondaries; deleting the
// primary takes them along, or with promotion on makes the first of them
// the primary. Promotion must keep the promoted address listed even when
// no primary after the deleted one may precede it (a host-scope subnet
// followed by a universe one), where it once was linked after the
// deleted address and fell out of the list while staying in the hash.
KTEST(devinet, deleting_a_primary_promotes_or_removes_its_secondaries)
{
	struct row {
		const char *what;
		bool promote;
		unsigned char scope; // of the 10.0.0.0/24 addresses
		bool other_subnet;   // 192.168.1.1/24, universe, between them
		int count;           // addresses left after deleting 10.0.0.1
		listed left[2];
	};
	const row rows[] = {
		{"no promotion", false, RT_SCOPE_UNIVERSE, false, 0, {}},
		{"promotion", true, RT_SCOPE_UNIVERSE, false, 1, {{addr(10, 0, 0, 2), false}}},
		{"no promotion, other subnet", false, RT_SCOPE_HOST, true, 1, {{addr(192, 168, 1, 1), false}}},
		{"promotion before a lower-scope primary", true, RT_SCOPE_HOST, true, 2,
		 {{addr(10, 0, 0, 2), false}, {addr(192, 168, 1, 1), false}}},
	};
	for (const row &r : rows) {
		TestDevice device;
		KT_ASSERT(device.get());
		RtnlGuard rtnl;
		struct in_device *in_dev = __in_dev_get_rtnl(device.get());
		KT_ASSERT(in_dev);
		ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_PROMOTE_SECONDARIES, r.promote ? 1 : 0);
		KT_ASSERT_EQ(add_address(in_dev, addr(10, 0, 0, 1), 24, r.scope), 0);
		if (r.other_subnet)
			KT_ASSERT_EQ(add_address(in_dev, addr(192, 168, 1, 1), 24, RT_SCOPE_UNIVERSE), 0);
		KT_ASSERT_EQ(add_address(in_dev, addr(10, 0, 0, 2), 24, r.scope), 0);
		listed before[4];
		int n = list_of(in_dev, before);
		KT_ASSERT_EQ(n, r.other_subnet ? 3 : 2);
		KT_EXPECT(before[n - 1].local == addr(10, 0, 0, 2) && before[n - 1].secondary);

		KT_ASSERT(delete_address(in_dev, addr(10, 0, 0, 1)));
		listed after[4];
		n = list_of(in_dev, after);
		if (n != r.count)
			ktest_fail_values(__kt, __FILE__, __LINE__, r.what, n, r.count);
		for (int i = 0; i < n && i < r.count; i++) {
			KT_EXPECT(after[i].local == r.left[i].local);
			KT_EXPECT(after[i].secondary == r.left[i].secondary);
		}
		KT_EXPECT(!found_by_address(device.get(), addr(10, 0, 0, 1)));
		KT_EXPECT(found_by_address(device.get(), addr(10, 0, 0, 2)) == r.promote);
	}
}

// The list's insertion rules: a duplicate and a scope conflict within a
// subnet are refused, and a host-scope primary heads the list while
// source selection for universe scope passes over it.
KTEST(devinet, insertion_orders_by_scope_and_refuses_conflicts)
{
	TestDevice device;
	KT_ASSERT(device.get());
	RtnlGuard rtnl;
	struct in_device *in_dev = __in_dev_get_rtnl(device.get());
	KT_ASSERT(in_dev);
	KT_ASSERT_EQ(add_address(in_dev, addr(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE), 0);
	KT_EXPECT_EQ(add_address(in_dev, addr(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE), -EEXIST);
	KT_EXPECT_EQ(add_address(in_dev, addr(10, 0, 0, 5), 24, RT_SCOPE_LINK), -EINVAL);
	KT_ASSERT_EQ(add_address(in_dev, addr(172, 16, 0, 1), 16, RT_SCOPE_HOST), 0);
	listed now[4];
	KT_ASSERT_EQ(list_of(in_dev, now), 2);
	KT_EXPECT(now[0].local == addr(172, 16, 0, 1) && !now[0].secondary);
	KT_EXPECT(now[1].local == addr(10, 0, 0, 1) && !now[1].secondary);
	KT_EXPECT(inet_select_addr(device.get(), 0, RT_SCOPE_UNIVERSE) == addr(10, 0, 0, 1));
	KT_EXPECT(inet_select_addr(device.get(), addr(172, 16, 9, 9), RT_SCOPE_HOST) == addr(172, 16, 0, 1));
}

namespace {

// Refuses the ARP table's parameters only, so that the other families
// still set the device up.
int refuse_neigh_setup(struct net_device *, void *parms)
{
	return static_cast<struct neigh_parms *>(parms)->tbl == &arp_tbl ? -ENOMEM : 0;
}

const struct net_device_ops no_neigh_ops = {
	.ndo_start_xmit = ktest_netdev::swallow_xmit,
	.ndo_neigh_setup = refuse_neigh_setup,
};

void no_neigh_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &no_neigh_ops;
}

} // namespace

// A device whose ARP parameters cannot be made gets no IPv4 state: its
// registration reports -ENOMEM rather than leaving an IPv4 state whose
// tear down would release parameters that do not exist.
KTEST(devinet, device_without_arp_parameters_gets_no_ipv4_state)
{
	struct net_device *dev = alloc_netdev(0, "dvn%d", no_neigh_setup);
	KT_ASSERT(dev);
	dev->nd_net = &init_net;
	int err = register_netdev(dev);
	if (!err) {
		bool has_ipv4;
		{
			RtnlGuard rtnl;
			has_ipv4 = __in_dev_get_rtnl(dev) != nullptr;
		}
		KT_EXPECT(!has_ipv4);
		remove_device(dev);
	} else {
		free_netdev(dev);
	}
	KT_EXPECT_EQ(err, -ENOMEM);
}

namespace {

// What the table id answers for addr: its type, and the device and
// preferred source of the route, or -1 without a route.
struct route_answer {
	int type;
	struct net_device *dev;
	u32 prefsrc;
};
route_answer route_in(u32 table, u32 daddr)
{
	RcuReadGuard rcu;
	struct fib_table *tb = fib_get_table(&init_net, table);
	struct flowi4 fl4 = {};
	fl4.daddr = daddr;
	struct fib_result res;
	if (!tb || fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF))
		return {-1, nullptr, 0};
	return {res.type, FIB_RES_DEV(res), res.fi->fib_prefsrc};
}

} // namespace

// The routes that follow an address: only the local one while the device
// is down, then the broadcast, network and subnet routes once it is up,
// all with the address as preferred source; a /32 gets no subnet route;
// the last address going takes every route through the device along.
KTEST(devinet, interface_routes_follow_addresses_and_the_device_state)
{
	TestDevice device;
	KT_ASSERT(device.get());
	struct net_device *dev = device.get();
	RtnlGuard rtnl;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	KT_ASSERT(in_dev);
	const u32 local = addr(192, 168, 71, 10);
	KT_ASSERT_EQ(add_address(in_dev, local, 24, RT_SCOPE_UNIVERSE, addr(192, 168, 71, 255)), 0);
	KT_ASSERT_EQ(add_address(in_dev, addr(172, 31, 9, 9), 32, RT_SCOPE_UNIVERSE), 0);

	struct expected {
		const char *what;
		u32 table, daddr;
		int type;  // -1: no route
		u32 prefsrc;
	};
	const expected down[] = {
		{"local route while down", RT_TABLE_LOCAL, local, RTN_LOCAL, local},
		{"no broadcast while down", RT_TABLE_LOCAL, addr(192, 168, 71, 255), -1, 0},
		{"no subnet while down", RT_TABLE_MAIN, addr(192, 168, 71, 77), -1, 0},
	};
	const expected up[] = {
		{"local route", RT_TABLE_LOCAL, local, RTN_LOCAL, local},
		{"broadcast", RT_TABLE_LOCAL, addr(192, 168, 71, 255), RTN_BROADCAST, local},
		{"network address", RT_TABLE_LOCAL, addr(192, 168, 71, 0), RTN_BROADCAST, local},
		{"subnet", RT_TABLE_MAIN, addr(192, 168, 71, 77), RTN_UNICAST, local},
		{"host address", RT_TABLE_LOCAL, addr(172, 31, 9, 9), RTN_LOCAL, addr(172, 31, 9, 9)},
		{"no subnet for a /32", RT_TABLE_MAIN, addr(172, 31, 9, 9), -1, 0},
	};
	const expected gone[] = {
		{"local route gone", RT_TABLE_LOCAL, local, -1, 0},
		{"broadcast gone", RT_TABLE_LOCAL, addr(192, 168, 71, 255), -1, 0},
		{"subnet gone", RT_TABLE_MAIN, addr(192, 168, 71, 77), -1, 0},
	};
	auto check = [&](const expected *rows, size_t count) {
		for (size_t i = 0; i < count; i++) {
			const expected &e = rows[i];
			route_answer a = route_in(e.table, e.daddr);
			// Other tests' routes may cover the address; only ours
			// (through this device) count.
			if (a.dev != dev)
				a.type = -1;
			if (a.type != e.type)
				ktest_fail_values(__kt, __FILE__, __LINE__, e.what, a.type, e.type);
			else if (e.type >= 0 && a.prefsrc != e.prefsrc)
				ktest_fail_values(__kt, __FILE__, __LINE__, e.what, static_cast<long>(ntohl(a.prefsrc)),
						  static_cast<long>(ntohl(e.prefsrc)));
		}
	};
	check(down, sizeof(down) / sizeof(down[0]));
	KT_ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
	check(up, sizeof(up) / sizeof(up[0]));
	KT_ASSERT(delete_address(in_dev, addr(172, 31, 9, 9)));
	KT_ASSERT(delete_address(in_dev, local));
	check(gone, sizeof(gone) / sizeof(gone[0]));
}
