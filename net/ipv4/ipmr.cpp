// IPv4 multicast routing, as far as raw sockets reach it. No namespace has
// a multicast routing table (the routing itself is not built), so every
// request of a daemon's socket finds none; the checks before the table
// still answer as they will once tables exist.
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mroute.h>
#include <varno/net.h>
#include <varno/sock.h>

namespace {

// Only a raw IGMP socket speaks for a routing daemon.
bool daemon_socket(const struct sock *sk) { return sk->sk_type == SOCK_RAW && sk->skc_num == IPPROTO_IGMP; }

// The table a socket's requests go to, by its chosen id: none exists.
bool table_exists(const struct sock *) { return false; }

int check_socket_and_table(const struct sock *sk)
{
	if (!daemon_socket(sk))
		return -EOPNOTSUPP;
	if (!table_exists(sk))
		return -ENOENT;
	return 0;
}

} // namespace

extern "C" {

int ip_mroute_setsockopt(struct sock *sk, int, char __user *, unsigned int)
{
	if (const int err = check_socket_and_table(sk))
		return err;
	return -ENOPROTOOPT;
}
EXPORT_SYMBOL(ip_mroute_setsockopt);

int ip_mroute_getsockopt(struct sock *sk, int, char __user *, int __user *)
{
	if (const int err = check_socket_and_table(sk))
		return err;
	return -ENOPROTOOPT;
}
EXPORT_SYMBOL(ip_mroute_getsockopt);

int ipmr_ioctl(struct sock *, int cmd, void __user *)
{
	switch (static_cast<unsigned int>(cmd)) {
	case SIOCGETVIFCNT:
	case SIOCGETSGCNT:
		// The counters asked for live in the socket's table, and no
		// table exists.
		return -ENOENT;
	default:
		return -ENOIOCTLCMD;
	}
}

} // extern "C"
