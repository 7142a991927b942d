// Parsing of link-layer addresses from text.
#pragma once

#include <varno/types.h>

extern "C" {
// true, with the six bytes stored in mac, when s starts with six pairs of
// hexadecimal digits separated by ":"; false, mac untouched, otherwise.
bool mac_pton(const char *s, u8 *mac);
}
