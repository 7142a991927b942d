// Splitting a glob into its kind and the text it matches.
#include <varno/trace_regex.h>

extern "C" enum regex_type filter_parse_regex(char *buff, int len, char **search, int *not_)
{
	enum regex_type type = MATCH_FULL;
	*not_ = 0;
	if (len > 0 && buff[0] == '!') {
		*not_ = 1;
		buff++;
		len--;
	}
	*search = buff;
	for (int i = 0; i < len; i++) {
		if (buff[i] != '*')
			continue;
		if (i == 0) {
			*search = buff + 1;
			type = MATCH_END_ONLY;
			continue;
		}
		// Only the first star after the start counts; the rest is dropped.
		type = type == MATCH_END_ONLY ? MATCH_MIDDLE_ONLY : MATCH_FRONT_ONLY;
		buff[i] = '\0';
		break;
	}
	return type;
}
