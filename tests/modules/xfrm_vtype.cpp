// Test module, not part of the system: the test transform types of
// protocols 50 and 51 (net/xfrm/xfrm_vtest_type.cpp) for IPv4 and IPv6,
// loaded when an association asks the module loader for one. Associations
// bound to a type hold this module.
#include <varno/init.h>
#include <varno/module.h>
#include <varno/xfrm_vtest.h>

MODULE_ALIAS("xfrm-type-2-50");
MODULE_ALIAS("xfrm-type-2-51");
MODULE_ALIAS("xfrm-type-10-50");
MODULE_ALIAS("xfrm-type-10-51");

namespace {

int __init xfrm_vtype_init(void)
{
	if (const int err = xfrm_vtest_types_register(THIS_MODULE))
		return err;
	if (const int err = xfrm_vtest_protocols_register()) {
		xfrm_vtest_types_unregister();
		return err;
	}
	return 0;
}

void xfrm_vtype_exit(void)
{
	xfrm_vtest_protocols_unregister();
	xfrm_vtest_types_unregister();
}

} // namespace

module_init(xfrm_vtype_init);
module_exit(xfrm_vtype_exit);
