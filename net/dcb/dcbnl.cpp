// Data-centre bridging over routing netlink: RTM_GETDCB and RTM_SETDCB
// requests checked, handed to the device's DCB operations and answered;
// change notifications multicast to RTNLGRP_DCB; and the system-wide
// application-priority table with its event chain.
//
// Requests run under the routing-netlink lock (taken by the dispatcher);
// the application table is guarded by dcb_lock, a spin lock drivers may
// take through the exported table functions from any context that spins.
#include <varno/capability.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/dcbevent.h>
#include <varno/dcbnl.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

constexpr int DCB_CAP_DCBX_VER_CEE = 4;
constexpr int DCB_CAP_DCBX_VER_IEEE = 8;
constexpr size_t dcbnl_reply_size = 3776;
constexpr int dcb_msg_len = NLMSG_HDRLEN + sizeof(struct dcbmsg);
static_assert(dcb_msg_len == 20);

// Request validation, per attribute set.
constexpr struct nla_policy dcbnl_rtnl_policy[DCB_ATTR_MAX + 1] = {
	{},
	{NLA_NUL_STRING, IFNAMSIZ - 1}, // DCB_ATTR_IFNAME
	{NLA_U8, 0},                    // DCB_ATTR_STATE
	{NLA_U8, 0},                    // DCB_ATTR_PFC_STATE
	{NLA_NESTED, 0},                // DCB_ATTR_PFC_CFG
	{},                             // DCB_ATTR_NUM_TC
	{NLA_NESTED, 0},                // DCB_ATTR_PG_CFG
	{NLA_U8, 0},                    // DCB_ATTR_SET_ALL
	{NLA_FLAG, 0},                  // DCB_ATTR_PERM_HWADDR
	{NLA_NESTED, 0},                // DCB_ATTR_CAP
	{},                             // DCB_ATTR_NUMTCS
	{NLA_NESTED, 0},                // DCB_ATTR_BCN
	{NLA_NESTED, 0},                // DCB_ATTR_APP
	{NLA_NESTED, 0},                // DCB_ATTR_IEEE
	{NLA_U8, 0},                    // DCB_ATTR_DCBX
	{NLA_NESTED, 0},                // DCB_ATTR_FEATCFG
	{},                             // DCB_ATTR_CEE
};

template <int Max, int First, int Last, u16 Type, int Flag, u16 FlagType = NLA_FLAG>
constexpr auto make_policy()
{
	nla_policy_table<Max> t{};
	for (int i = First; i <= Last; i++)
		t.p[i] = {Type, 0};
	if (Flag)
		t.p[Flag] = {FlagType, 0};
	return t;
}

constexpr auto dcbnl_pfc_up_nest = make_policy<DCB_PFC_UP_ATTR_MAX, DCB_PFC_UP_ATTR_0, DCB_PFC_UP_ATTR_7, NLA_U8,
					       DCB_PFC_UP_ATTR_ALL>();
constexpr auto dcbnl_tc_param_nest = make_policy<DCB_TC_ATTR_PARAM_MAX, DCB_TC_ATTR_PARAM_PGID,
						 DCB_TC_ATTR_PARAM_BW_PCT, NLA_U8, DCB_TC_ATTR_PARAM_ALL>();
constexpr auto dcbnl_cap_nest =
	make_policy<DCB_CAP_ATTR_MAX, DCB_CAP_ATTR_PG, DCB_CAP_ATTR_DCBX, NLA_U8, DCB_CAP_ATTR_ALL>();
constexpr auto dcbnl_numtcs_nest =
	make_policy<DCB_NUMTCS_ATTR_MAX, DCB_NUMTCS_ATTR_PG, DCB_NUMTCS_ATTR_PFC, NLA_U8, DCB_NUMTCS_ATTR_ALL>();
constexpr auto dcbnl_featcfg_nest = make_policy<DCB_FEATCFG_ATTR_MAX, DCB_FEATCFG_ATTR_PG, DCB_FEATCFG_ATTR_APP,
						NLA_U8, DCB_FEATCFG_ATTR_ALL>();

constexpr auto make_pg_nest()
{
	auto t = make_policy<DCB_PG_ATTR_MAX, DCB_PG_ATTR_TC_0, DCB_PG_ATTR_TC_7, NLA_NESTED, DCB_PG_ATTR_TC_ALL,
			     NLA_NESTED>();
	for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++)
		t.p[i] = {NLA_U8, 0};
	t.p[DCB_PG_ATTR_BW_ID_ALL] = {NLA_FLAG, 0};
	return t;
}
constexpr auto dcbnl_pg_nest = make_pg_nest();

constexpr auto make_bcn_nest()
{
	auto t = make_policy<DCB_BCN_ATTR_MAX, DCB_BCN_ATTR_RP_0, DCB_BCN_ATTR_RP_7, NLA_U8, DCB_BCN_ATTR_RP_ALL>();
	for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_C; i++)
		t.p[i] = {NLA_U32, 0};
	t.p[DCB_BCN_ATTR_ALL] = {NLA_FLAG, 0};
	return t;
}
constexpr auto dcbnl_bcn_nest = make_bcn_nest();

constexpr struct nla_policy dcbnl_app_nest[DCB_APP_ATTR_MAX + 1] = {
	{},
	{NLA_U8, 0},  // DCB_APP_ATTR_IDTYPE
	{NLA_U16, 0}, // DCB_APP_ATTR_ID
	{NLA_U8, 0},  // DCB_APP_ATTR_PRIORITY
};

constexpr struct nla_policy dcbnl_ieee_policy[DCB_ATTR_IEEE_MAX + 1] = {
	{},
	{NLA_UNSPEC, sizeof(struct ieee_ets)}, // DCB_ATTR_IEEE_ETS, at least the record
	{NLA_UNSPEC, sizeof(struct ieee_pfc)}, // DCB_ATTR_IEEE_PFC
	{NLA_NESTED, 0},                       // DCB_ATTR_IEEE_APP_TABLE
	{},
	{},
	{},
	{NLA_UNSPEC, sizeof(struct ieee_maxrate)}, // DCB_ATTR_IEEE_MAXRATE
};

// Whether an attribute holds at least a whole record.
bool at_least(const struct nlattr *nla, size_t size)
{
	return nla && static_cast<size_t>(nla_len(nla)) >= size;
}

DEFINE_SPINLOCK(dcb_lock);
LIST_HEAD(dcb_app_list); // under dcb_lock

using Attrs = struct nlattr **;

struct sk_buff *dcbnl_newmsg(int type, u8 cmd, u32 port, u32 seq, int flags, struct nlmsghdr **nlhp)
{
	struct sk_buff *skb = nlmsg_new(dcbnl_reply_size, GFP_KERNEL);
	if (!skb)
		return nullptr;
	struct nlmsghdr *nlh = nlmsg_put(skb, port, seq, type, sizeof(struct dcbmsg), flags);
	if (!nlh) {
		nlmsg_free(skb);
		return nullptr;
	}
	auto *dcb = static_cast<struct dcbmsg *>(nlmsg_data(nlh));
	dcb->dcb_family = 0;
	dcb->cmd = cmd;
	dcb->dcb_pad = 0;
	if (nlhp)
		*nlhp = nlh;
	return skb;
}

// ---- Simple values ----------------------------------------------------------

int dcbnl_getstate(struct net_device *netdev, struct nlmsghdr *, u32, Attrs, struct sk_buff *skb)
{
	if (!netdev->dcbnl_ops->getstate)
		return -EOPNOTSUPP;
	return nla_put_u8(skb, DCB_ATTR_STATE, netdev->dcbnl_ops->getstate(netdev));
}

int dcbnl_getpfcstate(struct net_device *netdev, struct nlmsghdr *, u32, Attrs, struct sk_buff *skb)
{
	if (!netdev->dcbnl_ops->getpfcstate)
		return -EOPNOTSUPP;
	return nla_put_u8(skb, DCB_ATTR_PFC_STATE, netdev->dcbnl_ops->getpfcstate(netdev));
}

int dcbnl_getdcbx(struct net_device *netdev, struct nlmsghdr *, u32, Attrs, struct sk_buff *skb)
{
	if (!netdev->dcbnl_ops->getdcbx)
		return -EOPNOTSUPP;
	return nla_put_u8(skb, DCB_ATTR_DCBX, netdev->dcbnl_ops->getdcbx(netdev));
}

int dcbnl_setstate(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_STATE])
		return -EINVAL;
	if (!netdev->dcbnl_ops->setstate)
		return -EOPNOTSUPP;
	const u8 value = nla_get_u8(tb[DCB_ATTR_STATE]);
	return nla_put_u8(skb, DCB_ATTR_STATE, netdev->dcbnl_ops->setstate(netdev, value));
}

int dcbnl_setpfcstate(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_PFC_STATE])
		return -EINVAL;
	if (!netdev->dcbnl_ops->setpfcstate)
		return -EOPNOTSUPP;
	netdev->dcbnl_ops->setpfcstate(netdev, nla_get_u8(tb[DCB_ATTR_PFC_STATE]));
	return nla_put_u8(skb, DCB_ATTR_PFC_STATE, 0);
}

int dcbnl_setdcbx(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!netdev->dcbnl_ops->setdcbx)
		return -EOPNOTSUPP;
	if (!tb[DCB_ATTR_DCBX])
		return -EINVAL;
	const u8 value = nla_get_u8(tb[DCB_ATTR_DCBX]);
	return nla_put_u8(skb, DCB_ATTR_DCBX, netdev->dcbnl_ops->setdcbx(netdev, value));
}

int dcbnl_setall(struct net_device *netdev, struct nlmsghdr *, u32 seq, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_SET_ALL])
		return -EINVAL;
	if (!netdev->dcbnl_ops->setall)
		return -EOPNOTSUPP;
	const int ret = nla_put_u8(skb, DCB_ATTR_SET_ALL, netdev->dcbnl_ops->setall(netdev));
	dcbnl_cee_notify(netdev, RTM_SETDCB, DCB_CMD_SET_ALL, seq, 0);
	return ret;
}

int dcbnl_getperm_hwaddr(struct net_device *netdev, struct nlmsghdr *, u32, Attrs, struct sk_buff *skb)
{
	if (!netdev->dcbnl_ops->getpermhwaddr)
		return -EOPNOTSUPP;
	u8 perm_addr[32] = {};
	netdev->dcbnl_ops->getpermhwaddr(netdev, perm_addr);
	return nla_put(skb, DCB_ATTR_PERM_HWADDR, sizeof(perm_addr), perm_addr);
}

// ---- Per-item queries ---------------------------------------------------------

int dcbnl_getpfccfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_PFC_CFG])
		return -EINVAL;
	if (!netdev->dcbnl_ops->getpfccfg)
		return -EOPNOTSUPP;
	struct nlattr *data[DCB_PFC_UP_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(data, DCB_PFC_UP_ATTR_MAX, tb[DCB_ATTR_PFC_CFG], dcbnl_pfc_up_nest.p))
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_PFC_CFG);
	if (!nest)
		return -EMSGSIZE;
	const bool all = data[DCB_PFC_UP_ATTR_ALL] != nullptr;
	for (int i = DCB_PFC_UP_ATTR_0; i <= DCB_PFC_UP_ATTR_7; i++) {
		if (!all && !data[i])
			continue;
		u8 value = 0;
		netdev->dcbnl_ops->getpfccfg(netdev, i - DCB_PFC_UP_ATTR_0, &value);
		if (nla_put_u8(skb, i, value)) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

int dcbnl_getcap(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_CAP])
		return -EINVAL;
	if (!netdev->dcbnl_ops->getcap)
		return -EOPNOTSUPP;
	struct nlattr *data[DCB_CAP_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(data, DCB_CAP_ATTR_MAX, tb[DCB_ATTR_CAP], dcbnl_cap_nest.p))
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_CAP);
	if (!nest)
		return -EMSGSIZE;
	const bool all = data[DCB_CAP_ATTR_ALL] != nullptr;
	for (int i = DCB_CAP_ATTR_PG; i <= DCB_CAP_ATTR_DCBX; i++) {
		if (!all && !data[i])
			continue;
		u8 value;
		if (netdev->dcbnl_ops->getcap(netdev, i, &value))
			continue;
		if (nla_put_u8(skb, i, value)) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

int dcbnl_getnumtcs(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_NUMTCS])
		return -EINVAL;
	if (!netdev->dcbnl_ops->getnumtcs)
		return -EOPNOTSUPP;
	struct nlattr *data[DCB_NUMTCS_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(data, DCB_NUMTCS_ATTR_MAX, tb[DCB_ATTR_NUMTCS], dcbnl_numtcs_nest.p))
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_NUMTCS);
	if (!nest)
		return -EMSGSIZE;
	const bool all = data[DCB_NUMTCS_ATTR_ALL] != nullptr;
	for (int i = DCB_NUMTCS_ATTR_PG; i <= DCB_NUMTCS_ATTR_PFC; i++) {
		if (!all && !data[i])
			continue;
		u8 value;
		if (netdev->dcbnl_ops->getnumtcs(netdev, i, &value)) {
			nla_nest_cancel(skb, nest);
			return -EINVAL;
		}
		if (nla_put_u8(skb, i, value)) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

int dcbnl_getfeatcfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!netdev->dcbnl_ops->getfeatcfg)
		return -EOPNOTSUPP;
	if (!tb[DCB_ATTR_FEATCFG])
		return -EINVAL;
	struct nlattr *data[DCB_FEATCFG_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(data, DCB_FEATCFG_ATTR_MAX, tb[DCB_ATTR_FEATCFG], dcbnl_featcfg_nest.p))
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_FEATCFG);
	if (!nest)
		return -EMSGSIZE;
	const bool all = data[DCB_FEATCFG_ATTR_ALL] != nullptr;
	for (int i = DCB_FEATCFG_ATTR_PG; i <= DCB_FEATCFG_ATTR_APP; i++) {
		if (!all && !data[i])
			continue;
		u8 value;
		if (const u8 ret = netdev->dcbnl_ops->getfeatcfg(netdev, i, &value)) {
			nla_nest_cancel(skb, nest);
			return ret;
		}
		if (nla_put_u8(skb, i, value)) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

int dcbnl_bcn_getcfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_BCN])
		return -EINVAL;
	const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
	if (!ops->getbcnrp || !ops->getbcncfg)
		return -EOPNOTSUPP;
	struct nlattr *data[DCB_BCN_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(data, DCB_BCN_ATTR_MAX, tb[DCB_ATTR_BCN], dcbnl_bcn_nest.p))
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_BCN);
	if (!nest)
		return -EMSGSIZE;
	const bool all = data[DCB_BCN_ATTR_ALL] != nullptr;
	bool fits = true;
	for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7 && fits; i++) {
		if (!all && !data[i])
			continue;
		u8 value = 0;
		ops->getbcnrp(netdev, i - DCB_BCN_ATTR_RP_0, &value);
		fits = nla_put_u8(skb, i, value) == 0;
	}
	for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI && fits; i++) {
		if (!all && !data[i])
			continue;
		u32 value = 0;
		ops->getbcncfg(netdev, i, &value);
		fits = nla_put_u32(skb, i, value) == 0;
	}
	if (!fits) {
		nla_nest_cancel(skb, nest);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, nest);
	return 0;
}

// Priority groups, one direction: the getters of transmit or receive.
int __dcbnl_pg_getcfg(struct net_device *netdev, Attrs tb, struct sk_buff *skb, bool receive)
{
	if (!tb[DCB_ATTR_PG_CFG])
		return -EINVAL;
	const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
	if (!ops->getpgtccfgtx || !ops->getpgtccfgrx || !ops->getpgbwgcfgtx || !ops->getpgbwgcfgrx)
		return -EOPNOTSUPP;
	struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest.p))
		return ret;
	struct nlattr *pg_nest = nla_nest_start(skb, DCB_ATTR_PG_CFG);
	if (!pg_nest)
		return -EMSGSIZE;
	const bool all_tc = pg_tb[DCB_PG_ATTR_TC_ALL] != nullptr;
	for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
		struct nlattr *tc = all_tc ? pg_tb[DCB_PG_ATTR_TC_ALL] : pg_tb[i];
		if (!tc)
			continue;
		struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];
		if (nla_parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, tc, dcbnl_tc_param_nest.p)) {
			nla_nest_cancel(skb, pg_nest);
			return -EMSGSIZE;
		}
		struct nlattr *param_nest = nla_nest_start(skb, i);
		if (!param_nest) {
			nla_nest_cancel(skb, pg_nest);
			return -EMSGSIZE;
		}
		u8 prio = DCB_ATTR_VALUE_UNDEFINED, pgid = DCB_ATTR_VALUE_UNDEFINED;
		u8 bw_pct = DCB_ATTR_VALUE_UNDEFINED, up_map = DCB_ATTR_VALUE_UNDEFINED;
		(receive ? ops->getpgtccfgrx : ops->getpgtccfgtx)(netdev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &bw_pct,
								   &up_map);
		const bool all_params = param_tb[DCB_TC_ATTR_PARAM_ALL] != nullptr;
		const struct {
			int attr;
			u8 value;
		} params[] = {
			{DCB_TC_ATTR_PARAM_PGID, pgid},
			{DCB_TC_ATTR_PARAM_UP_MAPPING, up_map},
			{DCB_TC_ATTR_PARAM_STRICT_PRIO, prio},
			{DCB_TC_ATTR_PARAM_BW_PCT, bw_pct},
		};
		for (const auto &p : params) {
			if (!all_params && !param_tb[p.attr])
				continue;
			if (nla_put_u8(skb, p.attr, p.value)) {
				nla_nest_cancel(skb, pg_nest);
				return -EMSGSIZE;
			}
		}
		nla_nest_end(skb, param_nest);
	}
	const bool all_bw = pg_tb[DCB_PG_ATTR_BW_ID_ALL] != nullptr;
	for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
		if (!all_bw && !pg_tb[i])
			continue;
		u8 bw = DCB_ATTR_VALUE_UNDEFINED;
		(receive ? ops->getpgbwgcfgrx : ops->getpgbwgcfgtx)(netdev, i - DCB_PG_ATTR_BW_ID_0, &bw);
		if (nla_put_u8(skb, i, bw)) {
			nla_nest_cancel(skb, pg_nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, pg_nest);
	return 0;
}

int dcbnl_pgtx_getcfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	return __dcbnl_pg_getcfg(netdev, tb, skb, false);
}

int dcbnl_pgrx_getcfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	return __dcbnl_pg_getcfg(netdev, tb, skb, true);
}

// ---- Per-item settings --------------------------------------------------------

int dcbnl_setpfccfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_PFC_CFG])
		return -EINVAL;
	if (!netdev->dcbnl_ops->setpfccfg)
		return -EOPNOTSUPP;
	struct nlattr *data[DCB_PFC_UP_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(data, DCB_PFC_UP_ATTR_MAX, tb[DCB_ATTR_PFC_CFG], dcbnl_pfc_up_nest.p))
		return ret;
	for (int i = DCB_PFC_UP_ATTR_0; i <= DCB_PFC_UP_ATTR_7; i++)
		if (data[i])
			netdev->dcbnl_ops->setpfccfg(netdev, i - DCB_PFC_UP_ATTR_0, nla_get_u8(data[i]));
	return nla_put_u8(skb, DCB_ATTR_PFC_CFG, 0);
}

int dcbnl_setnumtcs(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_NUMTCS])
		return -EINVAL;
	if (!netdev->dcbnl_ops->setnumtcs)
		return -EOPNOTSUPP;
	struct nlattr *data[DCB_NUMTCS_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(data, DCB_NUMTCS_ATTR_MAX, tb[DCB_ATTR_NUMTCS], dcbnl_numtcs_nest.p))
		return ret;
	u8 failed = 0;
	for (int i = DCB_NUMTCS_ATTR_PG; i <= DCB_NUMTCS_ATTR_PFC; i++) {
		if (!data[i])
			continue;
		if (netdev->dcbnl_ops->setnumtcs(netdev, i, nla_get_u8(data[i]))) {
			failed = 1;
			break;
		}
	}
	return nla_put_u8(skb, DCB_ATTR_NUMTCS, failed);
}

int dcbnl_setfeatcfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!netdev->dcbnl_ops->setfeatcfg)
		return -ENOTSUPP;
	if (!tb[DCB_ATTR_FEATCFG])
		return -EINVAL;
	struct nlattr *data[DCB_FEATCFG_ATTR_MAX + 1];
	int ret = nla_parse_nested(data, DCB_FEATCFG_ATTR_MAX, tb[DCB_ATTR_FEATCFG], dcbnl_featcfg_nest.p);
	for (int i = DCB_FEATCFG_ATTR_PG; i <= DCB_FEATCFG_ATTR_APP && !ret; i++)
		if (data[i])
			ret = netdev->dcbnl_ops->setfeatcfg(netdev, i, nla_get_u8(data[i]));
	return nla_put_u8(skb, DCB_ATTR_FEATCFG, static_cast<u8>(ret));
}

int dcbnl_bcn_setcfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_BCN])
		return -EINVAL;
	const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
	if (!ops->setbcncfg || !ops->setbcnrp)
		return -EOPNOTSUPP;
	struct nlattr *data[DCB_BCN_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(data, DCB_BCN_ATTR_MAX, tb[DCB_ATTR_BCN], dcbnl_bcn_nest.p))
		return ret;
	for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7; i++)
		if (data[i])
			ops->setbcnrp(netdev, i - DCB_BCN_ATTR_RP_0, nla_get_u8(data[i]));
	for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI; i++)
		if (data[i])
			ops->setbcncfg(netdev, i, nla_get_u32(data[i]));
	return nla_put_u8(skb, DCB_ATTR_BCN, 0);
}

int __dcbnl_pg_setcfg(struct net_device *netdev, Attrs tb, struct sk_buff *skb, bool receive)
{
	if (!tb[DCB_ATTR_PG_CFG])
		return -EINVAL;
	const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
	if (!ops->setpgtccfgtx || !ops->setpgtccfgrx || !ops->setpgbwgcfgtx || !ops->setpgbwgcfgrx)
		return -EOPNOTSUPP;
	struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
	if (const int ret = nla_parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest.p))
		return ret;
	for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
		if (!pg_tb[i])
			continue;
		struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];
		if (const int ret = nla_parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, pg_tb[i], dcbnl_tc_param_nest.p))
			return ret;
		auto value = [&](int attr) {
			return param_tb[attr] ? nla_get_u8(param_tb[attr]) : DCB_ATTR_VALUE_UNDEFINED;
		};
		(receive ? ops->setpgtccfgrx : ops->setpgtccfgtx)(
			netdev, i - DCB_PG_ATTR_TC_0, value(DCB_TC_ATTR_PARAM_STRICT_PRIO),
			value(DCB_TC_ATTR_PARAM_PGID), value(DCB_TC_ATTR_PARAM_BW_PCT),
			value(DCB_TC_ATTR_PARAM_UP_MAPPING));
	}
	for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++)
		if (pg_tb[i])
			(receive ? ops->setpgbwgcfgrx : ops->setpgbwgcfgtx)(netdev, i - DCB_PG_ATTR_BW_ID_0,
									   nla_get_u8(pg_tb[i]));
	return nla_put_u8(skb, DCB_ATTR_PG_CFG, 0);
}

int dcbnl_pgtx_setcfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	return __dcbnl_pg_setcfg(netdev, tb, skb, false);
}

int dcbnl_pgrx_setcfg(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	return __dcbnl_pg_setcfg(netdev, tb, skb, true);
}

// ---- Application entries, CEE style ---------------------------------------------

int parse_cee_app(Attrs tb, struct nlattr **app_tb, bool need_priority)
{
	if (!tb[DCB_ATTR_APP])
		return -EINVAL;
	if (const int ret = nla_parse_nested(app_tb, DCB_APP_ATTR_MAX, tb[DCB_ATTR_APP], dcbnl_app_nest))
		return ret;
	if (!app_tb[DCB_APP_ATTR_IDTYPE] || !app_tb[DCB_APP_ATTR_ID] || (need_priority && !app_tb[DCB_APP_ATTR_PRIORITY]))
		return -EINVAL;
	if (nla_get_u8(app_tb[DCB_APP_ATTR_IDTYPE]) > 1) // ethertype or port number
		return -EINVAL;
	return 0;
}

int dcbnl_getapp(struct net_device *netdev, struct nlmsghdr *, u32, Attrs tb, struct sk_buff *skb)
{
	struct nlattr *app_tb[DCB_APP_ATTR_MAX + 1];
	if (const int ret = parse_cee_app(tb, app_tb, false))
		return ret;
	const u8 idtype = nla_get_u8(app_tb[DCB_APP_ATTR_IDTYPE]);
	const u16 id = nla_get_u16(app_tb[DCB_APP_ATTR_ID]);
	u8 up;
	if (netdev->dcbnl_ops->getapp) {
		up = static_cast<u8>(netdev->dcbnl_ops->getapp(netdev, idtype, id));
	} else {
		struct dcb_app app = {idtype, 0, id};
		up = dcb_getapp(netdev, &app);
	}
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_APP);
	if (!nest)
		return -EMSGSIZE;
	if (nla_put_u8(skb, DCB_APP_ATTR_IDTYPE, idtype) || nla_put_u16(skb, DCB_APP_ATTR_ID, id) ||
	    nla_put_u8(skb, DCB_APP_ATTR_PRIORITY, up)) {
		nla_nest_cancel(skb, nest);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, nest);
	return 0;
}

int dcbnl_setapp(struct net_device *netdev, struct nlmsghdr *, u32 seq, Attrs tb, struct sk_buff *skb)
{
	struct nlattr *app_tb[DCB_APP_ATTR_MAX + 1];
	if (const int ret = parse_cee_app(tb, app_tb, true))
		return ret;
	const u8 idtype = nla_get_u8(app_tb[DCB_APP_ATTR_IDTYPE]);
	const u16 id = nla_get_u16(app_tb[DCB_APP_ATTR_ID]);
	const u8 up = nla_get_u8(app_tb[DCB_APP_ATTR_PRIORITY]);
	int err;
	if (netdev->dcbnl_ops->setapp) {
		err = netdev->dcbnl_ops->setapp(netdev, idtype, id, up);
	} else {
		struct dcb_app app = {idtype, up, id};
		err = dcb_setapp(netdev, &app);
	}
	const int ret = nla_put_u8(skb, DCB_ATTR_APP, static_cast<u8>(err));
	dcbnl_cee_notify(netdev, RTM_SETDCB, DCB_CMD_SAPP, seq, 0);
	return ret;
}

// ---- IEEE commands ----------------------------------------------------------------

// Each 4-byte application entry of an IEEE table; shorter ones are skipped.
template <typename Fn> int for_each_ieee_app(struct nlattr *table, Fn fn)
{
	struct nlattr *attr;
	int rem;
	nla_for_each_nested(attr, table, rem) {
		if (nla_type(attr) != DCB_ATTR_IEEE_APP || !at_least(attr, sizeof(struct dcb_app)))
			continue;
		struct dcb_app app;
		memcpy(&app, nla_data(attr), sizeof(app));
		if (const int err = fn(&app))
			return err;
	}
	return 0;
}

int parse_ieee(struct net_device *netdev, Attrs tb, struct nlattr **ieee)
{
	if (!netdev->dcbnl_ops)
		return -EOPNOTSUPP;
	if (!tb[DCB_ATTR_IEEE])
		return -EINVAL;
	return nla_parse_nested(ieee, DCB_ATTR_IEEE_MAX, tb[DCB_ATTR_IEEE], dcbnl_ieee_policy);
}

int dcbnl_ieee_set(struct net_device *netdev, struct nlmsghdr *, u32 seq, Attrs tb, struct sk_buff *skb)
{
	struct nlattr *ieee[DCB_ATTR_IEEE_MAX + 1];
	if (const int ret = parse_ieee(netdev, tb, ieee))
		return ret;
	const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
	int err = 0;
	if (ieee[DCB_ATTR_IEEE_ETS] && ops->ieee_setets) {
		struct ieee_ets ets;
		memcpy(&ets, nla_data(ieee[DCB_ATTR_IEEE_ETS]), sizeof(ets));
		err = ops->ieee_setets(netdev, &ets);
	}
	if (!err && ieee[DCB_ATTR_IEEE_MAXRATE] && ops->ieee_setmaxrate) {
		struct ieee_maxrate maxrate;
		memcpy(&maxrate, nla_data(ieee[DCB_ATTR_IEEE_MAXRATE]), sizeof(maxrate));
		err = ops->ieee_setmaxrate(netdev, &maxrate);
	}
	if (!err && ieee[DCB_ATTR_IEEE_PFC] && ops->ieee_setpfc) {
		struct ieee_pfc pfc;
		memcpy(&pfc, nla_data(ieee[DCB_ATTR_IEEE_PFC]), sizeof(pfc));
		err = ops->ieee_setpfc(netdev, &pfc);
	}
	if (!err && ieee[DCB_ATTR_IEEE_APP_TABLE])
		err = for_each_ieee_app(ieee[DCB_ATTR_IEEE_APP_TABLE], [&](struct dcb_app *app) {
			return ops->ieee_setapp ? ops->ieee_setapp(netdev, app) : dcb_ieee_setapp(netdev, app);
		});
	const int ret = nla_put_u8(skb, DCB_ATTR_IEEE, static_cast<u8>(err));
	dcbnl_ieee_notify(netdev, RTM_SETDCB, DCB_CMD_IEEE_SET, seq, 0);
	return ret;
}

int dcbnl_ieee_del(struct net_device *netdev, struct nlmsghdr *, u32 seq, Attrs tb, struct sk_buff *skb)
{
	struct nlattr *ieee[DCB_ATTR_IEEE_MAX + 1];
	if (const int ret = parse_ieee(netdev, tb, ieee))
		return ret;
	const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
	int err = 0;
	if (ieee[DCB_ATTR_IEEE_APP_TABLE])
		err = for_each_ieee_app(ieee[DCB_ATTR_IEEE_APP_TABLE], [&](struct dcb_app *app) {
			return ops->ieee_delapp ? ops->ieee_delapp(netdev, app) : dcb_ieee_delapp(netdev, app);
		});
	const int ret = nla_put_u8(skb, DCB_ATTR_IEEE, static_cast<u8>(err));
	dcbnl_ieee_notify(netdev, RTM_SETDCB, DCB_CMD_IEEE_DEL, seq, 0);
	return ret;
}

// The peer's application table, nested under `app_nested_type` with
// entries of `app_entry_type`; nothing is added when the driver cannot say.
int dcbnl_build_peer_app(struct net_device *netdev, struct sk_buff *skb, int app_nested_type, int app_info_type,
			 int app_entry_type)
{
	const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
	// Zeroed: a driver that leaves it unfilled must not send stack bytes.
	struct dcb_peer_app_info info = {};
	u16 app_count = 0;
	if (ops->peer_getappinfo(netdev, &info, &app_count))
		return 0;
	struct dcb_app *table = nullptr;
	if (app_count) {
		table = static_cast<struct dcb_app *>(kcalloc(app_count, sizeof(struct dcb_app), GFP_KERNEL));
		if (!table)
			return -ENOMEM;
		if (ops->peer_getapptable(netdev, table)) {
			kfree(table);
			return 0;
		}
	}
	int err = -EMSGSIZE;
	struct nlattr *app = nla_nest_start(skb, app_nested_type);
	if (app && !(app_info_type && nla_put(skb, app_info_type, sizeof(info), &info))) {
		err = 0;
		for (u16 i = 0; i < app_count && !err; i++)
			if (nla_put(skb, app_entry_type, sizeof(struct dcb_app), &table[i]))
				err = -EMSGSIZE;
		if (!err)
			nla_nest_end(skb, app);
	}
	if (err && app)
		nla_nest_cancel(skb, app);
	kfree(table);
	return err;
}

// This device's entries of the application table, as `put` writes them;
// reads the exchange mode under the same lock. 0 or -EMSGSIZE.
template <typename Put> int fill_app_table(struct net_device *netdev, int *dcbx, Put put)
{
	SpinLockIrqSaveGuard guard(dcb_lock);
	struct dcb_app_type *itr;
	list_for_each_entry(itr, &dcb_app_list, list) {
		if (itr->ifindex == netdev->ifindex && put(&itr->app))
			return -EMSGSIZE;
	}
	if (netdev->dcbnl_ops->getdcbx)
		*dcbx = netdev->dcbnl_ops->getdcbx(netdev);
	return 0;
}

int dcbnl_ieee_fill(struct sk_buff *skb, struct net_device *netdev)
{
	const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
	if (nla_put_string(skb, DCB_ATTR_IFNAME, netdev->name))
		return -EMSGSIZE;
	struct nlattr *ieee = nla_nest_start(skb, DCB_ATTR_IEEE);
	if (!ieee)
		return -EMSGSIZE;
	if (ops->ieee_getets) {
		struct ieee_ets ets = {};
		if (!ops->ieee_getets(netdev, &ets) && nla_put(skb, DCB_ATTR_IEEE_ETS, sizeof(ets), &ets))
			return -EMSGSIZE;
	}
	if (ops->ieee_getmaxrate) {
		struct ieee_maxrate maxrate = {};
		if (!ops->ieee_getmaxrate(netdev, &maxrate) &&
		    nla_put(skb, DCB_ATTR_IEEE_MAXRATE, sizeof(maxrate), &maxrate))
			return -EMSGSIZE;
	}
	if (ops->ieee_getpfc) {
		struct ieee_pfc pfc = {};
		if (!ops->ieee_getpfc(netdev, &pfc) && nla_put(skb, DCB_ATTR_IEEE_PFC, sizeof(pfc), &pfc))
			return -EMSGSIZE;
	}
	struct nlattr *app = nla_nest_start(skb, DCB_ATTR_IEEE_APP_TABLE);
	if (!app)
		return -EMSGSIZE;
	int dcbx = -1;
	if (fill_app_table(netdev, &dcbx, [&](const struct dcb_app *a) {
		    return nla_put(skb, DCB_ATTR_IEEE_APP, sizeof(*a), a) != 0;
	    }))
		return -EMSGSIZE;
	nla_nest_end(skb, app);
	if (ops->ieee_peer_getets) {
		struct ieee_ets ets = {};
		if (!ops->ieee_peer_getets(netdev, &ets) && nla_put(skb, DCB_ATTR_IEEE_PEER_ETS, sizeof(ets), &ets))
			return -EMSGSIZE;
	}
	if (ops->ieee_peer_getpfc) {
		struct ieee_pfc pfc = {};
		if (!ops->ieee_peer_getpfc(netdev, &pfc) && nla_put(skb, DCB_ATTR_IEEE_PEER_PFC, sizeof(pfc), &pfc))
			return -EMSGSIZE;
	}
	if (ops->peer_getappinfo && ops->peer_getapptable) {
		if (const int err = dcbnl_build_peer_app(netdev, skb, DCB_ATTR_IEEE_PEER_APP, DCB_ATTR_IEEE_APP_UNSPEC,
							 DCB_ATTR_IEEE_APP))
			return err;
	}
	nla_nest_end(skb, ieee);
	if (dcbx >= 0 && nla_put_u8(skb, DCB_ATTR_DCBX, static_cast<u8>(dcbx)))
		return -EMSGSIZE;
	return 0;
}

int dcbnl_cee_pg_fill(struct sk_buff *skb, struct net_device *dev, bool receive)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct nlattr *pg = nla_nest_start(skb, receive ? DCB_ATTR_CEE_RX_PG : DCB_ATTR_CEE_TX_PG);
	if (!pg)
		return -EMSGSIZE;
	for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
		struct nlattr *tc = nla_nest_start(skb, i);
		if (!tc)
			return -EMSGSIZE;
		u8 prio = DCB_ATTR_VALUE_UNDEFINED, pgid = DCB_ATTR_VALUE_UNDEFINED;
		u8 bw = DCB_ATTR_VALUE_UNDEFINED, up = DCB_ATTR_VALUE_UNDEFINED;
		(receive ? ops->getpgtccfgrx : ops->getpgtccfgtx)(dev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &bw, &up);
		if (nla_put_u8(skb, DCB_TC_ATTR_PARAM_PGID, pgid) || nla_put_u8(skb, DCB_TC_ATTR_PARAM_UP_MAPPING, up) ||
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_STRICT_PRIO, prio) || nla_put_u8(skb, DCB_TC_ATTR_PARAM_BW_PCT, bw))
			return -EMSGSIZE;
		nla_nest_end(skb, tc);
	}
	for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
		u8 bw = DCB_ATTR_VALUE_UNDEFINED;
		(receive ? ops->getpgbwgcfgrx : ops->getpgbwgcfgtx)(dev, i - DCB_PG_ATTR_BW_ID_0, &bw);
		if (nla_put_u8(skb, i, bw))
			return -EMSGSIZE;
	}
	nla_nest_end(skb, pg);
	return 0;
}

int dcbnl_cee_fill(struct sk_buff *skb, struct net_device *netdev)
{
	const struct dcbnl_rtnl_ops *ops = netdev->dcbnl_ops;
	if (nla_put_string(skb, DCB_ATTR_IFNAME, netdev->name))
		return -EMSGSIZE;
	struct nlattr *cee = nla_nest_start(skb, DCB_ATTR_CEE);
	if (!cee)
		return -EMSGSIZE;
	if (ops->getpgtccfgtx && ops->getpgbwgcfgtx && dcbnl_cee_pg_fill(skb, netdev, false))
		return -EMSGSIZE;
	if (ops->getpgtccfgrx && ops->getpgbwgcfgrx && dcbnl_cee_pg_fill(skb, netdev, true))
		return -EMSGSIZE;
	if (ops->getpfccfg) {
		struct nlattr *pfc = nla_nest_start(skb, DCB_ATTR_CEE_PFC);
		if (!pfc)
			return -EMSGSIZE;
		for (int i = DCB_PFC_UP_ATTR_0; i <= DCB_PFC_UP_ATTR_7; i++) {
			u8 value = 0;
			ops->getpfccfg(netdev, i - DCB_PFC_UP_ATTR_0, &value);
			if (nla_put_u8(skb, i, value))
				return -EMSGSIZE;
		}
		nla_nest_end(skb, pfc);
	}
	struct nlattr *app_table = nla_nest_start(skb, DCB_ATTR_CEE_APP_TABLE);
	if (!app_table)
		return -EMSGSIZE;
	int dcbx = -1;
	if (fill_app_table(netdev, &dcbx, [&](const struct dcb_app *a) {
		    struct nlattr *app = nla_nest_start(skb, DCB_ATTR_APP);
		    if (!app || nla_put_u8(skb, DCB_APP_ATTR_IDTYPE, a->selector) ||
			nla_put_u16(skb, DCB_APP_ATTR_ID, a->protocol) ||
			nla_put_u8(skb, DCB_APP_ATTR_PRIORITY, a->priority))
			    return true;
		    nla_nest_end(skb, app);
		    return false;
	    }))
		return -EMSGSIZE;
	nla_nest_end(skb, app_table);
	if (ops->getfeatcfg) {
		struct nlattr *feat = nla_nest_start(skb, DCB_ATTR_CEE_FEAT);
		if (!feat)
			return -EMSGSIZE;
		for (int i = DCB_FEATCFG_ATTR_PG; i <= DCB_FEATCFG_ATTR_APP; i++) {
			u8 value;
			if (!ops->getfeatcfg(netdev, i, &value) && nla_put_u8(skb, i, value))
				return -EMSGSIZE;
		}
		nla_nest_end(skb, feat);
	}
	if (ops->cee_peer_getpg) {
		struct cee_pg pg = {};
		if (!ops->cee_peer_getpg(netdev, &pg) && nla_put(skb, DCB_ATTR_CEE_PEER_PG, sizeof(pg), &pg))
			return -EMSGSIZE;
	}
	if (ops->cee_peer_getpfc) {
		struct cee_pfc pfc = {};
		if (!ops->cee_peer_getpfc(netdev, &pfc) && nla_put(skb, DCB_ATTR_CEE_PEER_PFC, sizeof(pfc), &pfc))
			return -EMSGSIZE;
	}
	if (ops->peer_getappinfo && ops->peer_getapptable) {
		if (const int err = dcbnl_build_peer_app(netdev, skb, DCB_ATTR_CEE_PEER_APP_TABLE,
							 DCB_ATTR_CEE_PEER_APP_INFO, DCB_ATTR_CEE_PEER_APP))
			return err;
	}
	nla_nest_end(skb, cee);
	if (dcbx >= 0 && nla_put_u8(skb, DCB_ATTR_DCBX, static_cast<u8>(dcbx)))
		return -EMSGSIZE;
	return 0;
}

int dcbnl_ieee_get(struct net_device *netdev, struct nlmsghdr *, u32, Attrs, struct sk_buff *skb)
{
	if (!netdev->dcbnl_ops)
		return -EOPNOTSUPP;
	return dcbnl_ieee_fill(skb, netdev);
}

int dcbnl_cee_get(struct net_device *netdev, struct nlmsghdr *, u32, Attrs, struct sk_buff *skb)
{
	if (!netdev->dcbnl_ops)
		return -EOPNOTSUPP;
	return dcbnl_cee_fill(skb, netdev);
}

int dcbnl_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid, int dcbx_ver)
{
	if (!dev->dcbnl_ops)
		return -EOPNOTSUPP;
	struct net *net = dev_net(dev);
	struct nlmsghdr *nlh;
	struct sk_buff *skb = dcbnl_newmsg(event, static_cast<u8>(cmd), portid, seq, 0, &nlh);
	if (!skb)
		return -ENOBUFS;
	const int err = dcbx_ver == DCB_CAP_DCBX_VER_IEEE ? dcbnl_ieee_fill(skb, dev) : dcbnl_cee_fill(skb, dev);
	if (err < 0) {
		nlmsg_free(skb);
		rtnl_set_sk_err(net, RTNLGRP_DCB, err);
	} else {
		nlmsg_end(skb, nlh);
		rtnl_notify(skb, net, 0, RTNLGRP_DCB, nullptr, GFP_KERNEL);
	}
	return err;
}

// ---- Dispatch ----------------------------------------------------------------------

using dcb_handler = int (*)(struct net_device *, struct nlmsghdr *, u32, Attrs, struct sk_buff *);

struct reply_func {
	int type;
	dcb_handler cb;
};

constexpr reply_func reply_funcs[DCB_CMD_MAX + 1] = {
	{0, nullptr},
	{RTM_GETDCB, dcbnl_getstate},
	{RTM_SETDCB, dcbnl_setstate},
	{RTM_GETDCB, dcbnl_pgtx_getcfg},
	{RTM_SETDCB, dcbnl_pgtx_setcfg},
	{RTM_GETDCB, dcbnl_pgrx_getcfg},
	{RTM_SETDCB, dcbnl_pgrx_setcfg},
	{RTM_GETDCB, dcbnl_getpfccfg},
	{RTM_SETDCB, dcbnl_setpfccfg},
	{RTM_SETDCB, dcbnl_setall},
	{RTM_GETDCB, dcbnl_getperm_hwaddr},
	{RTM_GETDCB, dcbnl_getcap},
	{RTM_GETDCB, dcbnl_getnumtcs},
	{RTM_SETDCB, dcbnl_setnumtcs},
	{RTM_GETDCB, dcbnl_getpfcstate},
	{RTM_SETDCB, dcbnl_setpfcstate},
	{RTM_GETDCB, dcbnl_bcn_getcfg},
	{RTM_SETDCB, dcbnl_bcn_setcfg},
	{RTM_GETDCB, dcbnl_getapp},
	{RTM_SETDCB, dcbnl_setapp},
	{RTM_SETDCB, dcbnl_ieee_set},
	{RTM_GETDCB, dcbnl_ieee_get},
	{RTM_GETDCB, dcbnl_getdcbx},
	{RTM_SETDCB, dcbnl_setdcbx},
	{RTM_GETDCB, dcbnl_getfeatcfg},
	{RTM_SETDCB, dcbnl_setfeatcfg},
	{RTM_GETDCB, dcbnl_cee_get},
	{RTM_SETDCB, dcbnl_ieee_del},
};

int dcb_doit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	if (nlh->nlmsg_type == RTM_SETDCB && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlh->nlmsg_len < static_cast<u32>(dcb_msg_len))
		return -EINVAL;
	struct nlattr *tb[DCB_ATTR_MAX + 1];
	if (const int ret = nlmsg_parse(nlh, sizeof(struct dcbmsg), tb, DCB_ATTR_MAX, dcbnl_rtnl_policy))
		return ret;
	const auto *dcb = static_cast<const struct dcbmsg *>(nlmsg_data(nlh));
	if (dcb->cmd > DCB_CMD_MAX)
		return -EINVAL;
	const reply_func &fn = reply_funcs[dcb->cmd];
	if (!fn.cb)
		return -EOPNOTSUPP;
	// The command, not the message type, decides what is done: a set
	// command sent in a get message needs the capability all the same.
	if (fn.type == RTM_SETDCB && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (!tb[DCB_ATTR_IFNAME])
		return -EINVAL;
	struct net_device *netdev = __dev_get_by_name(net, static_cast<const char *>(nla_data(tb[DCB_ATTR_IFNAME])));
	if (!netdev)
		return -ENODEV;
	if (!netdev->dcbnl_ops)
		return -EOPNOTSUPP;
	const u32 portid = NETLINK_CB(skb).portid;
	struct nlmsghdr *reply_nlh;
	struct sk_buff *reply_skb =
		dcbnl_newmsg(fn.type, dcb->cmd, portid, nlh->nlmsg_seq, nlh->nlmsg_flags, &reply_nlh);
	if (!reply_skb)
		return -ENOBUFS;
	const int ret = fn.cb(netdev, nlh, nlh->nlmsg_seq, tb, reply_skb);
	if (ret < 0) {
		nlmsg_free(reply_skb);
		return ret;
	}
	nlmsg_end(reply_skb, reply_nlh);
	return rtnl_unicast(reply_skb, net, portid);
}

// Looks an entry up: selector, protocol and device, and the priority when
// one is asked for. Under dcb_lock.
struct dcb_app_type *dcb_app_lookup_locked(const struct dcb_app *app, int ifindex, u8 prio)
{
	struct dcb_app_type *itr;
	list_for_each_entry(itr, &dcb_app_list, list) {
		if (itr->app.selector == app->selector && itr->app.protocol == app->protocol &&
		    itr->ifindex == ifindex && (!prio || itr->app.priority == prio))
			return itr;
	}
	return nullptr;
}

int dcb_app_add_locked(const struct dcb_app *app, int ifindex)
{
	auto *entry = static_cast<struct dcb_app_type *>(kmalloc(sizeof(struct dcb_app_type), GFP_ATOMIC));
	if (!entry)
		return -ENOMEM;
	entry->app = *app;
	entry->ifindex = ifindex;
	entry->dcbx = 0;
	list_add(&entry->list, &dcb_app_list);
	return 0;
}

struct dcb_app_type app_event(struct net_device *dev, const struct dcb_app *app)
{
	struct dcb_app_type event = {};
	event.ifindex = dev->ifindex;
	event.app = *app;
	if (dev->dcbnl_ops && dev->dcbnl_ops->getdcbx)
		event.dcbx = dev->dcbnl_ops->getdcbx(dev);
	return event;
}

int __init dcbnl_init()
{
	rtnl_register(0, RTM_GETDCB, dcb_doit, nullptr, nullptr);
	rtnl_register(0, RTM_SETDCB, dcb_doit, nullptr, nullptr);
	return 0;
}
device_initcall(dcbnl_init);

} // namespace

extern "C" {

int dcbnl_ieee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
	return dcbnl_notify(dev, event, cmd, seq, portid, DCB_CAP_DCBX_VER_IEEE);
}
EXPORT_SYMBOL(dcbnl_ieee_notify);

int dcbnl_cee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
	return dcbnl_notify(dev, event, cmd, seq, portid, DCB_CAP_DCBX_VER_CEE);
}
EXPORT_SYMBOL(dcbnl_cee_notify);

u8 dcb_getapp(struct net_device *dev, struct dcb_app *app)
{
	SpinLockIrqSaveGuard guard(dcb_lock);
	const struct dcb_app_type *itr = dcb_app_lookup_locked(app, dev->ifindex, 0);
	return itr ? itr->app.priority : 0;
}
EXPORT_SYMBOL(dcb_getapp);

int dcb_setapp(struct net_device *dev, struct dcb_app *new_app)
{
	struct dcb_app_type event = app_event(dev, new_app);
	{
		SpinLockIrqSaveGuard guard(dcb_lock);
		if (struct dcb_app_type *itr = dcb_app_lookup_locked(new_app, dev->ifindex, 0)) {
			if (new_app->priority) {
				itr->app.priority = new_app->priority;
			} else {
				list_del(&itr->list);
				kfree(itr);
			}
		} else if (new_app->priority) {
			if (const int err = dcb_app_add_locked(new_app, dev->ifindex))
				return err;
		}
	}
	call_dcbevent_notifiers(DCB_APP_EVENT, &event);
	return 0;
}
EXPORT_SYMBOL(dcb_setapp);

u8 dcb_ieee_getapp_mask(struct net_device *dev, struct dcb_app *app)
{
	SpinLockIrqSaveGuard guard(dcb_lock);
	const struct dcb_app_type *itr = dcb_app_lookup_locked(app, dev->ifindex, 0);
	// Priorities come from user space unchecked; one past the eight bits
	// of the mask has no bit (and must not be shifted by).
	if (!itr || itr->app.priority >= 8)
		return 0;
	return static_cast<u8>(1u << itr->app.priority);
}
EXPORT_SYMBOL(dcb_ieee_getapp_mask);

int dcb_ieee_setapp(struct net_device *dev, struct dcb_app *new_app)
{
	struct dcb_app_type event = app_event(dev, new_app);
	{
		SpinLockIrqSaveGuard guard(dcb_lock);
		if (dcb_app_lookup_locked(new_app, dev->ifindex, new_app->priority))
			return -EEXIST;
		if (const int err = dcb_app_add_locked(new_app, dev->ifindex))
			return err;
	}
	call_dcbevent_notifiers(DCB_APP_EVENT, &event);
	return 0;
}
EXPORT_SYMBOL(dcb_ieee_setapp);

int dcb_ieee_delapp(struct net_device *dev, struct dcb_app *del)
{
	struct dcb_app_type event = app_event(dev, del);
	{
		SpinLockIrqSaveGuard guard(dcb_lock);
		struct dcb_app_type *itr = dcb_app_lookup_locked(del, dev->ifindex, del->priority);
		if (!itr)
			return -ENOENT;
		list_del(&itr->list);
		kfree(itr);
	}
	call_dcbevent_notifiers(DCB_APP_EVENT, &event);
	return 0;
}
EXPORT_SYMBOL(dcb_ieee_delapp);

} // extern "C"
