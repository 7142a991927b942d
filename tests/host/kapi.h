// The kernel's interfaces as host tests see them.
//
// Kernel functions whose names the C library also uses are renamed in the
// host build to kern_<name> (libc_clash.syms). The generated
// kapi_rename_on.h maps those names, and the kernel's inline character
// classes, while the kernel headers are read; kapi_rename_off.h gives the
// C library its names back. Tests call kern_<name> for the kernel's.
#pragma once

// The C library's own declarations come first and stay untouched.
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kapi_rename_on.h"
#include <varno/ctype.h>
#include <varno/hexdump.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/types.h>
#include "kapi_rename_off.h"
