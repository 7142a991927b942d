// The hypervisor's feature flags, read once at start-up.
#include <asm/xen/hypercall.h>
#include <varno/export.h>
#include <varno/xen/features.h>
#include <varno/xen/interface/version.h>

extern "C" {

constinit u8 xen_features[XENFEAT_NR_SUBMAPS * 32];
EXPORT_SYMBOL(xen_features);

void xen_setup_features(void)
{
	for (unsigned int i = 0; i < XENFEAT_NR_SUBMAPS; i++) {
		struct xen_feature_info fi = {i, 0};
		if (HYPERVISOR_xen_version(XENVER_get_features, &fi) < 0)
			return;
		for (unsigned int j = 0; j < 32; j++)
			xen_features[i * 32 + j] = (fi.submap >> j) & 1;
	}
}
EXPORT_SYMBOL(xen_setup_features);

} // extern "C"
