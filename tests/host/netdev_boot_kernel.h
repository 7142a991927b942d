// The kernel headers the boot-setting tests use, read after the C++
// library's own (see containers_kernel.h for why it is a system header).
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <varno/netdevice.h>
#include "kapi_rename_off.h"
