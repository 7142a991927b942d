// The netlink permission a message asks for: per socket class, a table of
// message types and the permission each needs, searched in order. Classes
// without a table carry no user messages that SEVarno checks.
#pragma once

#include <uapi/varno/audit.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/sock_diag.h>
#include <uapi/varno/xfrm.h>
#include <varno/errno.h>
#include <varno/types.h>

#include "include/classmap.h"

namespace nlmsgtab_rules {

// One row of a table: a message type and the permission it needs.
struct nlmsg_perm {
	u16 nlmsg_type;
	u32 perm;
};

// The netlink permissions have the same bits in every class that has them.
inline constexpr u32 NLMSG_READ = NETLINK_ROUTE_SOCKET__NLMSG_READ;
inline constexpr u32 NLMSG_WRITE = NETLINK_ROUTE_SOCKET__NLMSG_WRITE;
static_assert(NETLINK_TCPDIAG_SOCKET__NLMSG_READ == NLMSG_READ && NETLINK_XFRM_SOCKET__NLMSG_READ == NLMSG_READ &&
	      NETLINK_AUDIT_SOCKET__NLMSG_READ == NLMSG_READ);
static_assert(NETLINK_TCPDIAG_SOCKET__NLMSG_WRITE == NLMSG_WRITE &&
	      NETLINK_XFRM_SOCKET__NLMSG_WRITE == NLMSG_WRITE && NETLINK_AUDIT_SOCKET__NLMSG_WRITE == NLMSG_WRITE);
static_assert(NLMSG_READ == 0x400000 && NLMSG_WRITE == 0x800000);
static_assert(NETLINK_AUDIT_SOCKET__NLMSG_RELAY == 0x1000000 && NETLINK_AUDIT_SOCKET__NLMSG_READPRIV == 0x2000000 &&
	      NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT == 0x4000000);

inline constexpr nlmsg_perm nlmsg_route_perms[] = {
	{RTM_NEWLINK, NLMSG_WRITE},	 {RTM_DELLINK, NLMSG_WRITE},	  {RTM_GETLINK, NLMSG_READ},
	{RTM_SETLINK, NLMSG_WRITE},	 {RTM_NEWADDR, NLMSG_WRITE},	  {RTM_DELADDR, NLMSG_WRITE},
	{RTM_GETADDR, NLMSG_READ},	 {RTM_NEWROUTE, NLMSG_WRITE},	  {RTM_DELROUTE, NLMSG_WRITE},
	{RTM_GETROUTE, NLMSG_READ},	 {RTM_NEWNEIGH, NLMSG_WRITE},	  {RTM_DELNEIGH, NLMSG_WRITE},
	{RTM_GETNEIGH, NLMSG_READ},	 {RTM_NEWRULE, NLMSG_WRITE},	  {RTM_DELRULE, NLMSG_WRITE},
	{RTM_GETRULE, NLMSG_READ},	 {RTM_NEWQDISC, NLMSG_WRITE},	  {RTM_DELQDISC, NLMSG_WRITE},
	{RTM_GETQDISC, NLMSG_READ},	 {RTM_NEWTCLASS, NLMSG_WRITE},	  {RTM_DELTCLASS, NLMSG_WRITE},
	{RTM_GETTCLASS, NLMSG_READ},	 {RTM_NEWTFILTER, NLMSG_WRITE},	  {RTM_DELTFILTER, NLMSG_WRITE},
	{RTM_GETTFILTER, NLMSG_READ},	 {RTM_NEWACTION, NLMSG_WRITE},	  {RTM_DELACTION, NLMSG_WRITE},
	{RTM_GETACTION, NLMSG_READ},	 {RTM_NEWPREFIX, NLMSG_WRITE},	  {RTM_GETMULTICAST, NLMSG_READ},
	{RTM_GETANYCAST, NLMSG_READ},	 {RTM_GETNEIGHTBL, NLMSG_READ},	  {RTM_SETNEIGHTBL, NLMSG_WRITE},
	{RTM_NEWADDRLABEL, NLMSG_WRITE}, {RTM_DELADDRLABEL, NLMSG_WRITE}, {RTM_GETADDRLABEL, NLMSG_READ},
	{RTM_GETDCB, NLMSG_READ},	 {RTM_SETDCB, NLMSG_WRITE},	  {RTM_NEWNETCONF, NLMSG_WRITE},
	{RTM_GETNETCONF, NLMSG_READ},	 {RTM_NEWMDB, NLMSG_WRITE},	  {RTM_DELMDB, NLMSG_WRITE},
	{RTM_GETMDB, NLMSG_READ},
};
static_assert(sizeof(nlmsg_route_perms) / sizeof(nlmsg_route_perms[0]) == 43);

// The two older INET dump requests of the socket-diagnostics protocol.
inline constexpr u16 TCPDIAG_GETSOCK = 18, DCCPDIAG_GETSOCK = 19;

inline constexpr nlmsg_perm nlmsg_tcpdiag_perms[] = {
	{TCPDIAG_GETSOCK, NLMSG_READ},
	{DCCPDIAG_GETSOCK, NLMSG_READ},
	{SOCK_DIAG_BY_FAMILY, NLMSG_READ},
};

inline constexpr nlmsg_perm nlmsg_xfrm_perms[] = {
	{XFRM_MSG_NEWSA, NLMSG_WRITE},
	{XFRM_MSG_DELSA, NLMSG_WRITE},
	{XFRM_MSG_GETSA, NLMSG_READ},
	{XFRM_MSG_NEWPOLICY, NLMSG_WRITE},
	{XFRM_MSG_DELPOLICY, NLMSG_WRITE},
	{XFRM_MSG_GETPOLICY, NLMSG_READ},
	// Every request from the SPI allocation to the replay event changes state.
	{XFRM_MSG_ALLOCSPI, NLMSG_WRITE},
	{XFRM_MSG_ALLOCSPI + 1, NLMSG_WRITE},
	{XFRM_MSG_ALLOCSPI + 2, NLMSG_WRITE},
	{XFRM_MSG_ALLOCSPI + 3, NLMSG_WRITE},
	{XFRM_MSG_ALLOCSPI + 4, NLMSG_WRITE},
	{XFRM_MSG_ALLOCSPI + 5, NLMSG_WRITE},
	{XFRM_MSG_ALLOCSPI + 6, NLMSG_WRITE},
	{XFRM_MSG_ALLOCSPI + 7, NLMSG_WRITE},
	{XFRM_MSG_NEWAE, NLMSG_WRITE},
	{XFRM_MSG_GETAE, NLMSG_READ},
};
static_assert(XFRM_MSG_ALLOCSPI + 8 == XFRM_MSG_NEWAE);

inline constexpr nlmsg_perm nlmsg_audit_perms[] = {
	{AUDIT_GET, NLMSG_READ},
	{AUDIT_SET, NLMSG_WRITE},
	{AUDIT_LIST, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV},
	{AUDIT_ADD, NLMSG_WRITE},
	{AUDIT_DEL, NLMSG_WRITE},
	{AUDIT_LIST_RULES, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV},
	{AUDIT_ADD_RULE, NLMSG_WRITE},
	{AUDIT_DEL_RULE, NLMSG_WRITE},
	{AUDIT_USER, NETLINK_AUDIT_SOCKET__NLMSG_RELAY},
	{AUDIT_SIGNAL_INFO, NLMSG_READ},
	{AUDIT_TRIM, NLMSG_WRITE},
	{AUDIT_MAKE_EQUIV, NLMSG_WRITE},
	{AUDIT_TTY_GET, NLMSG_READ},
	{AUDIT_TTY_SET, NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT},
	{AUDIT_GET_FEATURE, NLMSG_READ},
	{AUDIT_SET_FEATURE, NLMSG_WRITE},
};

// The first row of the table for the type: 0 with its permission, or
// -EINVAL when the type is not in it.
template <unsigned long N>
constexpr int table_perm(const nlmsg_perm (&table)[N], u16 nlmsg_type, u32 *perm)
{
	for (const nlmsg_perm &row : table) {
		if (row.nlmsg_type == nlmsg_type) {
			*perm = row.perm;
			return 0;
		}
	}
	return -EINVAL;
}

// User messages to the audit service are relayed to the log, whatever
// their type within the two user ranges.
constexpr bool is_audit_user_message(u16 nlmsg_type)
{
	return (nlmsg_type >= AUDIT_FIRST_USER_MSG && nlmsg_type <= AUDIT_LAST_USER_MSG) ||
	       (nlmsg_type >= AUDIT_FIRST_USER_MSG2 && nlmsg_type <= AUDIT_LAST_USER_MSG2);
}

// The permission a message of the type needs on a socket of the class: 0
// with it, -EINVAL when the class has a table without the type, -ENOENT
// for a class without a table.
constexpr int nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm)
{
	switch (sclass) {
	case SECCLASS_NETLINK_ROUTE_SOCKET:
		return table_perm(nlmsg_route_perms, nlmsg_type, perm);
	case SECCLASS_NETLINK_TCPDIAG_SOCKET:
		return table_perm(nlmsg_tcpdiag_perms, nlmsg_type, perm);
	case SECCLASS_NETLINK_XFRM_SOCKET:
		return table_perm(nlmsg_xfrm_perms, nlmsg_type, perm);
	case SECCLASS_NETLINK_AUDIT_SOCKET:
		if (is_audit_user_message(nlmsg_type)) {
			*perm = NETLINK_AUDIT_SOCKET__NLMSG_RELAY;
			return 0;
		}
		return table_perm(nlmsg_audit_perms, nlmsg_type, perm);
	default:
		return -ENOENT;
	}
}

} // namespace nlmsgtab_rules
