// The input policies of link messages and the flag arithmetic of link
// requests: pure tables and functions, shared by the link handlers and
// their host tests.
#include <varno/export.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>

// One entry per attribute type in type order; the asserts below pin the
// order to the type numbers.
extern "C" constinit const struct nla_policy ifla_policy[IFLA_MAX + 1] = {
	{},                                         // IFLA_UNSPEC
	{NLA_BINARY, MAX_ADDR_LEN},                 // IFLA_ADDRESS
	{NLA_BINARY, MAX_ADDR_LEN},                 // IFLA_BROADCAST
	{NLA_STRING, IFNAMSIZ - 1},                 // IFLA_IFNAME
	{NLA_U32, 0},                               // IFLA_MTU
	{NLA_U32, 0},                               // IFLA_LINK
	{},                                         // IFLA_QDISC
	{},                                         // IFLA_STATS
	{},                                         // IFLA_COST
	{},                                         // IFLA_PRIORITY
	{NLA_U32, 0},                               // IFLA_MASTER
	{},                                         // IFLA_WIRELESS
	{},                                         // IFLA_PROTINFO
	{NLA_U32, 0},                               // IFLA_TXQLEN
	{NLA_UNSPEC, sizeof(struct rtnl_link_ifmap)}, // IFLA_MAP: at least the record
	{NLA_U32, 0},                               // IFLA_WEIGHT
	{NLA_U8, 0},                                // IFLA_OPERSTATE
	{NLA_U8, 0},                                // IFLA_LINKMODE
	{NLA_NESTED, 0},                            // IFLA_LINKINFO
	{NLA_U32, 0},                               // IFLA_NET_NS_PID
	{NLA_STRING, IFALIASZ - 1},                 // IFLA_IFALIAS
	{},                                         // IFLA_NUM_VF
	{NLA_NESTED, 0},                            // IFLA_VFINFO_LIST
	{},                                         // IFLA_STATS64
	{NLA_NESTED, 0},                            // IFLA_VF_PORTS
	{NLA_NESTED, 0},                            // IFLA_PORT_SELF
	{NLA_NESTED, 0},                            // IFLA_AF_SPEC
	{NLA_U32, 0},                               // IFLA_GROUP
	{NLA_U32, 0},                               // IFLA_NET_NS_FD
	{NLA_U32, 0},                               // IFLA_EXT_MASK
	{NLA_U32, 0},                               // IFLA_PROMISCUITY
	{NLA_U32, 0},                               // IFLA_NUM_TX_QUEUES
	{NLA_U32, 0},                               // IFLA_NUM_RX_QUEUES
	{NLA_U8, 0},                                // IFLA_CARRIER
	{NLA_BINARY, MAX_PHYS_PORT_ID_LEN},         // IFLA_PHYS_PORT_ID
	{NLA_U32, 0},                               // IFLA_CARRIER_CHANGES
};
static_assert(IFLA_ADDRESS == 1 && IFLA_IFNAME == 3 && IFLA_MAP == 14 && IFLA_IFALIAS == 20 &&
	      IFLA_AF_SPEC == 26 && IFLA_CARRIER == 33 && IFLA_MAX == 35);
static_assert(sizeof(ifla_policy) / sizeof(ifla_policy[0]) == IFLA_MAX + 1);

extern "C" constinit const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
	{},               // IFLA_INFO_UNSPEC
	{NLA_STRING, 0},  // IFLA_INFO_KIND
	{NLA_NESTED, 0},  // IFLA_INFO_DATA
	{},               // IFLA_INFO_XSTATS
	{NLA_STRING, 0},  // IFLA_INFO_SLAVE_KIND
	{NLA_NESTED, 0},  // IFLA_INFO_SLAVE_DATA
};
static_assert(IFLA_INFO_KIND == 1 && IFLA_INFO_SLAVE_DATA == 5 && IFLA_INFO_MAX == 5);

extern "C" constinit const struct nla_policy ifla_port_policy[IFLA_PORT_MAX + 1] = {
	{},                               // unused
	{NLA_U32, 0},                     // IFLA_PORT_VF
	{NLA_STRING, PORT_PROFILE_MAX},   // IFLA_PORT_PROFILE
	{NLA_BINARY, 8},                  // IFLA_PORT_VSI_TYPE
	{NLA_BINARY, PORT_UUID_MAX},      // IFLA_PORT_INSTANCE_UUID
	{NLA_STRING, PORT_UUID_MAX},      // IFLA_PORT_HOST_UUID
	{NLA_U8, 0},                      // IFLA_PORT_REQUEST
	{NLA_U16, 0},                     // IFLA_PORT_RESPONSE
};
static_assert(IFLA_PORT_VF == 1 && IFLA_PORT_RESPONSE == 7 && IFLA_PORT_MAX == 7);

extern "C" unsigned int rtnl_dev_combine_flags(unsigned int dev_flags, unsigned int gflags,
					       const struct ifinfomsg *ifm)
{
	if (!ifm->ifi_change)
		return ifm->ifi_flags;
	const unsigned int cur = (dev_flags & ~(IFF_PROMISC | IFF_ALLMULTI)) |
				     (gflags & (IFF_PROMISC | IFF_ALLMULTI));
	return (ifm->ifi_flags & ifm->ifi_change) | (cur & ~ifm->ifi_change);
}

extern "C" int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len)
{
	return nla_parse(tb, IFLA_MAX, head, len, ifla_policy);
}
EXPORT_SYMBOL(rtnl_nla_parse_ifla);
