// The parts of IPv6 address handling that the rest of the kernel calls
// without IPv6 set up: the classification of addresses, the address
// notifier chain and the last release of a device record.
#include <varno/addrconf.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>

namespace {

constexpr u32 type_scope(int scope) { return static_cast<u32>(scope) << 16; }

constexpr u32 be32(u32 host) { return __builtin_bswap32(host); }

} // namespace

extern "C" u32 __ipv6_addr_type(const struct in6_addr *addr)
{
	const u32 st = addr->s6_addr32[0];

	// Everything outside 000/3 and 111/3 is global unicast.
	if ((st & be32(0xE0000000)) != be32(0x00000000) && (st & be32(0xE0000000)) != be32(0xE0000000))
		return ADDRTYPE_UNICAST | type_scope(ADDRSCOPE_GLOBAL);

	if ((st & be32(0xFF000000)) == be32(0xFF000000)) {
		const int scope = addr->s6_addr[1] & 0x0F;
		switch (scope) {
		case ADDRSCOPE_NODELOCAL:
			return ADDRTYPE_MULTICAST | ADDRTYPE_LOOPBACK | type_scope(scope);
		case ADDRSCOPE_LINKLOCAL:
			return ADDRTYPE_MULTICAST | ADDRTYPE_LINKLOCAL | type_scope(scope);
		case ADDRSCOPE_SITELOCAL:
			return ADDRTYPE_MULTICAST | ADDRTYPE_SITELOCAL | type_scope(scope);
		default:
			return ADDRTYPE_MULTICAST | type_scope(scope);
		}
	}

	if ((st & be32(0xFFC00000)) == be32(0xFE800000))
		return ADDRTYPE_LINKLOCAL | ADDRTYPE_UNICAST | type_scope(ADDRSCOPE_LINKLOCAL);
	if ((st & be32(0xFFC00000)) == be32(0xFEC00000))
		return ADDRTYPE_SITELOCAL | ADDRTYPE_UNICAST | type_scope(ADDRSCOPE_SITELOCAL);
	if ((st & be32(0xFE000000)) == be32(0xFC000000))
		return ADDRTYPE_UNICAST | type_scope(ADDRSCOPE_GLOBAL);

	if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
		if (addr->s6_addr32[2] == 0) {
			if (addr->s6_addr32[3] == 0)
				return ADDRTYPE_ANY;
			// ::1 is ordered as a link-scope address.
			if (addr->s6_addr32[3] == be32(0x00000001))
				return ADDRTYPE_LOOPBACK | ADDRTYPE_UNICAST | type_scope(ADDRSCOPE_LINKLOCAL);
			return ADDRTYPE_COMPATV4 | ADDRTYPE_UNICAST | type_scope(ADDRSCOPE_GLOBAL);
		}
		if (addr->s6_addr32[2] == be32(0x0000FFFF))
			return ADDRTYPE_MAPPED | type_scope(ADDRSCOPE_GLOBAL);
	}

	return ADDRTYPE_UNICAST | type_scope(ADDRSCOPE_GLOBAL);
}
EXPORT_SYMBOL(__ipv6_addr_type);

const struct in6_addr in6addr_any = {};
const struct in6_addr in6addr_loopback = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

#ifndef VARNO_HOST_TEST

// Callbacks run in atomic context: an address is added or removed under
// bottom halves off.
static ATOMIC_NOTIFIER_HEAD(inet6addr_chain);

extern "C" int register_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(register_inet6addr_notifier);

extern "C" int unregister_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
EXPORT_SYMBOL(unregister_inet6addr_notifier);

extern "C" int inet6addr_notifier_call_chain(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}
EXPORT_SYMBOL(inet6addr_notifier_call_chain);

static void in6_dev_free_rcu(struct rcu_head *head)
{
	struct inet6_dev *idev = container_of(head, struct inet6_dev, rcu);
	free_percpu(idev->stats.ipv6);
	kfree(idev->stats.icmpv6dev);
	kfree(idev->stats.icmpv6msgdev);
	kfree(idev);
}

// The last reference of a device record went. Its device reference goes
// with it; a record still alive is left allocated rather than freed under
// its users.
extern "C" void in6_dev_finish_destroy(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;
	WARN_ON(!list_empty(&idev->addr_list));
	WARN_ON(idev->mc_list != nullptr);
	WARN_ON(timer_pending(&idev->rs_timer));
	dev_put(dev);
	if (!idev->dead) {
		pr_warn("Freeing alive inet6 device %p\n", idev);
		return;
	}
	call_rcu(&idev->rcu, in6_dev_free_rcu);
}
EXPORT_SYMBOL(in6_dev_finish_destroy);

#endif
