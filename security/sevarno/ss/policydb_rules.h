// The binary policy image's cursor and fixed header: the little-endian
// reads and writes every section is made of, the version range with what
// each version adds, the compatibility table (symbol sections and
// object-context kinds per version) and the checks on the fixed header.
// Freestanding and allocation-free: the kernel's reader and writer use
// these routines, and the host tests read the test policy writer's output
// with them.
#pragma once

#include <varno/types.h>
#include <uapi/varno/errno.h>

// A read or write position in a policy image: `data` is the next byte,
// `len` the bytes left. Integers in the image are little-endian; strings
// are counted and carry no terminator.
struct policy_file {
	char *data;
	size_t len;
};

// Copies `bytes` bytes from the image into `buf` and advances; -EINVAL
// when fewer remain (no message: the callers add theirs).
inline int next_entry(void *buf, struct policy_file *fp, size_t bytes)
{
	if (bytes > fp->len)
		return -EINVAL;
	__builtin_memcpy(buf, fp->data, bytes);
	fp->data += bytes;
	fp->len -= bytes;
	return 0;
}

// Copies `bytes` x `num` bytes from `buf` into the image and advances.
// The writer sizes its buffer from the image it was loaded from, and a
// written image can come out longer, so a copy that would not fit is not
// made: the cursor is spent instead (null `data`, `len` 0), every later
// write is dropped, and the writer reports the spent cursor at the end.
inline int put_entry(const void *buf, size_t bytes, size_t num, struct policy_file *fp)
{
	size_t len = bytes * num;
	if (!fp->data || len > fp->len) {
		fp->data = nullptr;
		fp->len = 0;
		return -ENOSPC;
	}
	__builtin_memcpy(fp->data, buf, len);
	fp->data += len;
	fp->len -= len;
	return 0;
}

// The policy image's magic number and target string.
inline constexpr u32 POLICYDB_MAGIC = 0xf97cff8cU;
inline constexpr char POLICYDB_STRING[] = "SE Varno";
inline constexpr u32 POLICYDB_STRING_LEN = 8;
static_assert(sizeof(POLICYDB_STRING) == POLICYDB_STRING_LEN + 1);

// Format versions and what each adds.
inline constexpr u32 POLICYDB_VERSION_BASE = 15;
inline constexpr u32 POLICYDB_VERSION_BOOL = 16;
inline constexpr u32 POLICYDB_VERSION_IPV6 = 17;
inline constexpr u32 POLICYDB_VERSION_NLCLASS = 18;
inline constexpr u32 POLICYDB_VERSION_MLS = 19;
inline constexpr u32 POLICYDB_VERSION_AVTAB = 20;
inline constexpr u32 POLICYDB_VERSION_RANGETRANS = 21;
inline constexpr u32 POLICYDB_VERSION_POLCAP = 22;
inline constexpr u32 POLICYDB_VERSION_PERMISSIVE = 23;
inline constexpr u32 POLICYDB_VERSION_BOUNDARY = 24;
inline constexpr u32 POLICYDB_VERSION_FILENAME_TRANS = 25;
inline constexpr u32 POLICYDB_VERSION_ROLETRANS = 26;
inline constexpr u32 POLICYDB_VERSION_NEW_OBJECT_DEFAULTS = 27;
inline constexpr u32 POLICYDB_VERSION_DEFAULT_TYPE = 28;
inline constexpr u32 POLICYDB_VERSION_CONSTRAINT_NAMES = 29;
inline constexpr u32 POLICYDB_VERSION_MIN = POLICYDB_VERSION_BASE;
inline constexpr u32 POLICYDB_VERSION_MAX = POLICYDB_VERSION_CONSTRAINT_NAMES;

// Configuration bits of the header.
inline constexpr u32 POLICYDB_CONFIG_MLS = 1;
inline constexpr u32 REJECT_UNKNOWN = 2;
inline constexpr u32 ALLOW_UNKNOWN = 4;
inline constexpr u32 POLICYDB_CONFIG_UNKNOWN_MASK = REJECT_UNKNOWN | ALLOW_UNKNOWN;

// Symbol spaces, in file order.
inline constexpr unsigned SYM_COMMONS = 0;
inline constexpr unsigned SYM_CLASSES = 1;
inline constexpr unsigned SYM_ROLES = 2;
inline constexpr unsigned SYM_TYPES = 3;
inline constexpr unsigned SYM_USERS = 4;
inline constexpr unsigned SYM_BOOLS = 5;
inline constexpr unsigned SYM_LEVELS = 6;
inline constexpr unsigned SYM_CATS = 7;
inline constexpr unsigned SYM_NUM = 8;

// Object-context kinds (index into `ocontexts`).
inline constexpr unsigned OCON_ISID = 0;
inline constexpr unsigned OCON_FS = 1;
inline constexpr unsigned OCON_PORT = 2;
inline constexpr unsigned OCON_NETIF = 3;
inline constexpr unsigned OCON_NODE = 4;
inline constexpr unsigned OCON_FSUSE = 5;
inline constexpr unsigned OCON_NODE6 = 6;
inline constexpr unsigned OCON_NUM = 7;

// File-system labelling behaviours (kind 5 entries).
inline constexpr u32 SECURITY_FS_USE_XATTR = 1;
inline constexpr u32 SECURITY_FS_USE_TRANS = 2;
inline constexpr u32 SECURITY_FS_USE_TASK = 3;
inline constexpr u32 SECURITY_FS_USE_GENFS = 4;
inline constexpr u32 SECURITY_FS_USE_NONE = 5;
inline constexpr u32 SECURITY_FS_USE_MNTPOINT = 6;
inline constexpr u32 SECURITY_FS_USE_NATIVE = 7;

// Constraint expression kinds and the names-term flag of validate-
// transition constraints; the deepest expression the evaluator holds.
inline constexpr u32 CEXPR_NOT = 1;
inline constexpr u32 CEXPR_AND = 2;
inline constexpr u32 CEXPR_OR = 3;
inline constexpr u32 CEXPR_ATTR = 4;
inline constexpr u32 CEXPR_NAMES = 5;
inline constexpr u32 CEXPR_XTARGET = 0x10;
inline constexpr int CEXPR_MAXDEPTH = 5;

// A permission names one bit of a 32-bit access vector: its value is the
// bit number plus one, and a class or common has at most this many values.
inline constexpr u32 POLICYDB_PERM_MAX = 32;

// Bits of a type record's property word (version 24 and later).
inline constexpr u32 TYPEDATUM_PROPERTY_PRIMARY = 1;
inline constexpr u32 TYPEDATUM_PROPERTY_ATTRIBUTE = 2;

// The fixed header as it lies in the image (all little-endian), up to the
// capability bitmap.
struct policydb_header_image {
	u32 magic;
	u32 string_len;
	char string[POLICYDB_STRING_LEN];
	u32 version;
	u32 config;
	u32 sym_num;
	u32 ocon_num;
};
static_assert(sizeof(policydb_header_image) == 32);
static_assert(__builtin_offsetof(policydb_header_image, string_len) == 4);
static_assert(__builtin_offsetof(policydb_header_image, string) == 8);
static_assert(__builtin_offsetof(policydb_header_image, version) == 16);
static_assert(__builtin_offsetof(policydb_header_image, config) == 20);
static_assert(__builtin_offsetof(policydb_header_image, sym_num) == 24);
static_assert(__builtin_offsetof(policydb_header_image, ocon_num) == 28);

// Number of symbol sections and object-context kinds of one version.
struct policydb_compat_info {
	u32 version;
	u32 sym_num;
	u32 ocon_num;
};

inline constexpr policydb_compat_info policydb_compat[] = {
	{15, 5, 6}, {16, 6, 6}, {17, 6, 7}, {18, 6, 7}, {19, 8, 7},
	{20, 8, 7}, {21, 8, 7}, {22, 8, 7}, {23, 8, 7}, {24, 8, 7},
	{25, 8, 7}, {26, 8, 7}, {27, 8, 7}, {28, 8, 7}, {29, 8, 7},
};

// The table's entry for `version`, or null when it has none.
constexpr const policydb_compat_info *policydb_lookup_compat(u32 version)
{
	for (const auto &info : policydb_compat)
		if (info.version == version)
			return &info;
	return nullptr;
}

static_assert(policydb_lookup_compat(POLICYDB_VERSION_MIN)->sym_num == 5);
static_assert(policydb_lookup_compat(POLICYDB_VERSION_MAX)->ocon_num == 7);
static_assert(policydb_lookup_compat(POLICYDB_VERSION_MAX + 1) == nullptr);

namespace policydb_rules {

inline u32 le32_at(const void *p)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}

inline void put_le32(void *p, u32 v)
{
	unsigned char *b = static_cast<unsigned char *>(p);
	b[0] = u8(v);
	b[1] = u8(v >> 8);
	b[2] = u8(v >> 16);
	b[3] = u8(v >> 24);
}

// Reads one little-endian u32 from the cursor.
inline int read_u32(struct policy_file *fp, u32 *out)
{
	unsigned char b[4];
	int rc = next_entry(b, fp, sizeof(b));
	if (rc)
		return rc;
	*out = le32_at(b);
	return 0;
}

// Where the fixed header check stopped, so that the caller can log the
// message that belongs to the fault.
enum class header_fault {
	none,
	short_magic,    // fewer than 8 bytes (no message)
	bad_magic,
	bad_string_len,
	short_string,   // truncated target string
	bad_string,
	short_sizes,    // fewer than 16 bytes for version and sizes (no message)
	bad_version,
	mls_too_old,    // MLS bit with a version below 19
	no_compat,      // no compatibility entry
	bad_sizes,      // section counts differ from the compatibility entry
};

// The fixed header as read.
struct policy_header {
	u32 magic;
	u32 string_len;
	u32 version;
	u32 config;
	u32 sym_num;
	u32 ocon_num;
};

// Magic and target string length.
inline header_fault read_header_magic(struct policy_file *fp, policy_header *h)
{
	unsigned char b[8];
	if (next_entry(b, fp, sizeof(b)))
		return header_fault::short_magic;
	h->magic = le32_at(b);
	h->string_len = le32_at(b + 4);
	if (h->magic != POLICYDB_MAGIC)
		return header_fault::bad_magic;
	if (h->string_len != POLICYDB_STRING_LEN)
		return header_fault::bad_string_len;
	return header_fault::none;
}

// The target string, POLICYDB_STRING_LEN bytes read into `str` (which
// has room for a terminator, added here).
inline header_fault read_header_string(struct policy_file *fp, char *str)
{
	if (next_entry(str, fp, POLICYDB_STRING_LEN))
		return header_fault::short_string;
	str[POLICYDB_STRING_LEN] = 0;
	for (u32 i = 0; i < POLICYDB_STRING_LEN; i++)
		if (str[i] != POLICYDB_STRING[i])
			return header_fault::bad_string;
	return header_fault::none;
}

// Version, configuration and the two section counts; the version range
// and the MLS gate.
inline header_fault read_header_version(struct policy_file *fp, policy_header *h)
{
	unsigned char b[16];
	if (next_entry(b, fp, sizeof(b)))
		return header_fault::short_sizes;
	h->version = le32_at(b);
	h->config = le32_at(b + 4);
	h->sym_num = le32_at(b + 8);
	h->ocon_num = le32_at(b + 12);
	if (h->version < POLICYDB_VERSION_MIN || h->version > POLICYDB_VERSION_MAX)
		return header_fault::bad_version;
	if ((h->config & POLICYDB_CONFIG_MLS) && h->version < POLICYDB_VERSION_MLS)
		return header_fault::mls_too_old;
	return header_fault::none;
}

// Checks the section counts against the compatibility table.
inline header_fault check_header_sizes(const policy_header &h, const policydb_compat_info **out)
{
	const policydb_compat_info *info = policydb_lookup_compat(h.version);
	*out = info;
	if (!info)
		return header_fault::no_compat;
	if (h.sym_num != info->sym_num || h.ocon_num != info->ocon_num)
		return header_fault::bad_sizes;
	return header_fault::none;
}

// Name-based transition hash: stype ^ ttype ^ tclass, then per byte c of
// the name h = (h + (c << 4) + (c >> 4)) * 11, masked to the bucket count.
inline u32 filenametr_hash_value(u32 stype, u32 ttype, u16 tclass, const char *name, u32 size)
{
	u32 h = stype ^ ttype ^ tclass;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
		u32 c = *p;
		h = (h + (c << 4) + (c >> 4)) * 11;
	}
	return h & (size - 1);
}

// Range transition hash, masked to the bucket count.
inline u32 rangetr_hash_value(u32 source_type, u32 target_type, u32 target_class, u32 size)
{
	return (source_type + (target_type << 3) + (target_class << 5)) & (size - 1);
}

// One term of a constraint expression against the reader's depth rules:
// `depth` starts at -1 and must end at 0. A names term may carry the
// transition-target flag only in a validate-transition constraint.
// Returns 0 or -EINVAL.
inline int constraint_depth_step(int *depth, u32 kind, u32 attr, bool allowxtarget)
{
	switch (kind) {
	case CEXPR_NOT:
		return *depth < 0 ? -EINVAL : 0;
	case CEXPR_AND:
	case CEXPR_OR:
		if (*depth < 1)
			return -EINVAL;
		(*depth)--;
		return 0;
	case CEXPR_ATTR:
	case CEXPR_NAMES:
		if (kind == CEXPR_NAMES && !allowxtarget && (attr & CEXPR_XTARGET))
			return -EINVAL;
		if (*depth == CEXPR_MAXDEPTH - 1)
			return -EINVAL;
		(*depth)++;
		return 0;
	default:
		return -EINVAL;
	}
}

// Whether a symbol section may announce `nprim` values in an image of
// `image_len` bytes. Values no record carries are allowed, but each value
// takes a slot in every index built after the symbol sections, so a count
// beyond the image's own size describes no real policy and is refused
// before anything is sized by it. Class and type values are 16 bits
// wherever rules and class lookups carry them.
inline bool symbol_nprim_ok(unsigned sym, u32 nprim, size_t image_len)
{
	if ((sym == SYM_CLASSES || sym == SYM_TYPES) && nprim > 0xffffU)
		return false;
	return nprim <= image_len;
}

// The most steps a bounds walk takes before it calls the chain too deep
// or looped.
inline constexpr int POLICYDB_BOUNDS_MAXDEPTH = 4;

} // namespace policydb_rules
