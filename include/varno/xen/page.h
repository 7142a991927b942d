// Frames of a Xen guest: the guest's physical frames and the machine
// frames the hypervisor knows them by, and mappings of frames another
// domain shares.
#pragma once

#include <varno/types.h>

extern "C" {
unsigned long get_phys_to_machine(unsigned long pfn);
unsigned long virt_to_mfn(const void *addr);
void *mfn_to_virt(unsigned long mfn);
void *xen_remap(unsigned long phys, unsigned long size);
void xen_unmap(void *addr);
}
