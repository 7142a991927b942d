// The rules a module request's name must meet before it becomes an
// argument of the module loader program. Pure functions, shared by the
// request path and its host tests.
#pragma once

#include <varno/kallsyms.h> // MODULE_NAME_LEN: names of this many characters or more are refused
#include <varno/types.h>

extern "C" {
// `len` is the length the whole formatted name has (the formatter's
// result), `name` the formatted text. 0 when the name may be handed to the
// loader; -ENAMETOOLONG for MODULE_NAME_LEN characters or more; -EINVAL
// for an empty name, a leading '-' (the loader would take it for an
// option), '/', white space or control characters (names come from
// outside: file-system types, algorithm names, character sets).
int module_request_name_check(const char *name, size_t len);
// Most module requests that may be in progress at once:
// min(max_threads / 2, 50).
int module_request_limit(int max_threads);
}
