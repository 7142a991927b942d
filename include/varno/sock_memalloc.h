// Whether any socket may use the emergency memory reserves: a static
// branch for the hot paths (the slab allocator's arrays, packet receive)
// that treat reserve memory apart only while such a socket exists.
#pragma once

#include <varno/jump_label.h>

extern "C" {
extern struct static_key memalloc_socks;
}

static __always_inline bool sk_memalloc_socks(void)
{
	return static_key_false(&memalloc_socks);
}
