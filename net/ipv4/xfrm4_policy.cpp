// IPsec's IPv4 start-up, right after the framework's own from IPv4
// routing start-up. The family's association routines register here; its
// policy routines and protocol dispatch join them as they are built.
#include <varno/xfrm.h>

extern "C" void xfrm4_init(void) { xfrm4_state_init(); }
