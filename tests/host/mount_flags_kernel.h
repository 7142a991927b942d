// The mount-flag decoding, read after the C++ library's headers: as a
// system header, the kernel's limit macros replace the library's.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include "../../fs/mount_flags.h"
#include "kapi_rename_off.h"
