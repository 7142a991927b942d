// The rules of hardware-monitor device names, checked by the class and
// by host tests.
#pragma once

namespace hwmon_rules {

// A given name must be non-empty and hold no character that would break
// the "<chip>-<bus>-<address>" names sensor tools build from it.
constexpr bool name_valid(const char *name)
{
	if (!*name)
		return false;
	for (const char *c = name; *c; c++)
		if (*c == '-' || *c == '*' || *c == ' ' || *c == '\t' || *c == '\n')
			return false;
	return true;
}

// The identifier in a device name "hwmon<id>", or -1 when the name does
// not have that form.
constexpr int id_of(const char *name)
{
	constexpr const char prefix[] = "hwmon";
	for (int i = 0; prefix[i]; i++)
		if (name[i] != prefix[i])
			return -1;
	const char *digits = name + sizeof(prefix) - 1;
	if (*digits < '0' || *digits > '9')
		return -1;
	long id = 0;
	for (; *digits >= '0' && *digits <= '9'; digits++) {
		id = id * 10 + (*digits - '0');
		if (id > 0x7fffffff)
			return -1;
	}
	return static_cast<int>(id);
}

} // namespace hwmon_rules
