// The IPv6 address ioctls of an AF_INET6 socket: adding and deleting an
// address by device index, and giving a tunnel end its far address.
#include <uapi/varno/capability.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/ipv6.h>
#include <varno/addrconf.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/ipv6.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

#include "addrconf_internal.h"

namespace {

// The request of an add or delete, after the capability check.
int read_ifreq(struct net *net, void __user *arg, struct in6_ifreq *ireq)
{
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	return copy_from_user(ireq, arg, sizeof(*ireq)) ? -EFAULT : 0;
}

} // namespace

extern "C" int addrconf_add_ifaddr(struct net *net, void __user *arg)
{
	struct in6_ifreq ireq;
	if (const int err = read_ifreq(net, arg, &ireq))
		return err;
	RtnlGuard rtnl;
	return inet6_addr_add(net, ireq.ifr6_ifindex, &ireq.ifr6_addr, nullptr, ireq.ifr6_prefixlen, ADDRF_PERMANENT,
			      INFINITY_LIFE_TIME6, INFINITY_LIFE_TIME6);
}

extern "C" int addrconf_del_ifaddr(struct net *net, void __user *arg)
{
	struct in6_ifreq ireq;
	if (const int err = read_ifreq(net, arg, &ireq))
		return err;
	RtnlGuard rtnl;
	return inet6_addr_del(net, ireq.ifr6_ifindex, 0, &ireq.ifr6_addr, ireq.ifr6_prefixlen);
}

// Only an IPv6-in-IPv4 (SIT) tunnel end takes a far address. No SIT
// driver exists in this system, so no device can be one and the request
// ends at the device check; a SIT device without a tunnel ioctl would
// answer -EOPNOTSUPP.
extern "C" int addrconf_set_dstaddr(struct net *net, void __user *arg)
{
	RtnlGuard rtnl;
	struct in6_ifreq ireq;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	struct net_device *dev = __dev_get_by_index(net, ireq.ifr6_ifindex);
	if (!dev || dev->type != ARPHRD_SIT)
		return -ENODEV;
	if (!(ipv6_addr_type(&ireq.ifr6_addr) & ADDRTYPE_COMPATV4))
		return -EADDRNOTAVAIL;
	return -EOPNOTSUPP;
}
