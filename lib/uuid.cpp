// Random (version 4) UUIDs from the pseudo-random generator.
#include <varno/export.h>
#include <varno/prandom.h>
#include <varno/uuid.h>

namespace {

// The variant bits (10 in the top of byte 8) are common to both orders.
void uuid_gen_common(u8 b[16])
{
	prandom_bytes(b, 16);
	b[8] = static_cast<u8>((b[8] & 0x3f) | 0x80);
}

} // namespace

// The version nibble is the top of the time_hi field, which starts at
// byte 6 and is stored little-endian here.
extern "C" void uuid_le_gen(struct uuid_le *u)
{
	uuid_gen_common(u->b);
	u->b[7] = static_cast<u8>((u->b[7] & 0x0f) | 0x40);
}
EXPORT_SYMBOL(uuid_le_gen);

extern "C" void uuid_be_gen(struct uuid_be *u)
{
	uuid_gen_common(u->b);
	u->b[6] = static_cast<u8>((u->b[6] & 0x0f) | 0x40);
}
EXPORT_SYMBOL(uuid_be_gen);
