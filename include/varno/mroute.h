// IPv4 multicast routing: the entry points through which a routing daemon's
// raw socket reaches it.
#pragma once

#include <varno/types.h>

struct sock;

// The daemon's requests on its socket.
inline constexpr unsigned int SIOCGETVIFCNT = 0x89e0; // counters of a virtual interface
inline constexpr unsigned int SIOCGETSGCNT = 0x89e1;  // counters of a (source, group) entry

extern "C" {
// Options 200 to 211 of level 0, taken without the socket lock.
int ip_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
// -ENOIOCTLCMD for requests that are not the daemon's.
int ipmr_ioctl(struct sock *sk, int cmd, void __user *arg);
}
