// A message-signalled interrupt: the address a device writes to and the
// data it writes.
#pragma once

#include <varno/types.h>

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};
static_assert(sizeof(struct msi_msg) == 12);
static_assert(__builtin_offsetof(struct msi_msg, address_hi) == 4);
static_assert(__builtin_offsetof(struct msi_msg, data) == 8);

// The capability identifier of plain (not extended) MSI, as a request type.
constexpr int PCI_CAP_ID_MSI = 0x05;
