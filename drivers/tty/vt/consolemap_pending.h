// The keyboard's conversions between the console's 8-bit set and Unicode,
// until the console character maps provide them: Latin-1 both ways.
#pragma once

#include <varno/types.h>

extern "C" {
u32 conv_8bit_to_uni(unsigned char c);
int conv_uni_to_8bit(u32 uni);
}
