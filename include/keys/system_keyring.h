// The system keyring and the certificates built into the image.
#pragma once

#include <varno/types.h>

struct key;

extern "C" {
// ".system_keyring": only trusted keys may be linked in.
extern struct key *system_trusted_keyring;
// DER certificates back to back, made by the build.
extern const u8 system_certificate_list[];
extern const size_t system_certificate_list_size;
}
