// Directory-entry cookies: stable numbers standing for paths while a user
// (a profiler) is registered, turned back into names by lookup_dcookie.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct dcookie_user;
struct path;

extern "C" {
struct dcookie_user *dcookie_register(void);
void dcookie_unregister(struct dcookie_user *user);
int get_dcookie(const struct path *path, unsigned long *cookie);
long sys_lookup_dcookie(u64 cookie64, char __user *buf, size_t len);
}
