// The version magic a module records and the loader compares.
#pragma once

#include <generated/compile.h>

#define VERMAGIC_STRING UTS_RELEASE " SMP mod_unload modversions "
