// The crypto API as the host tests see it, read after the C++ library's
// own headers with the clashing names renamed.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <crypto/aes.h>
#include <crypto/algapi.h>
#include <crypto/compress.h>
#include <crypto/hash.h>
#include <crypto/rng.h>
#include <crypto/scatterwalk.h>
#include <crypto/skcipher.h>
#include <varno/crypto.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/scatterlist.h>
#include "../../crypto/builtin.h"
#include "../../crypto/internal.h"
#include "../../crypto/chain_cipher_ktest.h"
#include "../../crypto/shash_wrap_ktest.h"
#include "../../crypto/tag_hash_ktest.h"
#include "../../crypto/testmgr_records.h"
#include "kapi_rename_off.h"
