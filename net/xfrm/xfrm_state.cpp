// Transform states and their types. The types of each family are kept by
// protocol number; key managers hear of packets no state took. No key
// manager registers yet, so every report goes unheard.
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/spinlock.h>
#include <varno/xfrm.h>

namespace {

// The types of IPv4 and IPv6, by protocol number.
const struct xfrm_type *type_map[2][256];
DEFINE_RWLOCK(xfrm_type_lock);

const struct xfrm_type **types_of(unsigned short family)
{
	switch (family) {
	case AF_INET:
		return type_map[0];
	case AF_INET6:
		return type_map[1];
	default:
		return nullptr;
	}
}

} // namespace

extern "C" {

int xfrm_register_type(const struct xfrm_type *type, unsigned short family)
{
	const struct xfrm_type **map = types_of(family);
	if (!map)
		return -EAFNOSUPPORT;
	WriteLockBhGuard guard(xfrm_type_lock);
	if (map[type->proto])
		return -EEXIST;
	map[type->proto] = type;
	return 0;
}
EXPORT_SYMBOL(xfrm_register_type);

int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family)
{
	const struct xfrm_type **map = types_of(family);
	if (!map)
		return -EAFNOSUPPORT;
	WriteLockBhGuard guard(xfrm_type_lock);
	if (map[type->proto] != type)
		return -ENOENT;
	map[type->proto] = nullptr;
	return 0;
}
EXPORT_SYMBOL(xfrm_unregister_type);

const struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family)
{
	const struct xfrm_type **map = types_of(family);
	if (!map)
		return nullptr;
	ReadLockBhGuard guard(xfrm_type_lock);
	return map[proto];
}
EXPORT_SYMBOL(xfrm_get_type);

int km_report(struct net *, u8, struct xfrm_selector *, union xfrm_address_t *) { return -EINVAL; }
EXPORT_SYMBOL(km_report);

void km_policy_expired(struct xfrm_policy *, int, int, u32) {}
EXPORT_SYMBOL(km_policy_expired);

} // extern "C"
