// The kernel headers the video-mode and monitor tests read, after the C++
// library's own: the kernel's limit macros replace the library's identical
// values without a redefinition warning, and names the C library also
// uses are renamed to kern_<name> while the headers are read.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include <asm/setup.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/list.h>
#include <varno/pci.h>

#include "../../drivers/video/fbdev/core/fbmon_rules.h"
#include "../../drivers/video/fbdev/core/modedb_rules.h"
#include "kapi_rename_off.h"
