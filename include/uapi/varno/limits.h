// Name-length limits user programs see.
#pragma once

#define NAME_MAX 255  // bytes in one path component
#define PATH_MAX 4096 // bytes in a path name, with its NUL
