// The pure rules of the devices controller, shared by the kernel and its
// host tests: the exception line users write, the line "devices.list"
// shows, and how one exception matches an access.
#pragma once

#include <varno/types.h>

// Device types of an exception.
inline constexpr short DEVCG_DEV_BLOCK = 1;
inline constexpr short DEVCG_DEV_CHAR = 2;
inline constexpr short DEVCG_DEV_ALL = 4;
// Accesses.
inline constexpr short DEVCG_ACC_MKNOD = 1;
inline constexpr short DEVCG_ACC_READ = 2;
inline constexpr short DEVCG_ACC_WRITE = 4;
inline constexpr short DEVCG_ACC_MASK = DEVCG_ACC_MKNOD | DEVCG_ACC_READ | DEVCG_ACC_WRITE;
// A major or minor that stands for every number.
inline constexpr u32 DEVCG_ANY = ~0U;

struct dev_exception_rule {
	u32 major;
	u32 minor;
	short type;
	short access;
};

// The longest line "devices.list" shows: "X 4294967295:4294967295 rwm\n".
inline constexpr size_t DEVCG_LIST_LINE_MAX = 32;

extern "C" {
// Parses a line already stripped of surrounding white space. Returns 1 for
// the whole-group form ("a..."), 0 for a rule stored in *rule, -EINVAL for
// anything else.
int devcg_parse_line(const char *line, struct dev_exception_rule *rule);
// Whether the exception covers the whole access.
bool devcg_match_full(const struct dev_exception_rule *ex, short type, u32 major, u32 minor, short access);
// Whether the exception touches any part of the access (either side's
// "any" matches).
bool devcg_match_partial(const struct dev_exception_rule *ex, short type, u32 major, u32 minor, short access);
// The exception as a "devices.list" line; returns its length.
int devcg_format_line(char *buf, size_t size, const struct dev_exception_rule *ex);
}
