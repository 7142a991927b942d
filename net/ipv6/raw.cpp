// Raw IPv6 sockets. The family offers none yet, so no socket ever takes a
// copy of a received packet.
#include <varno/ipv6_proto.h>

extern "C" bool raw6_local_deliver(struct sk_buff *, int) { return false; }
