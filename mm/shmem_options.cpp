// tmpfs mount options: the option text, the size forms and the remount
// rules (see <varno/shmem_fs.h>).
#include <varno/digit_value.h>
#include <varno/printk.h>
#include <varno/shmem_options.h>
#include <varno/string.h>
#include <varno/types.h>

namespace {

constexpr unsigned int PAGE_BYTES_SHIFT = 12;

// A number in the size parser's bases (0x hexadecimal, leading 0 octal,
// else decimal), checked for overflow. *end is the first character after
// it; false for no digits or a value beyond 64 bits.
bool parse_number(const char *s, unsigned long long *out, const char **end)
{
	unsigned int base = 10;
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
		base = 16;
		s += 2;
	} else if (s[0] == '0') {
		base = 8;
	}
	unsigned long long v = 0;
	const char *p = s;
	for (; digit_value(*p) < static_cast<int>(base); p++) {
		if (__builtin_mul_overflow(v, base, &v) ||
		    __builtin_add_overflow(v, static_cast<unsigned long long>(digit_value(*p)), &v))
			return false;
	}
	if (p == s)
		return false;
	*out = v;
	*end = p;
	return true;
}

// A number with an optional k, m or g suffix, checked for overflow.
bool parse_suffixed(const char *s, unsigned long long *out, const char **end)
{
	unsigned long long v;
	if (!parse_number(s, &v, end))
		return false;
	unsigned int shift = 0;
	switch (**end) {
	case 'g':
	case 'G':
		shift = 30;
		break;
	case 'm':
	case 'M':
		shift = 20;
		break;
	case 'k':
	case 'K':
		shift = 10;
		break;
	default:
		break;
	}
	if (shift) {
		if (v > (~0ULL >> shift))
			return false;
		v <<= shift;
		(*end)++;
	}
	*out = v;
	return true;
}

bool parse_whole(const char *s, unsigned long long *out)
{
	const char *end;
	return parse_suffixed(s, out, &end) && *end == '\0';
}

bool parse_octal(const char *s, unsigned long long *out)
{
	unsigned long long v = 0;
	const char *p = s;
	for (; *p >= '0' && *p <= '7'; p++) {
		if (__builtin_mul_overflow(v, 8ULL, &v) || __builtin_add_overflow(v, 0ULL + (*p - '0'), &v))
			return false;
	}
	if (p == s || *p)
		return false;
	*out = v;
	return true;
}

// The next option: split at a comma unless a digit follows it.
char *next_option(char **rest)
{
	char *start = *rest;
	if (!start)
		return nullptr;
	char *p = start;
	for (;;) {
		char *comma = strchr(p, ',');
		if (!comma) {
			*rest = nullptr;
			return start;
		}
		if (comma[1] >= '0' && comma[1] <= '9') {
			p = comma + 1;
			continue;
		}
		*comma = '\0';
		*rest = comma + 1;
		return start;
	}
}

} // namespace

extern "C" bool shmem_parse_size(const char *value, unsigned long ram_pages, unsigned long *pages)
{
	const char *end;
	unsigned long long size;
	if (!parse_suffixed(value, &size, &end))
		return false;
	if (*end == '%') {
		end++;
		// value * RAM pages * 4096 / 100, refused rather than wrapped.
		unsigned long long bytes;
		if (__builtin_mul_overflow(size, static_cast<unsigned long long>(ram_pages), &bytes) ||
		    __builtin_mul_overflow(bytes, 1ULL << PAGE_BYTES_SHIFT, &bytes))
			return false;
		size = bytes / 100;
	}
	if (*end)
		return false;
	// Round up to whole pages without wrapping.
	*pages = static_cast<unsigned long>((size >> PAGE_BYTES_SHIFT) + ((size & 4095) ? 1 : 0));
	return true;
}

namespace {

// Drops the policy parsed so far when the whole option string fails.
int refuse_options(struct shmem_option_values *values, const struct shmem_policy_parser *policy)
{
	if (values->mpol && policy)
		policy->put(values->mpol);
	values->mpol = nullptr;
	return 1;
}

} // namespace

extern "C" int shmem_parse_option_text(char *options, struct shmem_option_values *values, unsigned long ram_pages,
				       bool remount, bool (*id_ok)(unsigned int id, bool group),
				       const struct shmem_policy_parser *policy)
{
	char *rest = options;
	char *this_char;
	while ((this_char = next_option(&rest)) != nullptr) {
		if (!*this_char)
			continue;
		char *value = strchr(this_char, '=');
		if (!value) {
			pr_err("tmpfs: No value for mount option '%s'\n", this_char);
			return refuse_options(values, policy);
		}
		*value++ = '\0';
		unsigned long long n;
		bool ok = true;
		if (!strcmp(this_char, "size")) {
			unsigned long pages;
			ok = shmem_parse_size(value, ram_pages, &pages);
			if (ok)
				values->max_blocks = pages;
		} else if (!strcmp(this_char, "nr_blocks")) {
			ok = parse_whole(value, &n);
			if (ok)
				values->max_blocks = static_cast<unsigned long>(n);
		} else if (!strcmp(this_char, "nr_inodes")) {
			ok = parse_whole(value, &n);
			if (ok)
				values->max_inodes = static_cast<unsigned long>(n);
		} else if (!strcmp(this_char, "mode")) {
			if (remount)
				continue;
			ok = parse_octal(value, &n);
			if (ok)
				values->mode = static_cast<unsigned short>(n & 07777);
		} else if (!strcmp(this_char, "uid") || !strcmp(this_char, "gid")) {
			if (remount)
				continue;
			const bool group = this_char[0] == 'g';
			const char *end;
			ok = parse_number(value, &n, &end) && !*end && n <= 0xffffffffULL;
			if (ok && id_ok && !id_ok(static_cast<unsigned int>(n), group))
				ok = false;
			if (ok && group) {
				values->gid = static_cast<unsigned int>(n);
				values->gid_set = true;
			} else if (ok) {
				values->uid = static_cast<unsigned int>(n);
				values->uid_set = true;
			}
		} else if (!strcmp(this_char, "mpol")) {
			struct mempolicy *mpol = nullptr;
			ok = policy && !policy->parse(value, &mpol);
			if (ok) {
				// The last mpol given wins.
				if (values->mpol)
					policy->put(values->mpol);
				values->mpol = mpol;
			}
		} else {
			pr_err("tmpfs: Bad mount option %s\n", this_char);
			return refuse_options(values, policy);
		}
		if (!ok) {
			pr_err("tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
			return refuse_options(values, policy);
		}
	}
	return 0;
}

extern "C" bool shmem_remount_allowed(unsigned long old_max_blocks, unsigned long old_max_inodes,
				      unsigned long used_blocks, unsigned long inodes_in_use,
				      unsigned long new_max_blocks, unsigned long new_max_inodes)
{
	if (used_blocks > new_max_blocks)
		return false;
	if (new_max_inodes < inodes_in_use)
		return false;
	// From no limit to a limit: the usage was never counted.
	if (new_max_blocks && !old_max_blocks)
		return false;
	if (new_max_inodes && !old_max_inodes)
		return false;
	return true;
}
