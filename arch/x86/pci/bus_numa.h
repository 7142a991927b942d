// The northbridge's root-bus records, shared by the records' builder and
// their readers.
#pragma once

#include <varno/ioport.h>
#include <varno/list.h>

// One address window of a record.
struct pci_root_res {
	struct list_head list;
	struct resource res;
};

struct pci_root_info {
	struct list_head list;
	char name[12];		   // "PCI Bus #%02x" with the first bus
	struct list_head resources; // struct pci_root_res
	struct resource busn;	   // the bus range, flag bus
	int node;
	int link; // the HyperTransport link
};

extern "C" {
extern struct list_head pci_root_infos;
struct pci_root_info *alloc_pci_root_info(int bus_min, int bus_max, int node, int link);
// Adds [start, end] to the record: with `merge`, into the first window of
// the same flags that overlaps or touches it; else as a new window.
void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end, unsigned long flags,
		int merge);
}
