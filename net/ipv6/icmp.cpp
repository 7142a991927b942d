// ICMPv6. No message is sent yet: an error asked for about a packet is
// dropped here.
#include <varno/icmpv6.h>

extern "C" void icmpv6_send(struct sk_buff *, u8, u8, u32) {}
