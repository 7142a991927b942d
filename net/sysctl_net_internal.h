// The network setting root's own state, shared with its tests.
#pragma once

#include <varno/sysctl.h>

// The empty table that makes the common tree's "net" directory; its
// parent is that directory, which every namespace's links hang from.
extern struct ctl_table_header *net_header;
