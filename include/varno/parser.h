// Mount-option style token matching, wildcard matching and splitting of
// command lines into argument vectors.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>

// The most conversions one pattern may hold: the size of the args array
// handed to match_token.
constexpr int MAX_OPT_ARGS = 3;

// A piece of the parsed string: from .. to, to exclusive.
struct substring_t {
	char *from;
	char *to;
};

// One row of a token table. A table ends with a row whose pattern is NULL;
// its token is what match_token returns when nothing matches.
struct match_token {
	int token;
	const char *pattern;
};

using match_table_t = struct match_token[];

extern "C" {
int match_token(char *s, const struct match_token *table, substring_t args[]);
int match_int(substring_t *s, int *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);

// Splits a copy of str at white space into a NULL-terminated vector of
// words; NULL when memory is short. Free with argv_free.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
}
