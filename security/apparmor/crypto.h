// AppArmor policy digests: SHA-1 over the stream version and a profile's
// policy data, when hashing could be set up at boot.
#pragma once

#include <varno/types.h>

struct aa_profile;

extern "C" {
// The digest size, 0 while hashing is off.
unsigned int aa_hash_size(void);
// Sets profile->hash to the digest of version (4 little-endian bytes) and
// [start, start + len); with hashing off leaves no digest and returns 0.
// Otherwise 0, -ENOMEM or the digest service's error (no digest then).
int aa_calc_profile_hash(struct aa_profile *profile, u32 version, void *start, size_t len);
} // extern "C"
