// The kinds of persistent-store records, the file names they are shown
// under, and the sizing of the text a dump compresses.
#pragma once

#include <varno/types.h>

enum pstore_type_id {
	PSTORE_TYPE_DMESG = 0,
	PSTORE_TYPE_MCE = 1,
	PSTORE_TYPE_CONSOLE = 2,
	PSTORE_TYPE_FTRACE = 3,
	PSTORE_TYPE_PPC_RTAS = 4,
	PSTORE_TYPE_PPC_OF = 5,
	PSTORE_TYPE_PPC_COMMON = 6,
	PSTORE_TYPE_UNKNOWN = 255,
};

extern "C" {
// Writes the name a record of this type, back end and identifier is shown
// under (compressed: a log record left compressed); snprintf's result.
int pstore_record_name(char *buf, size_t size, enum pstore_type_id type, const char *psname, u64 id,
		       bool compressed);
// The size of the uncompressed buffer for a back-end buffer of bufsize
// bytes: the log text expected to compress into it.
size_t pstore_uncompressed_size(size_t bufsize);
}
