// The hypervisor's feature flags, read once at start-up: byte n of
// `xen_features` is 1 when the hypervisor offers feature n
// (XENFEAT_* of varno/xen/interface/features.h).
#pragma once

#include <varno/types.h>
#include <varno/xen/interface/features.h>

extern "C" {
extern u8 xen_features[XENFEAT_NR_SUBMAPS * 32];
// Reads submap 0 of the hypervisor's feature words; a hypervisor that
// refuses the query leaves every feature off.
void xen_setup_features(void);
}

static inline bool xen_feature(unsigned int flag) { return xen_features[flag] != 0; }
