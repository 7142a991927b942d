// AppArmor: shared operations on names and information messages.
#pragma once

#include <varno/types.h>

extern "C" {
// Splits a fully qualified name ":ns:name", ":ns://name" or "name" in
// place. Returns the profile name (leading white space and an optional
// "//" skipped; null when empty) and sets *ns_name to the namespace name
// (null without a leading ':'). White space is trimmed from both ends of
// fqname first and the ':' ending the namespace is overwritten with NUL.
char *aa_split_fqname(char *fqname, char **ns_name);
// An information message: a STATUS record with the text as info when
// auditing is enabled, and always the log line "AppArmor: <text>".
void aa_info_message(const char *str);
} // extern "C"
