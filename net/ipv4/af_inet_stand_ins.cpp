// The interface-address ioctl of the IPv4 family in its smallest form until
// the address ioctls are built: it passes the command on to the device
// layer, which sets interface flags and refuses the rest with -ENOTTY.
#include <varno/errno.h>
#include <varno/inetdevice.h>

extern "C" int devinet_ioctl(struct net *, unsigned int, void *) { return -ENOIOCTLCMD; }
