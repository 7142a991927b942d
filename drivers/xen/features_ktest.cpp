// The hypervisor's feature flags and the compat forms, over the stand-in:
// each offered bit becomes its byte, a hypervisor that refuses the query
// leaves every feature off, and a physical-device command the new form
// refuses comes back through the single-record form with its output.
#include <asm/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/xen/features.h>
#include <varno/xen/interface/physdev.h>
#include <varno/xen/interface/version.h>
#include <varno/xen_standin.h>

#include "../../arch/x86/xen/standin/standin_scopes.h"

namespace {

// xen_features and the stand-in's offer, put back when the test ends.
class FeaturesScope {
public:
	[[nodiscard]] FeaturesScope() : offered_(xen_standin_features) { memcpy(saved_, xen_features, sizeof(saved_)); }
	~FeaturesScope()
	{
		xen_standin_features = offered_;
		memcpy(xen_features, saved_, sizeof(saved_));
	}
	FeaturesScope(const FeaturesScope &) = delete;
	FeaturesScope &operator=(const FeaturesScope &) = delete;

private:
	u32 offered_;
	u8 saved_[sizeof(xen_features)];
};

long status_query_shared(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	auto *q = reinterpret_cast<struct physdev_irq_status_query *>(arg);
	q->flags = q->irq == 9 ? 2 : 0;
	return 0;
}

} // namespace

KTEST(xen_features, each_offered_bit_becomes_its_byte)
{
	XenStandinPageScope page;
	FeaturesScope features;
	xen_standin_features = 0x2705;
	memset(xen_features, 0, sizeof(xen_features));
	xen_setup_features();
	for (unsigned int j = 0; j < 32; j++)
		KT_EXPECT_EQ(xen_features[j], static_cast<u8>((0x2705u >> j) & 1));
	KT_EXPECT(xen_feature(XENFEAT_auto_translated_physmap));
	KT_EXPECT(xen_feature(XENFEAT_hvm_callback_vector));
	KT_EXPECT(!xen_feature(XENFEAT_supervisor_mode_kernel));
}

KTEST(xen_features, a_hypervisor_without_the_query_leaves_every_feature_off)
{
	XenStandinPageScope page;
	FeaturesScope features;
	memset(xen_features, 0, sizeof(xen_features));
	xen_standin_fail(__HYPERVISOR_xen_version, XENVER_get_features, -ENOSYS);
	xen_setup_features();
	for (unsigned int j = 0; j < 32; j++)
		KT_EXPECT_EQ(xen_features[j], 0);
}

KTEST(xen_features, a_refused_physdev_command_returns_through_the_compat_form)
{
	XenStandinPageScope page;
	XenStandinOverride query(__HYPERVISOR_physdev_op, PHYSDEVOP_irq_status_query, status_query_shared);
	KT_ASSERT(query.ok());
	xen_standin_fail(__HYPERVISOR_physdev_op, XEN_STANDIN_WHOLE, -ENOSYS);
	struct physdev_irq_status_query q = {9, 0};
	KT_EXPECT_EQ(HYPERVISOR_physdev_op(PHYSDEVOP_irq_status_query, &q), 0);
	KT_EXPECT_EQ(q.flags, 2u);
	KT_EXPECT_EQ(q.irq, 9u);
	// Without the compat form either, the caller sees -ENOSYS.
	xen_standin_fail(__HYPERVISOR_physdev_op_compat, XEN_STANDIN_WHOLE, -ENOSYS);
	KT_EXPECT_EQ(HYPERVISOR_physdev_op(PHYSDEVOP_irq_status_query, &q), -ENOSYS);
}
