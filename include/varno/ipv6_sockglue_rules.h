// The value rules of the IPv6 socket options that need more than a range
// test: hop limits and the source-address preferences. Freestanding, for
// the kernel's option code and its host tests alike.
#pragma once

#include <uapi/varno/in6.h>

namespace ipv6_sockglue_rules {


// A unicast or multicast hop limit: -1 (the route's or the system's) or
// 0 to 255.
constexpr bool hop_limit_valid(int val) { return val >= -1 && val <= 255; }

// The srcprefs a socket holding cur takes for the user's val; -1 when val
// names a contradictory pair, which leaves cur unchanged.
constexpr int srcprefs_update(unsigned int cur, unsigned int val)
{
	unsigned int prefs = cur;
	switch (val & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
	case IPV6_PREFER_SRC_TMP:
		prefs = (prefs & ~IPV6_PREFER_SRC_PUBLIC) | IPV6_PREFER_SRC_TMP;
		break;
	case IPV6_PREFER_SRC_PUBLIC:
		prefs = (prefs & ~IPV6_PREFER_SRC_TMP) | IPV6_PREFER_SRC_PUBLIC;
		break;
	case IPV6_PREFER_SRC_PUBTMP_DEFAULT:
		prefs &= ~(IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC);
		break;
	case 0:
		break;
	default:
		return -1;
	}
	switch (val & (IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_COA)) {
	case IPV6_PREFER_SRC_HOME:
		prefs &= ~IPV6_PREFER_SRC_COA;
		break;
	case IPV6_PREFER_SRC_COA:
		prefs |= IPV6_PREFER_SRC_COA;
		break;
	case 0:
		break;
	default:
		return -1;
	}
	// Either CGA choice is accepted, and neither is kept.
	if ((val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) == (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA))
		return -1;
	return static_cast<int>(prefs);
}

// What a read of the preferences answers for a socket's srcprefs.
constexpr unsigned int srcprefs_report(unsigned int prefs)
{
	unsigned int val = (prefs & IPV6_PREFER_SRC_TMP)	 ? IPV6_PREFER_SRC_TMP
			   : (prefs & IPV6_PREFER_SRC_PUBLIC) ? IPV6_PREFER_SRC_PUBLIC
							 : IPV6_PREFER_SRC_PUBTMP_DEFAULT;
	val |= (prefs & IPV6_PREFER_SRC_COA) ? IPV6_PREFER_SRC_COA : IPV6_PREFER_SRC_HOME;
	return val;
}

static_assert(srcprefs_update(0, 0x3) == -1);
static_assert(srcprefs_update(IPV6_PREFER_SRC_COA, 0x402) == IPV6_PREFER_SRC_PUBLIC);

} // namespace ipv6_sockglue_rules
