// The layout of the XSAVE area as the processor reports it (CPUID leaf
// 0xD). Kept apart from the save and restore code so that it can be
// checked against recorded CPUID tables.
#pragma once

#include <varno/types.h>

extern "C" {
// Component slots for an enabled mask: the position of its highest set
// bit plus one (0 for an empty mask).
unsigned int xstate_feature_slots(u64 mask);
// Fills offsets[k] and sizes[k] for every component k from 2 below nr that
// the processor describes (sub-leaf k, EBX the offset and EAX the size),
// stopping at the first sub-leaf with size 0; entries not described are 0.
void xstate_read_layout(unsigned int nr, unsigned int *offsets, unsigned int *sizes);
// Tells the ptrace views the state size and the enabled mask.
void update_regset_xstate_info(unsigned int size, u64 xstate_mask);
}
