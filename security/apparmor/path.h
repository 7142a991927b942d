// AppArmor path names: how an object's name is built for matching
// (path.cpp). The flags come from the caller and the profile.
#pragma once

#include <varno/types.h>

#include "path_rules.h"

struct path;

extern "C" {
// Names `path` as `flags` ask. *buffer is the caller's afterwards and is
// freed by the caller even on error (kfree); *name points into it (on error
// at the partial name, or the buffer start); *info says why naming failed.
// 0 or a negative error.
int aa_path_name(const struct path *path, int flags, char **buffer, const char **name, const char **info);
}
