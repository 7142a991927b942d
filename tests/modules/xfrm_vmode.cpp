// Test module, not part of the system: the test transport and tunnel
// modes of IPv4 and IPv6 (net/xfrm/xfrm_vtest_mode.cpp), loaded when an
// association asks the module loader for one. Associations bound to a
// mode hold this module.
#include <varno/init.h>
#include <varno/module.h>
#include <varno/xfrm_vtest.h>

MODULE_ALIAS("xfrm-mode-2-0");
MODULE_ALIAS("xfrm-mode-2-1");
MODULE_ALIAS("xfrm-mode-10-0");
MODULE_ALIAS("xfrm-mode-10-1");

namespace {

int __init xfrm_vmode_init(void) { return xfrm_vtest_modes_register(THIS_MODULE); }

void xfrm_vmode_exit(void) { xfrm_vtest_modes_unregister(); }

} // namespace

module_init(xfrm_vmode_init);
module_exit(xfrm_vmode_exit);
