// Universally unique identifiers: 16 bytes, generated at random.
#pragma once

#include <varno/types.h>

// The first three fields little-endian (the firmware convention).
struct uuid_le {
	u8 b[16];
};

// All fields big-endian (the network convention).
struct uuid_be {
	u8 b[16];
};

static_assert(sizeof(struct uuid_le) == 16 && sizeof(struct uuid_be) == 16);

extern "C" {
// Random (version 4) identifiers.
void uuid_le_gen(struct uuid_le *u);
void uuid_be_gen(struct uuid_be *u);
}
