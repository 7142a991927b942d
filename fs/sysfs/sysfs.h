// What the sysfs files share.
#pragma once

#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/spinlock.h>

extern "C" {
extern spinlock_t sysfs_symlink_target_lock;
}
