// IPsec's IPv6 start-up from IPv6 routing start-up. The family's
// association routines register here; its policy routines and protocol
// dispatch join them as they are built.
#include <varno/xfrm.h>

extern "C" {

int xfrm6_init(void) { return xfrm6_state_init(); }

void xfrm6_fini(void) { xfrm6_state_fini(); }

} // extern "C"
