// The glob form shared by the event filters' "~" operator and the function
// filter files: a leading "!" negates, one "*" at the start, the end or
// both says where the text may sit.
#pragma once

enum regex_type {
	MATCH_FULL = 0,
	MATCH_FRONT_ONLY = 1,
	MATCH_MIDDLE_ONLY = 2,
	MATCH_END_ONLY = 3,
};

extern "C" {
// Splits a glob of `len` characters in place: a leading "!" sets *not, the
// text to match comes back in *search, the kind as the result.
enum regex_type filter_parse_regex(char *buff, int len, char **search, int *not_);
}
