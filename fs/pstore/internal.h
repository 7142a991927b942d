// What the pstore file system and its platform side share.
#pragma once

#include <varno/pstore.h>
#include <varno/time.h>
#include <varno/types.h>

extern "C" {
// The registered back end, or none (pstore_lock).
extern struct pstore_info *psinfo;
// How much of the log one dump saves.
extern unsigned long kmsg_bytes;

void pstore_set_kmsg_bytes(int bytes);
bool pstore_is_mounted(void);
// Makes a file for every record of the back end; quiet: a record already
// shown is no failure.
void pstore_get_records(int quiet);
int pstore_mkfile(enum pstore_type_id type, char *psname, u64 id, int count, char *data, bool compressed,
		  size_t size, struct timespec time, struct pstore_info *psi);
// Applies the mount options: "kmsg_bytes=%u"; anything else, and a value
// that is not a number, is ignored.
void pstore_parse_options(char *options);
}
