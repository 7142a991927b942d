// Small shared services of the network stack: the one rate limit that every
// network warning shares.
#include <varno/net.h>
#include <varno/ratelimit.h>

// Ten messages per five seconds (the settings "message_burst" and
// "message_cost").
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

extern "C" int net_ratelimit(void) { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }
