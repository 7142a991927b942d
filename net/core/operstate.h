// The RFC 2863 operational-state policy: pure, shared with the host tests.
#pragma once

#include <uapi/varno/if.h>

constexpr unsigned char operstate_policy(unsigned char now, bool carrier, bool dormant, bool stacked,
					 unsigned char link_mode)
{
	unsigned char state;
	if (!carrier)
		state = stacked ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	else
		state = dormant ? IF_OPER_DORMANT : IF_OPER_UP;
	// A state the link already shows is kept as it stands: a supplicant
	// that raised a dormant-mode device to up after authenticating must
	// not see it put back to dormant by the next carrier event.
	if (state == now)
		return now;
	// Otherwise a device in dormant link mode reports up as dormant.
	if (link_mode == IF_LINK_MODE_DORMANT && state == IF_OPER_UP)
		state = IF_OPER_DORMANT;
	return state;
}
