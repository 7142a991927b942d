// SEVarno's socket arithmetic on plain values: the object class a socket's
// family, type and protocol map to, which binds ask for a port label, and
// the class-specific bits of the bind and connect checks.
#pragma once

#include <uapi/varno/ip.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/types.h>

#include "include/classmap.h"

namespace socket_rules {

// The class of a netlink socket by its protocol.
constexpr u16 netlink_family_to_security_class(int protocol)
{
	switch (protocol) {
	case NETLINK_ROUTE:
		return SECCLASS_NETLINK_ROUTE_SOCKET;
	case NETLINK_FIREWALL:
		return SECCLASS_NETLINK_FIREWALL_SOCKET;
	case NETLINK_SOCK_DIAG:
		return SECCLASS_NETLINK_TCPDIAG_SOCKET;
	case NETLINK_NFLOG:
		return SECCLASS_NETLINK_NFLOG_SOCKET;
	case NETLINK_XFRM:
		return SECCLASS_NETLINK_XFRM_SOCKET;
	case NETLINK_SEVARNO:
		return SECCLASS_NETLINK_SEVARNO_SOCKET;
	case NETLINK_AUDIT:
		return SECCLASS_NETLINK_AUDIT_SOCKET;
	case NETLINK_IP6_FW:
		return SECCLASS_NETLINK_IP6FW_SOCKET;
	case NETLINK_DNRTMSG:
		return SECCLASS_NETLINK_DNRT_SOCKET;
	case NETLINK_KOBJECT_UEVENT:
		return SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET;
	default:
		return SECCLASS_NETLINK_SOCKET;
	}
}

constexpr bool is_inet_family(int family) { return family == AF_INET || family == AF_INET6; }

// The class of a socket by family, type and protocol (`type` without the
// creation flags).
constexpr u16 socket_type_to_security_class(int family, int type, int protocol)
{
	switch (family) {
	case AF_UNIX:
		if (type == SOCK_STREAM || type == SOCK_SEQPACKET)
			return SECCLASS_UNIX_STREAM_SOCKET;
		if (type == SOCK_DGRAM)
			return SECCLASS_UNIX_DGRAM_SOCKET;
		return SECCLASS_SOCKET;
	case AF_INET:
	case AF_INET6:
		if (type == SOCK_STREAM)
			return (protocol == 0 || protocol == IPPROTO_TCP) ? SECCLASS_TCP_SOCKET : SECCLASS_RAWIP_SOCKET;
		if (type == SOCK_DGRAM)
			return (protocol == 0 || protocol == IPPROTO_UDP) ? SECCLASS_UDP_SOCKET : SECCLASS_RAWIP_SOCKET;
		if (type == SOCK_DCCP)
			return SECCLASS_DCCP_SOCKET;
		return SECCLASS_RAWIP_SOCKET;
	case AF_NETLINK:
		return netlink_family_to_security_class(protocol);
	case AF_PACKET:
		return SECCLASS_PACKET_SOCKET;
	case AF_KEY:
		return SECCLASS_KEY_SOCKET;
	case AF_APPLETALK:
		return SECCLASS_APPLETALK_SOCKET;
	default:
		return SECCLASS_SOCKET;
	}
}

// Whether binding the port (host order) asks for its port label: not for
// port 0, nor inside the ephemeral range [low, high] at or above 1024.
constexpr bool bind_checks_name(u16 port, int low, int high)
{
	if (port == 0)
		return false;
	const int floor = low > 1024 ? low : 1024;
	return port < floor || port > high;
}

// The "node_bind" bit of an INET socket's class: TCP has its own, the
// datagram, raw and DCCP classes share one.
constexpr u32 node_bind_perm(u16 sclass)
{
	return sclass == SECCLASS_TCP_SOCKET ? TCP_SOCKET__NODE_BIND : UDP_SOCKET__NODE_BIND;
}
static_assert(UDP_SOCKET__NODE_BIND == RAWIP_SOCKET__NODE_BIND && UDP_SOCKET__NODE_BIND == DCCP_SOCKET__NODE_BIND);

// Whether connects of the class check the destination port.
constexpr bool connect_checks_name(u16 sclass)
{
	return sclass == SECCLASS_TCP_SOCKET || sclass == SECCLASS_DCCP_SOCKET;
}

constexpr u32 name_connect_perm(u16 sclass)
{
	return sclass == SECCLASS_TCP_SOCKET ? TCP_SOCKET__NAME_CONNECT : DCCP_SOCKET__NAME_CONNECT;
}

// The shortest address a port-checked connect accepts: the IPv4 and IPv6
// address structures. 0 for a family without ports.
constexpr int connect_min_addrlen(int family)
{
	return family == AF_INET ? 16 : family == AF_INET6 ? 24 : 0;
}

// Whether a class has a peer that the stream peer-context option reports.
constexpr bool stream_has_peer(u16 sclass)
{
	return sclass == SECCLASS_UNIX_STREAM_SOCKET || sclass == SECCLASS_TCP_SOCKET;
}

} // namespace socket_rules
