// Support for the resource tree and architecture set-up tests: the kernel
// messages the code under test printed, with their level markers removed.
#pragma once

#include "printk_capture.h"
