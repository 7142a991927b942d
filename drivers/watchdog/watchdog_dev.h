// Between the watchdog framework's registration side and its device files.
#pragma once

#include <varno/types.h>

struct class_;
struct watchdog_device;

extern struct class_ *watchdog_class;
extern dev_t watchdog_devt;

int watchdog_dev_register(struct watchdog_device *wdd);
void watchdog_dev_unregister(struct watchdog_device *wdd);
int watchdog_dev_init(void);
void watchdog_dev_exit(void);
