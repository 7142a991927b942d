// The memory reserved at boot for a crash kernel, sized and placed from
// "crashkernel=".
#include <varno/errno.h>
#include <varno/ctype.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/crash_reserve.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
struct resource crashk_res = {0, 0, "Crash kernel", RESF_BUSY | RESF_MEM, nullptr, nullptr, nullptr};
struct resource crashk_low_res = {0, 0, "Crash kernel", RESF_BUSY | RESF_MEM, nullptr, nullptr,
				  nullptr};
}

namespace {

constexpr const char crashkernel_name[] = "crashkernel=";
constexpr const char *const crashkernel_suffixes[] = {",high", ",low"};

// "start-[end]:size[,start-[end]:size...][@offset]": the size of the first
// range holding the machine's RAM.
int __init parse_crashkernel_mem(char *cmdline, unsigned long long system_ram,
				 unsigned long long *crash_size, unsigned long long *crash_base)
{
	char *cur = cmdline, *tmp;

	do {
		unsigned long long end = ~0ULL;

		unsigned long long start = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			pr_warn("crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;

		// No end: the range is open upwards.
		if (*cur != ':') {
			end = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("crashkernel: Memory value expected\n");
				return -EINVAL;
			}
			cur = tmp;
			if (end <= start) {
				pr_warn("crashkernel: end <= start\n");
				return -EINVAL;
			}
		}

		if (*cur != ':') {
			pr_warn("crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;

		unsigned long long size = memparse(cur, &tmp);
		if (cur == tmp) {
			pr_warn("Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		// Checked for every range, matching or not.
		if (size >= system_ram) {
			pr_warn("crashkernel: invalid size\n");
			return -EINVAL;
		}

		if (system_ram >= start && system_ram < end) {
			*crash_size = size;
			break;
		}
	} while (*cur++ == ',');

	if (*crash_size > 0) {
		while (*cur && *cur != ' ' && *cur != '@')
			cur++;
		if (*cur == '@') {
			cur++;
			*crash_base = memparse(cur, &tmp);
			if (cur == tmp) {
				pr_warn("Memory value expected after '@'\n");
				return -EINVAL;
			}
		}
	}
	return 0;
}

// "size[@offset]".
int __init parse_crashkernel_simple(char *cmdline, unsigned long long *crash_size,
				    unsigned long long *crash_base)
{
	char *cur = cmdline;

	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	if (*cur == '@') {
		// No number after '@' means no fixed base; a number that does
		// not fit is refused rather than read as that.
		char *base = cur + 1;
		*crash_base = memparse(base, &cur);
		if (cur == base && isdigit(*base)) {
			pr_warn("crashkernel: memory value expected\n");
			return -EINVAL;
		}
	} else if (*cur != ' ' && *cur != '\0') {
		pr_warn("crashkernel: unrecognized char\n");
		return -EINVAL;
	}
	return 0;
}

// "size,high" or "size,low".
int __init parse_crashkernel_suffix(char *cmdline, unsigned long long *crash_size,
				    const char *suffix)
{
	char *cur = cmdline;

	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		pr_warn("crashkernel: memory value expected\n");
		return -EINVAL;
	}
	size_t len = strlen(suffix);
	if (strncmp(cur, suffix, len) != 0) {
		pr_warn("crashkernel: unrecognized char\n");
		return -EINVAL;
	}
	cur += len;
	if (*cur != ' ' && *cur != '\0') {
		pr_warn("crashkernel: unrecognized char\n");
		return -EINVAL;
	}
	return 0;
}

// Whether the word [word, end) ends in `suffix`.
bool word_ends_with(const char *word, const char *end, const char *suffix)
{
	size_t len = strlen(suffix);
	return static_cast<size_t>(end - word) >= len && strncmp(end - len, suffix, len) == 0;
}

// The last occurrence of the option that this parser reads.
char *__init get_last_crashkernel(char *cmdline, const char *suffix)
{
	char *found = nullptr;

	for (char *p = strstr(cmdline, crashkernel_name); p; p = strstr(p + 1, crashkernel_name)) {
		char *end = strchr(p, ' ');
		if (!end)
			end = p + strlen(p);
		const char *value = p + strlen(crashkernel_name);

		if (suffix) {
			if (word_ends_with(value, end, suffix))
				found = p;
			continue;
		}
		bool suffixed = false;
		for (const char *s : crashkernel_suffixes)
			suffixed |= word_ends_with(value, end, s);
		if (!suffixed)
			found = p;
	}
	return found;
}

int __init __parse_crashkernel(char *cmdline, unsigned long long system_ram,
			       unsigned long long *crash_size, unsigned long long *crash_base,
			       const char *suffix)
{
	*crash_size = 0;
	*crash_base = 0;

	char *ck_cmdline = get_last_crashkernel(cmdline, suffix);
	if (!ck_cmdline)
		return -EINVAL;
	ck_cmdline += strlen(crashkernel_name);

	if (suffix)
		return parse_crashkernel_suffix(ck_cmdline, crash_size, suffix);

	// A ':' before the first blank means the list-of-ranges form.
	char *first_colon = strchr(ck_cmdline, ':');
	char *first_space = strchr(ck_cmdline, ' ');
	if (first_colon && (!first_space || first_colon < first_space))
		return parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);
	return parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
}

} // namespace

extern "C" {

int __init parse_crashkernel(char *cmdline, unsigned long long system_ram,
			     unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, nullptr);
}

int __init parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
				  unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, ",high");
}

int __init parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
				 unsigned long long *crash_size, unsigned long long *crash_base)
{
	return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, ",low");
}

} // extern "C"
