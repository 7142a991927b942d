// The interface-address, ARP-table and datagram-connect entry points of the
// IPv4 family, in their smallest forms until the address ioctls, the ARP
// table ioctls and output route resolution are built. The ioctls pass the
// command on to the device layer (which sets interface flags and refuses
// the rest with -ENOTTY); connect refuses as if no route existed.
#include <varno/arp.h>
#include <varno/errno.h>
#include <varno/inet_sock.h>
#include <varno/inetdevice.h>

extern "C" int devinet_ioctl(struct net *, unsigned int, void *) { return -ENOIOCTLCMD; }
extern "C" int ip4_datagram_connect(struct sock *, struct sockaddr *uaddr, int addr_len)
{
	if (addr_len < INET_ADDRLEN)
		return -EINVAL;
	if (uaddr->sa_family != AF_INET)
		return -EAFNOSUPPORT;
	return -ENETUNREACH;
}
