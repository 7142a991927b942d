// The firmware's persistent error-record store (the error record
// serialisation interface): records survive a reboot, so a fatal error's
// records can be read after it. Without a store every call answers
// -ENODEV, which callers take as an empty store.
#pragma once

#include <varno/types.h>

struct cper_record_header;

// The record store behind the interface. Records sit in slots that keep
// their place when another is cleared, so a walk over the ids stays valid
// while readers clear what they have read.
struct erst_store_ops {
	// Stores a whole record: 0 or an error.
	int (*write)(const struct cper_record_header *record);
	// The length of record `id`, copied into buf only when it fits;
	// -ENOENT when there is no such record.
	ssize_t (*read)(u64 id, void *buf, size_t buflen);
	int (*clear)(u64 id);
	int (*count)(void);
	// The id in slot `pos`: 1 with the id, 0 for an empty slot, -ENOENT
	// past the last slot.
	int (*id_at)(int pos, u64 *id);
};

// A record id that names no record: the end of a walk.
inline constexpr u64 APEI_ERST_INVALID_RECORD_ID = 0xffffffffffffffffULL;

extern "C" {
// Set by the "erst_disable" boot option, a failed start-up, or a start-up
// that finds no store it can use (no table, or one whose instructions
// this kernel does not run).
extern int erst_disable;
// The store in use; null when the machine has none.
extern const struct erst_store_ops *erst_store;

int erst_write(const struct cper_record_header *record);
ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen);
int erst_clear(u64 record_id);
int erst_get_record_count(void);
// A walk over the stored ids: next and end only between a successful
// begin and its end, with the position begin gave.
int erst_get_record_id_begin(int *pos);
int erst_get_record_id_next(int *pos, u64 *record_id);
void erst_get_record_id_end(void);

// Turns a firmware-reported memory error (a UEFI memory-error section of
// severity `sev`) into a logged machine-check record.
struct cper_sec_mem_err;
void apei_mce_report_mem_error(int sev, const struct cper_sec_mem_err *mem_err);
}
