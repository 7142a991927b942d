// Anycast addresses of IPv6 devices: none are kept yet, so joins succeed
// without an entry and no address is anycast.
#include <varno/addrconf.h>

extern "C" int ipv6_dev_ac_inc(struct net_device *, const struct in6_addr *) { return 0; }
extern "C" int __ipv6_dev_ac_dec(struct inet6_dev *, const struct in6_addr *) { return 0; }
extern "C" bool ipv6_chk_acast_addr(struct net *, struct net_device *, const struct in6_addr *) { return false; }
