// SEVarno's mount-option rules on plain strings: which options of a text
// mount-data string are SEVarno's and how they are moved out of it, the
// option grammar with its conflicts and its storage order, the words that
// name a labelling behaviour, and the rewrite of /proc paths before their
// genfs lookup. superblock.cpp and inode_labels.cpp call them; the host
// tests check them as tables.
#pragma once

#include <varno/types.h>

namespace sevarno_rules {

// The option kinds, numbered as the mount-option token table numbers them.
enum class mount_option : int {
	unknown = 0,
	context = 1,
	fscontext = 2,
	defcontext = 3,
	rootcontext = 4,
	seclabel = 5,
};

struct option_word {
	const char *text; // the prefix ("...=") or the whole word
	size_t len;
	mount_option kind;
	u16 flag; // the superblock option bit
};

inline constexpr option_word option_words[] = {
	{"context=", 8, mount_option::context, 0x01},
	{"fscontext=", 10, mount_option::fscontext, 0x02},
	{"defcontext=", 11, mount_option::defcontext, 0x08},
	{"rootcontext=", 12, mount_option::rootcontext, 0x04},
	{"seclabel", 8, mount_option::seclabel, 0x10},
};

constexpr bool begins_with(const char *s, size_t len, const char *prefix, size_t prefix_len)
{
	if (len < prefix_len)
		return false;
	for (size_t i = 0; i < prefix_len; i++)
		if (s[i] != prefix[i])
			return false;
	return true;
}

// An option of the mount data is SEVarno's when it is at least as long
// as, and begins with, one of the option words.
constexpr bool is_sevarno_option(const char *s, size_t len)
{
	for (const auto &w : option_words)
		if (begins_with(s, len, w.text, w.len))
			return true;
	return false;
}

// Moves SEVarno's options out of orig (at most limit bytes are read; the
// string ends at a NUL or there): they go to copy, separated by "|", with
// every double quote dropped; the others to keep, separated by ",". An
// option ends at a comma outside double quotes or at the end. Both
// outputs are NUL-terminated and need room for limit + 1 bytes.
constexpr void split_mount_data(const char *orig, size_t limit, char *keep, char *copy)
{
	size_t keep_len = 0, copy_len = 0;
	size_t start = 0;
	bool in_quotes = false;
	for (size_t i = 0;; i++) {
		const bool end = i == limit || orig[i] == '\0';
		if (!end && orig[i] == '"')
			in_quotes = !in_quotes;
		if (!end && (orig[i] != ',' || in_quotes))
			continue;
		const char *opt = orig + start;
		const size_t len = i - start;
		if (is_sevarno_option(opt, len)) {
			if (copy_len)
				copy[copy_len++] = '|';
			for (size_t j = 0; j < len; j++)
				if (opt[j] != '"')
					copy[copy_len++] = opt[j];
		} else {
			if (keep_len)
				keep[keep_len++] = ',';
			for (size_t j = 0; j < len; j++)
				keep[keep_len++] = opt[j];
		}
		if (end)
			break;
		start = i + 1;
	}
	keep[keep_len] = '\0';
	copy[copy_len] = '\0';
}

// One piece of a "|"-separated option string: its kind and where its value
// begins (the whole piece must match: a value form needs its "=", the
// word "seclabel" must stand alone).
struct option_match {
	mount_option kind;
	size_t value_offset;
};

constexpr option_match match_option(const char *piece, size_t len)
{
	for (const auto &w : option_words) {
		if (!begins_with(piece, len, w.text, w.len))
			continue;
		if (w.kind == mount_option::seclabel && len != w.len)
			continue;
		return {w.kind, w.len};
	}
	return {mount_option::unknown, 0};
}

// Whether an option conflicts with those seen before it (seen: one bit
// per kind, 1 << kind): "context=" and "defcontext=" exclude each other and
// themselves; "fscontext=" and "rootcontext=" may each come once.
constexpr bool option_conflicts(unsigned seen, mount_option kind)
{
	const auto bit = [](mount_option k) { return 1u << static_cast<int>(k); };
	switch (kind) {
	case mount_option::context:
	case mount_option::defcontext:
		return seen & (bit(mount_option::context) | bit(mount_option::defcontext));
	case mount_option::fscontext:
	case mount_option::rootcontext:
		return seen & bit(kind);
	default:
		return false;
	}
}

// The order in which parsed context options are stored, with their bits.
inline constexpr option_word storage_order[] = {
	option_words[1], // fscontext
	option_words[0], // context
	option_words[3], // rootcontext
	option_words[2], // defcontext
};

// The words printed at set-up for labelling behaviour 1..7; null outside.
constexpr const char *behavior_words(unsigned behavior)
{
	constexpr const char *words[] = {
		nullptr,
		"uses xattr",
		"uses transition SIDs",
		"uses task SIDs",
		"uses genfs_contexts",
		"not configured for labeling",
		"uses mountpoint labeling",
		"uses native labeling",
	};
	return behavior < sizeof(words) / sizeof(words[0]) ? words[behavior] : nullptr;
}

// Whether a displayed context needs double quotes (it holds a comma).
constexpr bool needs_quotes(const char *context)
{
	for (; *context; context++)
		if (*context == ',')
			return true;
	return false;
}

// The /proc path looked up in the genfs rules: each digit right after the
// start becomes "/" and the start moves on by one, so "/1234/net/dev" is
// looked up as "//net/dev" and "/net/dev" as itself. Returns the new start
// inside path.
constexpr char *proc_lookup_path(char *path)
{
	while (path[0] && path[1] >= '0' && path[1] <= '9') {
		path[1] = '/';
		path++;
	}
	return path;
}

} // namespace sevarno_rules
