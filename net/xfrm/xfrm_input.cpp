// The secure path of received packets: the associations that took a
// packet in, recorded for the inbound policy check. Paths come from their
// own object cache, made at start-up.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/xfrm.h>

namespace {

struct kmem_cache *secpath_cachep;

} // namespace

extern "C" {

void __secpath_destroy(struct sec_path *sp)
{
	for (int i = 0; i < sp->len; i++)
		xfrm_state_release(sp->xvec[i]);
	kmem_cache_free(secpath_cachep, sp);
}
EXPORT_SYMBOL(__secpath_destroy);

struct sec_path *secpath_dup(struct sec_path *src)
{
	auto *sp = static_cast<struct sec_path *>(kmem_cache_alloc(secpath_cachep, GFP_ATOMIC));
	if (!sp)
		return nullptr;
	sp->len = 0;
	if (src) {
		*sp = *src;
		for (int i = 0; i < sp->len; i++)
			xfrm_state_hold(sp->xvec[i]);
	}
	atomic_set(&sp->refcnt, 1);
	return sp;
}
EXPORT_SYMBOL(secpath_dup);

// Without the cache no packet could be checked against the policies: the
// system does not start.
void __init xfrm_input_init(void)
{
	secpath_cachep = kmem_cache_create("secpath_cache", sizeof(struct sec_path), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					   nullptr);
}

} // extern "C"
