// The pure rules of the devices controller (see <varno/device_cgroup_rules.h>).
#include <varno/ctype.h>
#include <varno/device_cgroup_rules.h>
#include <varno/errno.h>
#include <varno/sprintf.h>

namespace {

constexpr int NUMBER_DIGITS_MAX = 11;

// A major or minor: "*" or up to 11 decimal digits that fit 32 bits.
// Advances *p past it; false when malformed.
bool parse_number(const char **p, u32 *out)
{
	const char *s = *p;
	if (*s == '*') {
		*out = DEVCG_ANY;
		*p = s + 1;
		return true;
	}
	u64 value = 0;
	int digits = 0;
	for (; isdigit(*s); s++) {
		if (++digits > NUMBER_DIGITS_MAX)
			return false;
		value = value * 10 + static_cast<u64>(*s - '0');
	}
	if (!digits || value > 0xffffffffULL)
		return false;
	*out = static_cast<u32>(value);
	*p = s;
	return true;
}

bool types_match(const struct dev_exception_rule *ex, short type)
{
	if ((type & DEVCG_DEV_BLOCK) && !(ex->type & DEVCG_DEV_BLOCK))
		return false;
	if ((type & DEVCG_DEV_CHAR) && !(ex->type & DEVCG_DEV_CHAR))
		return false;
	return true;
}

void put_number(char *buf, size_t size, u32 n)
{
	if (n == DEVCG_ANY)
		scnprintf(buf, size, "*");
	else
		scnprintf(buf, size, "%u", n);
}

} // namespace

extern "C" int devcg_parse_line(const char *line, struct dev_exception_rule *rule)
{
	const char *p = line;
	*rule = {};
	switch (*p++) {
	case 'a':
		return 1;
	case 'b':
		rule->type = DEVCG_DEV_BLOCK;
		break;
	case 'c':
		rule->type = DEVCG_DEV_CHAR;
		break;
	default:
		return -EINVAL;
	}
	if (!isspace(*p++))
		return -EINVAL;
	if (!parse_number(&p, &rule->major) || *p++ != ':')
		return -EINVAL;
	if (!parse_number(&p, &rule->minor) || !isspace(*p++))
		return -EINVAL;
	// One to three letters; a fourth character is not read.
	int letters = 0;
	for (; letters < 3 && *p && *p != '\n'; letters++, p++) {
		switch (*p) {
		case 'r':
			rule->access |= DEVCG_ACC_READ;
			break;
		case 'w':
			rule->access |= DEVCG_ACC_WRITE;
			break;
		case 'm':
			rule->access |= DEVCG_ACC_MKNOD;
			break;
		default:
			return -EINVAL;
		}
	}
	return letters ? 0 : -EINVAL;
}

extern "C" bool devcg_match_full(const struct dev_exception_rule *ex, short type, u32 major, u32 minor,
				 short access)
{
	if (!types_match(ex, type))
		return false;
	if (ex->major != DEVCG_ANY && ex->major != major)
		return false;
	if (ex->minor != DEVCG_ANY && ex->minor != minor)
		return false;
	return !(access & ~ex->access);
}

extern "C" bool devcg_match_partial(const struct dev_exception_rule *ex, short type, u32 major, u32 minor,
				    short access)
{
	if (!types_match(ex, type))
		return false;
	if (ex->major != DEVCG_ANY && major != DEVCG_ANY && ex->major != major)
		return false;
	if (ex->minor != DEVCG_ANY && minor != DEVCG_ANY && ex->minor != minor)
		return false;
	return (access & ex->access) != 0;
}

extern "C" int devcg_format_line(char *buf, size_t size, const struct dev_exception_rule *ex)
{
	char type = 'X';
	if (ex->type == DEVCG_DEV_ALL)
		type = 'a';
	else if (ex->type == DEVCG_DEV_CHAR)
		type = 'c';
	else if (ex->type == DEVCG_DEV_BLOCK)
		type = 'b';
	char major[12], minor[12], access[4];
	put_number(major, sizeof(major), ex->major);
	put_number(minor, sizeof(minor), ex->minor);
	int n = 0;
	if (ex->access & DEVCG_ACC_READ)
		access[n++] = 'r';
	if (ex->access & DEVCG_ACC_WRITE)
		access[n++] = 'w';
	if (ex->access & DEVCG_ACC_MKNOD)
		access[n++] = 'm';
	access[n] = '\0';
	return scnprintf(buf, size, "%c %s:%s %s\n", type, major, minor, access);
}
