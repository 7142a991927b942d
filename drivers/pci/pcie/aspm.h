// The record of one PCIe link as the ASPM code keeps it (private to it
// and its tests).
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct pci_dev;

struct aspm_latency {
	u32 l0s; // nanoseconds
	u32 l1;
};

// One per root or downstream port with devices below; all fields under
// aspm_lock.
struct pcie_link_state {
	struct pci_dev *pdev;		// the upstream end of the link
	struct pcie_link_state *root;	// the root port's record of this hierarchy
	struct pcie_link_state *parent; // the link above; none for a root port
	struct list_head sibling;	// in parent->children
	struct list_head children;	// links below
	struct list_head link;		// in link_list

	u32 aspm_support : 3; // supported by both ends
	u32 aspm_enabled : 3; // programmed now
	u32 aspm_capable : 3; // supported and within the latency limits
	u32 aspm_default : 3; // as the firmware left it
	u32 aspm_disable : 3; // forbidden

	u32 clkpm_capable : 1;
	u32 clkpm_enabled : 1;
	u32 clkpm_default : 1;

	struct aspm_latency latency_up; // of the upstream port
	struct aspm_latency latency_dw; // of the downstream component
	struct aspm_latency acceptable[8]; // of the endpoint at each function number
};

extern "C" {
// The policy in force (0 default, 1 performance, 2 powersave).
extern int aspm_policy;
}
