// The arithmetic of TOMOYO's network checks, apart from sockets: which
// operation a socket call is checked as, which family and length of
// address gets checked, and which bytes of a local address name it.
// Freestanding; network.cpp calls it.
#pragma once

#include <uapi/varno/socket.h>
#include <varno/types.h>

namespace tomoyo_network_rules {

// Operation numbers (bind 0, listen 1, connect 2, send 3); -1: not checked.
inline constexpr int OP_BIND = 0;
inline constexpr int OP_LISTEN = 1;
inline constexpr int OP_CONNECT = 2;
inline constexpr int OP_SEND = 3;
inline constexpr int NOT_CHECKED = -1;

constexpr bool family_checked(int family)
{
	return family == AF_UNIX || family == AF_INET || family == AF_INET6;
}

constexpr int bind_operation(int type)
{
	return (type == SOCK_STREAM || type == SOCK_DGRAM || type == SOCK_RAW || type == SOCK_SEQPACKET)
		       ? OP_BIND
		       : NOT_CHECKED;
}

constexpr int listen_operation(int type)
{
	return (type == SOCK_STREAM || type == SOCK_SEQPACKET) ? OP_LISTEN : NOT_CHECKED;
}

// connect() on a datagram or raw socket only sets its destination: it is
// checked as a send.
constexpr int connect_operation(int type)
{
	if (type == SOCK_STREAM || type == SOCK_SEQPACKET)
		return OP_CONNECT;
	if (type == SOCK_DGRAM || type == SOCK_RAW)
		return OP_SEND;
	return NOT_CHECKED;
}

// Only a message that names its destination is checked.
constexpr int sendmsg_operation(int type, bool names_destination)
{
	return names_destination && (type == SOCK_DGRAM || type == SOCK_RAW) ? OP_SEND : NOT_CHECKED;
}

// Shortest address of each inet family that is checked.
constexpr bool inet_length_checked(int family, unsigned int addr_len)
{
	if (family == AF_INET)
		return addr_len >= 16;
	if (family == AF_INET6)
		return addr_len >= 24;
	return false;
}

// The bytes of a local address's path that name it: none (anonymous) for
// a length of 2 or less; an abstract name (leading NUL) keeps all its
// bytes; a path ends at its first NUL. path_room caps the length at the
// path field's size.
constexpr unsigned int unix_name_length(const u8 *path, unsigned int addr_len, unsigned int path_room)
{
	if (addr_len <= 2)
		return 0;
	unsigned int len = addr_len - 2;
	if (len > path_room)
		len = path_room;
	if (path[0] == '\0')
		return len;
	for (unsigned int i = 0; i < len; i++) {
		if (path[i] == '\0')
			return i;
	}
	return len;
}

// The operation-index maps take a socket type below this.
inline constexpr int SOCK_TYPES = 6;

} // namespace tomoyo_network_rules
