// The arithmetic of ICMPv6 error rate limiting, apart from the sockets:
// the interval between errors towards one destination, by the prefix
// length of the route they take. Freestanding; icmp.cpp calls it for
// every error it may limit.
#pragma once

namespace icmpv6_rules {

// The default interval between errors towards one destination: 1 s in
// jiffies.
inline constexpr int ratelimit_default_jiffies = 250;

// The interval for errors sent along a route of prefix length plen, from
// the namespace's interval: halved once for each whole 32 bits the prefix
// is shorter than a host route, so that wider routes (which cover more
// destinations) let errors through more often.
constexpr int ratelimit_interval(int interval, int plen)
{
	if (plen >= 0 && plen < 128)
		interval >>= (128 - plen) >> 5;
	return interval;
}

} // namespace icmpv6_rules
