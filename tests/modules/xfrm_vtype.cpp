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

int __init xfrm_vtype_init(void) { return xfrm_vtest_types_register(THIS_MODULE); }

void xfrm_vtype_exit(void) { xfrm_vtest_types_unregister(); }

} // namespace

module_init(xfrm_vtype_init);
module_exit(xfrm_vtype_exit);
