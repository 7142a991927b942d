// The multiplier and shifts that turn a / d into a multiplication.
#include <varno/export.h>
#include <varno/reciprocal_div.h>

// With l = the bit length of d - 1: m = 2^32 * (2^l - d) / d + 1,
// sh1 = min(l, 1), sh2 = max(l - 1, 0). For d = 1 that is m = 1 and no shifts.
extern "C" struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	int l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
	u64 m = ((1ULL << 32) * ((1ULL << l) - d)) / d + 1;

	R.m = static_cast<u32>(m);
	R.sh1 = static_cast<u8>(l < 1 ? l : 1);
	R.sh2 = static_cast<u8>(l > 1 ? l - 1 : 0);
	return R;
}
EXPORT_SYMBOL(reciprocal_value);
