// The sleeping-lock headers for host tests that include them beside the
// C++ library's: read as a system header, so that the kernel's limit
// macros replace the library's identical values without a redefinition
// warning, with the names the C library also uses renamed meanwhile.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/mutex.h>
#include "kapi_rename_off.h"
