// TOMOYO network checks: bind, listen, connect and send with an explicit
// address, for IPv4, IPv6 and local sockets, decided by the domain's
// "network inet" and "network unix" entries of the socket's own type.
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/net.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "common.h"
#include "network_rules.h"

namespace rules = tomoyo_network_rules;

// Operation indexes of network requests by socket type and operation
// (bind, listen, connect, send); 0: the request is not checked.
const u8 tomoyo_inet2mac[TOMOYO_SOCK_MAX][TOMOYO_MAX_NETWORK_OPERATION] = {
	{0, 0, 0, 0},
	{TOMOYO_MAC_NETWORK_INET_STREAM_BIND, TOMOYO_MAC_NETWORK_INET_STREAM_LISTEN,
	 TOMOYO_MAC_NETWORK_INET_STREAM_CONNECT, 0},
	{TOMOYO_MAC_NETWORK_INET_DGRAM_BIND, 0, 0, TOMOYO_MAC_NETWORK_INET_DGRAM_SEND},
	{TOMOYO_MAC_NETWORK_INET_RAW_BIND, 0, 0, TOMOYO_MAC_NETWORK_INET_RAW_SEND},
	{0, 0, 0, 0},
	{0, 0, 0, 0},
};

const u8 tomoyo_unix2mac[TOMOYO_SOCK_MAX][TOMOYO_MAX_NETWORK_OPERATION] = {
	{0, 0, 0, 0},
	{TOMOYO_MAC_NETWORK_UNIX_STREAM_BIND, TOMOYO_MAC_NETWORK_UNIX_STREAM_LISTEN,
	 TOMOYO_MAC_NETWORK_UNIX_STREAM_CONNECT, 0},
	{TOMOYO_MAC_NETWORK_UNIX_DGRAM_BIND, 0, 0, TOMOYO_MAC_NETWORK_UNIX_DGRAM_SEND},
	{0, 0, 0, 0},
	{0, 0, 0, 0},
	{TOMOYO_MAC_NETWORK_UNIX_SEQPACKET_BIND, TOMOYO_MAC_NETWORK_UNIX_SEQPACKET_LISTEN,
	 TOMOYO_MAC_NETWORK_UNIX_SEQPACKET_CONNECT, 0},
};
static_assert(rules::SOCK_TYPES == TOMOYO_SOCK_MAX);

namespace {

// The operation index of a request, 0 when the map does not check it.
u8 operation_index(const u8 (&map)[TOMOYO_SOCK_MAX][TOMOYO_MAX_NETWORK_OPERATION], u8 protocol, u8 operation)
{
	if (protocol >= TOMOYO_SOCK_MAX || operation >= TOMOYO_MAX_NETWORK_OPERATION)
		return 0;
	return map[protocol][operation];
}

int tomoyo_audit_unix_log(struct tomoyo_request_info *r)
{
	return tomoyo_supervisor(r, "network %s %s %s %s\n", "unix",
				 tomoyo_proto_keyword[r->param.unix_network.protocol],
				 tomoyo_socket_keyword[r->param.unix_network.operation],
				 r->param.unix_network.address->name);
}

int tomoyo_inet_entry(const struct tomoyo_socket_request *address)
{
	TomoyoReadSection read_section;
	const u8 type = operation_index(tomoyo_inet2mac, address->protocol, address->operation);
	struct tomoyo_request_info r;
	if (!type || tomoyo_init_request_info(&r, nullptr, type) == TOMOYO_CONFIG_DISABLED)
		return 0;
	r.param_type = TOMOYO_TYPE_INET_ACL;
	r.param.inet_network.protocol = address->protocol;
	r.param.inet_network.operation = address->operation;
	r.param.inet_network.address = address->inet_address;
	r.param.inet_network.port = ntohs(address->inet_port);
	r.param.inet_network.is_ipv6 = address->is_ipv6;
	return tomoyo_scan_and_report(&r, tomoyo_check_inet_acl, tomoyo_audit_inet_log);
}

int tomoyo_check_unix_address(struct sockaddr *addr, unsigned int addr_len,
			      struct tomoyo_socket_request *address)
{
	if (addr->sa_family != AF_UNIX)
		return 0;
	address->unix_address = reinterpret_cast<const u8 *>(addr) + sizeof(addr->sa_family);
	address->unix_address_len = addr_len;
	return tomoyo_unix_entry(address);
}

// The address checks of one request on sock; the gate every operation
// shares: kernel users and other families are not checked.
int check_address(struct socket *sock, struct sockaddr *addr, unsigned int addr_len, int operation)
{
	if (operation == rules::NOT_CHECKED)
		return 0;
	struct sock *sk = sock->sk;
	struct tomoyo_socket_request address = {};
	address.protocol = static_cast<u8>(sock->type);
	address.operation = static_cast<u8>(operation);
	if (sk->sk_family == AF_UNIX)
		return tomoyo_check_unix_address(addr, addr_len, &address);
	return tomoyo_check_inet_address(addr, addr_len, sk->sk_protocol, &address);
}

bool checked_socket(struct socket *sock)
{
	if (get_fs() == KERNEL_ADDR_LIMIT)
		return false;
	return sock->sk && rules::family_checked(sock->sk->sk_family);
}

} // namespace

extern "C" bool tomoyo_check_inet_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = tomoyo_entry_of<struct tomoyo_inet_acl>(ptr);
	const u8 size = r->param.inet_network.is_ipv6 ? 16 : 4;
	if (acl->protocol != r->param.inet_network.protocol || !(acl->perm & (1U << r->param.inet_network.operation)) ||
	    !tomoyo_compare_number_union(r->param.inet_network.port, &acl->port))
		return false;
	if (acl->address.group)
		return tomoyo_address_matches_group(r->param.inet_network.is_ipv6, r->param.inet_network.address,
						    acl->address.group);
	const u8 *address = reinterpret_cast<const u8 *>(r->param.inet_network.address);
	return acl->address.is_ipv6 == r->param.inet_network.is_ipv6 && memcmp(acl->address.ip[0], address, size) <= 0 &&
	       memcmp(address, acl->address.ip[1], size) <= 0;
}

extern "C" bool tomoyo_check_unix_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = tomoyo_entry_of<struct tomoyo_unix_acl>(ptr);
	return acl->protocol == r->param.unix_network.protocol && (acl->perm & (1U << r->param.unix_network.operation)) &&
	       tomoyo_compare_name_union(r->param.unix_network.address, &acl->name);
}

extern "C" int tomoyo_audit_inet_log(struct tomoyo_request_info *r)
{
	char buf[128];
	const u32 *address = r->param.inet_network.address;
	if (r->param.inet_network.is_ipv6)
		snprintf(buf, sizeof(buf), "%pI6c", address);
	else
		snprintf(buf, sizeof(buf), "%pI4", address);
	const size_t len = strlen(buf);
	snprintf(buf + len, sizeof(buf) - len, " %u", unsigned(r->param.inet_network.port));
	return tomoyo_supervisor(r, "network %s %s %s %s\n", "inet",
				 tomoyo_proto_keyword[r->param.inet_network.protocol],
				 tomoyo_socket_keyword[r->param.inet_network.operation], buf);
}

extern "C" int tomoyo_check_inet_address(const struct sockaddr *addr, unsigned int addr_len, u16 port,
					 struct tomoyo_socket_request *address)
{
	if (!rules::inet_length_checked(addr->sa_family, addr_len))
		return 0;
	if (addr->sa_family == AF_INET6) {
		const auto *addr6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
		address->is_ipv6 = true;
		address->inet_address = addr6->sin6_addr.s6_addr32;
		address->inet_port = addr6->sin6_port;
	} else {
		const auto *addr4 = reinterpret_cast<const struct sockaddr_in *>(addr);
		address->is_ipv6 = false;
		address->inet_address = &addr4->sin_addr.s_addr;
		address->inet_port = addr4->sin_port;
	}
	// A raw socket has no port: its protocol number stands in.
	if (address->protocol == SOCK_RAW)
		address->inet_port = htons(port);
	return tomoyo_inet_entry(address);
}

extern "C" int tomoyo_unix_entry(const struct tomoyo_socket_request *address)
{
	TomoyoReadSection read_section;
	const u8 type = operation_index(tomoyo_unix2mac, address->protocol, address->operation);
	struct tomoyo_request_info r;
	if (!type || tomoyo_init_request_info(&r, nullptr, type) == TOMOYO_CONFIG_DISABLED)
		return 0;
	const unsigned int path_room = sizeof(((struct sockaddr_un *)nullptr)->sun_path);
	const unsigned int len = rules::unix_name_length(address->unix_address, address->unix_address_len, path_room);
	TomoyoOwnedName name;
	if (!name.adopt(len ? tomoyo_encode2(reinterpret_cast<const char *>(address->unix_address), len)
			    : tomoyo_encode("anonymous")))
		return -ENOMEM;
	r.param_type = TOMOYO_TYPE_UNIX_ACL;
	r.param.unix_network.protocol = address->protocol;
	r.param.unix_network.operation = address->operation;
	r.param.unix_network.address = &name.info;
	return tomoyo_scan_and_report(&r, tomoyo_check_unix_acl, tomoyo_audit_unix_log);
}

extern "C" int tomoyo_socket_bind_permission(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	if (!checked_socket(sock))
		return 0;
	return check_address(sock, addr, static_cast<unsigned int>(addr_len), rules::bind_operation(sock->type));
}

extern "C" int tomoyo_socket_listen_permission(struct socket *sock)
{
	if (!checked_socket(sock))
		return 0;
	const int operation = rules::listen_operation(sock->type);
	if (operation == rules::NOT_CHECKED)
		return 0;
	struct __kernel_sockaddr_storage addr = {};
	int addr_len = sizeof(addr);
	const int error = sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&addr), &addr_len, 0);
	if (error)
		return error;
	if (addr_len < 0 || addr_len > static_cast<int>(sizeof(addr)))
		addr_len = sizeof(addr);
	return check_address(sock, reinterpret_cast<struct sockaddr *>(&addr), static_cast<unsigned int>(addr_len),
			     operation);
}

extern "C" int tomoyo_socket_connect_permission(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	if (!checked_socket(sock))
		return 0;
	return check_address(sock, addr, static_cast<unsigned int>(addr_len), rules::connect_operation(sock->type));
}

extern "C" int tomoyo_socket_sendmsg_permission(struct socket *sock, struct msghdr *msg, int size)
{
	(void)size;
	if (!checked_socket(sock))
		return 0;
	const int operation = rules::sendmsg_operation(sock->type, msg->msg_name != nullptr);
	return check_address(sock, static_cast<struct sockaddr *>(msg->msg_name),
			     static_cast<unsigned int>(msg->msg_namelen), operation);
}
