// The misc-device registry's state, for its own files and tests.
#pragma once

#include <varno/types.h>

struct class_;
struct device;

extern struct class_ *misc_class;

extern "C" int misc_init(void);
char *misc_devnode(struct device *dev, umode_t *mode);
