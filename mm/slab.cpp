// Start-up of the object allocator. kmalloc and the named caches serve from
// their pool in the image from the first instruction; what start-up marks
// here is the point from which callers may rely on the allocator instead of
// pointing into start-up data.
#include <varno/init.h>
#include <varno/slab.h>

enum class slab_state_t { down, up, full };

// Written only by the boot processor during start-up.
static slab_state_t slab_state = slab_state_t::down;

extern "C" bool slab_is_available(void)
{
	return slab_state >= slab_state_t::up;
}

extern "C" void __init kmem_cache_init(void)
{
	slab_state = slab_state_t::up;
}

extern "C" void __init kmem_cache_init_late(void)
{
	slab_state = slab_state_t::full;
}
