// The AMD north-bridge devices' configuration space as the drivers of
// this kernel reach it. No PCI core serves the family-10h north bridges
// (vendor 0x1022, device 0x1203) yet: whoever can reach their
// configuration words registers these operations (today the simulated
// PMU); without them there is no north-bridge device.
#pragma once

#include <varno/types.h>

struct amd_nb_config_ops {
	// The number of north-bridge devices.
	int (*count)(void);
	// A 32-bit configuration word of device `node`: 0 or -errno.
	int (*read)(int node, u32 offset, u32 *value);
	int (*write)(int node, u32 offset, u32 value);
};

extern "C" {
extern struct amd_nb_config_ops *amd_nb_config;
}
