// Per-task I/O counts.
#pragma once

#include <varno/types.h>

struct task_io_accounting {
	u64 rchar;  // bytes passed by read-type calls
	u64 wchar;  // bytes passed by write-type calls
	u64 syscr;  // read-type calls
	u64 syscw;  // write-type calls
	u64 read_bytes;
	u64 write_bytes;
	u64 cancelled_write_bytes;
};
