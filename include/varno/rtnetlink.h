// The routing-netlink lock: every configuration change of network devices
// runs under it, and its release completes pending unregistrations.
#pragma once

#include <varno/types.h>

struct net_device;

extern "C" {
void rtnl_lock(void);
// Releases the lock and then completes pending unregistrations.
void rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
// Whether the current task holds the lock.
bool lockdep_rtnl_is_held(void);
// Logs "RTNL: assertion failed at %s (%d)" with a stack dump when the
// caller does not hold the lock, and carries on.
void rtnl_assert_held(const char *file, int line);

// Sends a link message to the link group's listeners. Failures go to the
// listeners, not to the caller.
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags);
}

#define ASSERT_RTNL() rtnl_assert_held(__FILE__, __LINE__)

// Holds the routing-netlink lock for a scope; the release runs the
// unregistration completions like rtnl_unlock.
class RtnlGuard {
public:
	[[nodiscard]] RtnlGuard() { rtnl_lock(); }
	~RtnlGuard() { rtnl_unlock(); }
	RtnlGuard(const RtnlGuard &) = delete;
	RtnlGuard &operator=(const RtnlGuard &) = delete;
};

// Link message types.
enum : int {
	RTM_NEWLINK = 16,
	RTM_DELLINK = 17,
	RTM_GETLINK = 18,
	RTM_SETLINK = 19,
};
