// Latin-1 conversions standing in for the console character maps.
#include "consolemap_pending.h"

extern "C" u32 conv_8bit_to_uni(unsigned char c) { return c; }

extern "C" int conv_uni_to_8bit(u32 uni) { return uni < 0x100 ? static_cast<int>(uni) : -1; }
