// MSI decisions over plain values: the mask of the vectors an MSI block
// can have, and whether the MSI-X table indexes a driver asks for can be
// set up. The MSI core applies them; the host tests check them as tables.
#pragma once

#include <varno/types.h>

// The mask bits of an MSI block whose multiple-message-capable field is
// x (log2 of the vectors): one bit per vector, all 32 from x = 5 on.
constexpr u32 msi_vector_mask(unsigned int x) { return x >= 5 ? 0xffffffffu : (1u << (1u << x)) - 1; }

// Every requested index lies in a table of `table_size` entries and none
// is asked for twice.
template <typename Entry>
constexpr bool msix_entries_valid(const Entry *entries, int nvec, int table_size)
{
	for (int i = 0; i < nvec; i++) {
		if (entries[i].entry >= table_size)
			return false;
		for (int j = i + 1; j < nvec; j++)
			if (entries[i].entry == entries[j].entry)
				return false;
	}
	return true;
}
