// The "asymmetric" key type: public keys parsed from a container format by
// a registered parser, each with a subtype that verifies signatures.
#pragma once

#include <varno/key.h>
#include <varno/list.h>
#include <varno/types.h>

struct module;
struct public_key_signature;
struct seq_file;

struct asymmetric_key_subtype {
	struct module *owner;
	const char *name;
	unsigned short name_len;
	void (*describe)(const struct key *key, struct seq_file *m);
	// Frees the key data.
	void (*destroy)(void *payload);
	int (*verify_signature)(const struct key *key, const struct public_key_signature *sig);
};

struct asymmetric_key_parser {
	struct list_head link; // asymmetric_key_parsers
	struct module *owner;
	const char *name;
	// Fills prep; -EBADMSG when the data is not this parser's format.
	int (*parse)(struct key_preparsed_payload *prep);
};

extern "C" {
extern struct key_type key_type_asymmetric;
int register_asymmetric_key_parser(struct asymmetric_key_parser *parser);
void unregister_asymmetric_key_parser(struct asymmetric_key_parser *parser);
}

// An asymmetric key keeps its subtype and ID string in type_data and the
// subtype's key data as its payload.
static inline const struct asymmetric_key_subtype *asymmetric_key_subtype(const struct key *key)
{
	return static_cast<const struct asymmetric_key_subtype *>(key->type_data.p[0]);
}
static inline const char *asymmetric_key_id(const struct key *key)
{
	return static_cast<const char *>(key->type_data.p[1]);
}
