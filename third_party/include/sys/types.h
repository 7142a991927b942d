/* The POSIX types the third-party libraries' headers name (LP64). */
#ifndef VARNO_THIRD_PARTY_SYS_TYPES_H
#define VARNO_THIRD_PARTY_SYS_TYPES_H
#include <stddef.h>
typedef long ssize_t;
typedef long off_t;
typedef int pid_t;
typedef long clock_t;
#endif
