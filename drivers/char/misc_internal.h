// The misc-device registry's state, for its own files and tests.
#pragma once

#include <varno/types.h>

struct class_;
struct device;
struct seq_operations;

extern struct class_ *misc_class;
// The walk that /proc/misc serves.
extern const struct seq_operations misc_seq_ops;

extern "C" int misc_init(void);
char *misc_devnode(struct device *dev, umode_t *mode);
