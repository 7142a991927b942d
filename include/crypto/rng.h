// The shared default random generator ("stdrng").
#pragma once

#include <varno/crypto.h>

extern "C" {
// The shared generator; valid while the caller holds a use.
extern struct crypto_rng *crypto_default_rng;

// Takes a use of the default generator, creating it on first use.
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
}
