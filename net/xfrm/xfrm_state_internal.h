// What the association database shares with its in-kernel tests; private
// to net/xfrm.
#pragma once

#include <varno/xfrm.h>

namespace xfrm_state_internal {

// Under the association's lock, from its timer at wall-clock second now:
// what the lifetimes ask. Lowers next to the seconds until the timer must
// look again, sends the soft expiry when one is reached, and returns
// whether the association has reached its end. A soft add-time expiry
// armed when the wall clock jumps past the hard one shifts the creation
// time back to saved_tmo + 1 seconds before now, and both add-time
// expiries are then measured from the shifted time.
bool lifetime_check_locked(struct xfrm_state *x, long now, long &next);

} // namespace xfrm_state_internal
