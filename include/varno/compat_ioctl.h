// ioctl for 32-bit programs: the table of commands that pass through
// unchanged, the translators of the records that differ, and the scratch
// space below the 32-bit caller's stack that translators build native
// records in.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct file;

extern "C" {
// Whether the transformed command is one a 32-bit caller passes unchanged.
bool compat_ioctl_check_table(unsigned int xcmd);
int init_sys32_ioctl_cmp(const void *p, const void *q);
long do_ioctl_trans(unsigned int fd, unsigned int cmd, u32 arg, struct file *file);
long compat_ioctl_preallocate(struct file *file, unsigned int cmd, u32 arg);
}
