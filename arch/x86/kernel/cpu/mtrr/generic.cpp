// Memory-type range registers: the type lookup. Present form: the
// registers are never read, so every range answers "not read" (0xff) and
// callers treat it as no MTRR information.
#include <asm/mtrr.h>

extern "C" u8 mtrr_type_lookup(u64, u64)
{
	return 0xff;
}
