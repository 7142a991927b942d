// The RFC 2863 operational-state policy: pure, shared with the host tests.
#pragma once

#include <uapi/varno/if.h>

constexpr unsigned char operstate_policy(unsigned char now, bool carrier, bool dormant, bool stacked,
					 unsigned char link_mode)
{
	(void)now;
	unsigned char state;
	if (!carrier)
		state = stacked ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	else
		state = dormant ? IF_OPER_DORMANT : IF_OPER_UP;
	// A device in dormant link mode reports up as dormant.
	if (link_mode == IF_LINK_MODE_DORMANT && state == IF_OPER_UP)
		state = IF_OPER_DORMANT;
	return state;
}
