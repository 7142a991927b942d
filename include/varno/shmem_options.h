// tmpfs mount-option text and remount rules: pure logic, kept apart from
// the file system so that it can be tested on its own (mm/shmem_options.cpp).
#pragma once

struct mempolicy;

// The parsed values of a mount-option string (mm/shmem_options.cpp).
struct shmem_option_values {
	unsigned long max_blocks;
	unsigned long max_inodes;
	unsigned short mode; // permission bits
	unsigned int uid;
	unsigned int gid;
	bool uid_set;
	bool gid_set;
	// The policy of the last mpol option (null: none or the default); on
	// success the caller owns its reference.
	struct mempolicy *mpol;
};

// How the mpol option's text becomes a policy: parse answers 0 with a new
// policy (or null for the default) or non-zero when it refuses the text,
// which it leaves as given; put drops a policy parse made.
struct shmem_policy_parser {
	int (*parse)(char *text, struct mempolicy **mpol);
	void (*put)(struct mempolicy *mpol);
};

extern "C" {
// Parses options (changed in place) into *values, which holds the current
// settings on entry. ram_pages is the machine's RAM in pages; id_ok, when
// not null, says whether an owner id maps. mode, uid and gid are ignored
// on remount. A later mpol replaces an earlier one; without a policy
// parser every mpol text is refused. Returns 0, or 1 after printing the
// reason, with any policy parsed on the way dropped and values->mpol null.
int shmem_parse_option_text(char *options, struct shmem_option_values *values, unsigned long ram_pages,
			    bool remount, bool (*id_ok)(unsigned int id, bool group),
			    const struct shmem_policy_parser *policy);
// A size option's value: bytes (with k/m/g suffix, or a percentage of
// ram_pages) rounded up to pages. False when malformed or out of range.
bool shmem_parse_size(const char *value, unsigned long ram_pages, unsigned long *pages);

// Remount rules: false when the new limits cannot apply to the usage.
bool shmem_remount_allowed(unsigned long old_max_blocks, unsigned long old_max_inodes, unsigned long used_blocks,
			   unsigned long inodes_in_use, unsigned long new_max_blocks, unsigned long new_max_inodes);
}
