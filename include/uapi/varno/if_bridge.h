// Bridge-port attributes nested in IFLA_AF_SPEC of family AF_BRIDGE link
// messages.
#pragma once

enum : int {
	IFLA_BRIDGE_FLAGS = 0,     // u16: which side serves the request
	IFLA_BRIDGE_MODE = 1,      // u16
	IFLA_BRIDGE_VLAN_INFO = 2,
};

// IFLA_BRIDGE_FLAGS bits.
enum : unsigned short {
	BRIDGE_FLAGS_MASTER = 1, // the port's master
	BRIDGE_FLAGS_SELF = 2,   // the device itself
};
