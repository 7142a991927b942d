// The mount-tree headers the propagation tests use, read after the C++
// library's own: as a system header, the kernel's limit macros replace the
// library's without a warning.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include "../../fs/pnode.h"
#include "kapi_rename_off.h"
