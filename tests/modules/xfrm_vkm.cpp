// Test module, not part of the system: the test key manager
// (net/xfrm/xfrm_vtest_km.cpp) with its debugfs files
// xfrm_vtest/control and xfrm_vtest/log, for as long as it is loaded.
#include <varno/init.h>
#include <varno/module.h>
#include <varno/xfrm_vtest.h>

namespace {

int __init xfrm_vkm_init(void) { return xfrm_vtest_km_register(THIS_MODULE); }

void xfrm_vkm_exit(void) { xfrm_vtest_km_unregister(); }

} // namespace

module_init(xfrm_vkm_init);
module_exit(xfrm_vkm_exit);
