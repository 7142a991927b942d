// The /dev/kmsg line format and the level prefix of written messages:
// pure text handling, shared by the device and its tests.
#pragma once

#include <varno/types.h>

// The longest line one read returns.
inline constexpr size_t DEVKMSG_LINE_MAX = 8192;

// What the format needs of a record.
struct devkmsg_record {
	unsigned int prefix; // facility * 8 + level
	u64 seq;
	u64 ts_nsec;
	u8 flags; // enum log_flags
	const char *text;
	size_t text_len;
	const char *dict; // NUL-separated entries
	size_t dict_len;
};

// "<facility*8+level>" at the start of a written message.
struct devkmsg_prefix {
	int facility;
	int level;
	size_t skip; // bytes of prefix to drop
};

// Formats a record as a /dev/kmsg line into buf (never more than size
// bytes; a line that does not fit is cut); returns its length. `prev` is
// the flags of the record the reader got before.
size_t devkmsg_format(const struct devkmsg_record *rec, u8 prev, char *buf, size_t size);

// Parses the level prefix of a written message of len bytes (text[len] is
// NUL). Without one: facility 1 (user), the default level, nothing skipped.
struct devkmsg_prefix devkmsg_parse_prefix(const char *text, size_t len, int default_level);
