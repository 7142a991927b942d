// TOMOYO's names, patterns and values: the module's interface over the
// text rules of util_rules.h, with the interning and allocation they need.
#include <varno/dcache.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "common.h"

extern "C" bool tomoyo_correct_word2(const char *string, size_t len)
{
	return tomoyo_rules::correct_word2(string, len);
}

extern "C" bool tomoyo_correct_word(const char *string)
{
	return tomoyo_rules::correct_word(string);
}

extern "C" bool tomoyo_correct_path(const char *filename)
{
	return tomoyo_rules::correct_path(filename);
}

extern "C" bool tomoyo_domain_def(const unsigned char *buffer)
{
	return tomoyo_rules::domain_def(reinterpret_cast<const char *>(buffer));
}

extern "C" bool tomoyo_correct_domain(const unsigned char *domainname)
{
	return tomoyo_rules::correct_domain(reinterpret_cast<const char *>(domainname));
}

extern "C" void tomoyo_fill_path_info(struct tomoyo_path_info *ptr)
{
	const char *name = ptr->name;
	const size_t len = strlen(name);
	const size_t const_len = tomoyo_rules::const_length(name);
	// A constant part beyond 16 bits is cut at a component start; matching
	// then compares the rest component by component, which gives the same
	// answer.
	ptr->const_len = tomoyo_rules::const_len_field(name, const_len);
	ptr->is_dir = len && name[len - 1] == '/';
	ptr->is_patterned = const_len < len;
	ptr->hash = full_name_hash(name, static_cast<unsigned int>(len));
}

extern "C" bool tomoyo_file_matches_pattern2(const char *filename, const char *filename_end, const char *pattern,
					     const char *pattern_end)
{
	return tomoyo_rules::file_matches_pattern2(filename, filename_end, pattern, pattern_end);
}

extern "C" bool tomoyo_file_matches_pattern(const char *filename, const char *filename_end, const char *pattern,
					    const char *pattern_end)
{
	return tomoyo_rules::file_matches_pattern(filename, filename_end, pattern, pattern_end);
}

extern "C" bool tomoyo_path_matches_pattern(const struct tomoyo_path_info *filename,
					    const struct tomoyo_path_info *pattern)
{
	if (!pattern->is_patterned)
		return !tomoyo_pathcmp(filename, pattern);
	if (filename->is_dir != pattern->is_dir)
		return false;
	return tomoyo_rules::path_matches_pattern(filename->name, pattern->name, pattern->const_len);
}

extern "C" char *tomoyo_read_token(struct tomoyo_acl_param *param)
{
	return tomoyo_rules::read_token(&param->data);
}

extern "C" const struct tomoyo_path_info *tomoyo_get_domainname(struct tomoyo_acl_param *param)
{
	const char *start = tomoyo_rules::read_domainname(&param->data);
	if (tomoyo_rules::correct_domain(start))
		return tomoyo_get_name(start);
	return nullptr;
}

extern "C" bool tomoyo_str_starts(char **src, const char *find)
{
	return tomoyo_rules::str_starts(src, find);
}

extern "C" bool tomoyo_permstr(const char *string, const char *keyword)
{
	return tomoyo_rules::permstr(string, keyword);
}

extern "C" void tomoyo_normalize_line(unsigned char *buffer)
{
	tomoyo_rules::normalize_line(buffer);
}

extern "C" u8 tomoyo_parse_ulong(unsigned long *result, char **str)
{
	return tomoyo_rules::parse_ulong(result, str);
}

extern "C" bool tomoyo_parse_name_union(struct tomoyo_acl_param *param, struct tomoyo_name_union *ptr)
{
	if (param->data[0] == '@') {
		param->data++;
		ptr->group = tomoyo_get_group(param, TOMOYO_PATH_GROUP);
		return ptr->group != nullptr;
	}
	const char *filename = tomoyo_read_token(param);
	if (!tomoyo_correct_word(filename))
		return false;
	ptr->filename = tomoyo_get_name(filename);
	return ptr->filename != nullptr;
}

extern "C" bool tomoyo_parse_number_union(struct tomoyo_acl_param *param, struct tomoyo_number_union *ptr)
{
	memset(ptr, 0, sizeof(*ptr));
	if (param->data[0] == '@') {
		param->data++;
		ptr->group = tomoyo_get_group(param, TOMOYO_NUMBER_GROUP);
		return ptr->group != nullptr;
	}
	char *data = tomoyo_read_token(param);
	return tomoyo_rules::parse_number_range(data, ptr->values, ptr->value_type);
}

extern "C" bool tomoyo_parse_ipaddr_union(struct tomoyo_acl_param *param, struct tomoyo_ipaddr_union *ptr)
{
	// Unused bytes stay zero so that equal ranges compare equal whole.
	memset(ptr->ip, 0, sizeof(ptr->ip));
	const char *address = tomoyo_read_token(param);
	return tomoyo_rules::parse_ip_range(address, ptr->ip[0], ptr->ip[1], &ptr->is_ipv6);
}

extern "C" void tomoyo_print_ulong(char *buffer, int buffer_len, unsigned long value, u8 type)
{
	tomoyo_rules::print_ulong(buffer, buffer_len, value, type);
}

extern "C" void tomoyo_print_ip(char *buf, unsigned int size, const struct tomoyo_ipaddr_union *ptr)
{
	const size_t len = ptr->is_ipv6 ? 16 : 4;
	// A NUL in place of the "-" ends the text after the minimum.
	const char separator = memcmp(ptr->ip[0], ptr->ip[1], len) ? '-' : '\0';
	if (ptr->is_ipv6)
		snprintf(buf, size, "%pI6c%c%pI6c", ptr->ip[0], separator, ptr->ip[1]);
	else
		snprintf(buf, size, "%pI4%c%pI4", ptr->ip[0], separator, ptr->ip[1]);
}

extern "C" char *tomoyo_encode2(const char *str, int str_len)
{
	if (!str || str_len < 0)
		return nullptr;
	const auto *bytes = reinterpret_cast<const unsigned char *>(str);
	const size_t len = tomoyo_rules::encoded_length(bytes, static_cast<size_t>(str_len));
	// Room for the NUL and ten more bytes, so that a "/" can be appended.
	char *cp = static_cast<char *>(kzalloc(len + 11, GFP_NOFS));
	if (!cp)
		return nullptr;
	tomoyo_rules::encode_into(cp, bytes, static_cast<size_t>(str_len));
	return cp;
}

extern "C" char *tomoyo_encode(const char *str)
{
	return str ? tomoyo_encode2(str, static_cast<int>(strlen(str))) : nullptr;
}

extern "C" void tomoyo_convert_time(s64 time, struct tomoyo_time *stamp)
{
	tomoyo_rules::convert_time(time, stamp);
}
