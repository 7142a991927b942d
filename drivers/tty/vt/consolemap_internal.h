// What the character-map files share among themselves and with their
// in-kernel tests.
#pragma once

#include <varno/console_struct.h>
#include <varno/types.h>

#include "consolemap_rules.h"

// One Unicode map; shared by the consoles whose map pointer names it.
// Every field is guarded by the console lock.
struct uni_pagedir {
	// Code point u: uni_pgdir[u >> 11][(u >> 6) & 31][u & 63], the glyph
	// or 0xFFFF. Second-level arrays are made zeroed, third-level ones
	// filled with 0xFFFF, each when first needed.
	u16 **uni_pgdir[consolemap_rules::DIR_SLOTS];
	unsigned long refcount; // consoles using the map
	unsigned long sum; // of pair_sum() over every insertion; equal maps have equal sums
	// Per translation table, glyph to 8-bit character (0: none); built on
	// demand, missing when allocation failed.
	unsigned char *inverse_translations[consolemap_rules::TRANSLATION_TABLES];
	u16 *inverse_trans_unicode; // glyph to code point (0: none)
};

// The map a console uses, or none.
inline struct uni_pagedir *map_of(const struct vc_data *vc)
{
	return *vc->vc_uni_pagedir_loc;
}

// The default map's pairs (consolemap_deftbl.cpp).
extern const consolemap_rules::DefaultUnimap default_unimap;

// For the in-kernel tests: the map last built as default, or none.
struct uni_pagedir *consolemap_default_map(void);
