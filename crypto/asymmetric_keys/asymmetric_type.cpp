// The "asymmetric" key type: the parsers that turn certificate data into
// keys, matching by ID, and the description /proc/keys shows.
#include <keys/asymmetric.h>
#include <varno/ctype.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/key.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

static LIST_HEAD(asymmetric_key_parsers);
static DECLARE_RWSEM(asymmetric_key_parsers_sem);

// Whether the ID ends in tail, ignoring case.
static bool id_ends_with(const char *id, const char *tail)
{
	size_t idlen = strlen(id), tlen = strlen(tail);
	if (tlen > idlen)
		return false;
	id += idlen - tlen;
	for (size_t i = 0; i < tlen; i++)
		if (tolower(id[i]) != tolower(tail[i]))
			return false;
	return true;
}

// The description itself, or "id:TAIL" / "SUBTYPE:TAIL" for a key whose ID
// ends in TAIL.
static bool asymmetric_key_match(const struct key *key, const void *match_data)
{
	const struct asymmetric_key_subtype *subtype = asymmetric_key_subtype(key);
	const char *spec = static_cast<const char *>(match_data);
	if (!subtype || !spec || !*spec)
		return false;
	if (strcmp(key->description, spec) == 0)
		return true;
	const char *colon = strchr(spec, ':');
	if (!colon)
		return false;
	const char *id = asymmetric_key_id(key);
	if (!id || !id_ends_with(id, colon + 1))
		return false;
	size_t prefix = static_cast<size_t>(colon - spec);
	if (prefix == 2 && memcmp(spec, "id", 2) == 0)
		return true;
	return prefix == subtype->name_len && memcmp(spec, subtype->name, prefix) == 0;
}

static void asymmetric_key_describe(const struct key *key, struct seq_file *m)
{
	const struct asymmetric_key_subtype *subtype = asymmetric_key_subtype(key);
	seq_puts(m, key->description);
	if (!subtype)
		return;
	seq_puts(m, ": ");
	subtype->describe(key, m);
	const char *id = asymmetric_key_id(key);
	if (id) {
		size_t n = strlen(id);
		seq_putc(m, ' ');
		seq_puts(m, n > 8 ? id + n - 8 : id);
	}
	seq_puts(m, " []");
}

static int asymmetric_key_preparse(struct key_preparsed_payload *prep)
{
	// add_key passes a length without a pointer through uncopied: the
	// parsers read the data, so missing data is refused like empty data.
	if (prep->datalen == 0 || !prep->data)
		return -EINVAL;
	ReadSemGuard guard(asymmetric_key_parsers_sem);
	struct asymmetric_key_parser *parser;
	list_for_each_entry(parser, &asymmetric_key_parsers, link)
	{
		int ret = parser->parse(prep);
		if (ret != -EBADMSG)
			return ret;
	}
	return -EBADMSG;
}

// Frees what a parser put in prep and nobody took.
static void asymmetric_key_free_preparse(struct key_preparsed_payload *prep)
{
	auto *subtype = static_cast<struct asymmetric_key_subtype *>(prep->type_data[0]);
	if (subtype) {
		subtype->destroy(prep->payload);
		module_put(subtype->owner);
	}
	kfree(prep->type_data[1]);
	kfree(prep->description);
}

static int asymmetric_key_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	int ret = key_payload_reserve(key, prep->quotalen);
	if (ret < 0)
		return ret;
	key->type_data.p[0] = prep->type_data[0];
	key->type_data.p[1] = prep->type_data[1];
	key->payload.data = prep->payload;
	prep->type_data[0] = nullptr;
	prep->type_data[1] = nullptr;
	prep->payload = nullptr;
	return 0;
}

static void asymmetric_key_destroy(struct key *key)
{
	auto *subtype = static_cast<struct asymmetric_key_subtype *>(key->type_data.p[0]);
	if (subtype) {
		subtype->destroy(key->payload.data);
		module_put(subtype->owner);
		key->type_data.p[0] = nullptr;
	}
	kfree(key->type_data.p[1]);
	key->type_data.p[1] = nullptr;
}

extern "C" {

struct key_type key_type_asymmetric = {
	.name = "asymmetric",
	.def_datalen = 0,
	.def_lookup_type = KEYRING_SEARCH_LOOKUP_ITERATE,
	.vet_description = nullptr,
	.preparse = asymmetric_key_preparse,
	.free_preparse = asymmetric_key_free_preparse,
	.instantiate = asymmetric_key_instantiate,
	.update = nullptr,
	.match = asymmetric_key_match,
	.revoke = nullptr,
	.destroy = asymmetric_key_destroy,
	.describe = asymmetric_key_describe,
	.read = nullptr,
	.request_key = nullptr,
	.link = {},
	.lock_class = nullptr,
};
EXPORT_SYMBOL_GPL(key_type_asymmetric);

int register_asymmetric_key_parser(struct asymmetric_key_parser *parser)
{
	WriteSemGuard guard(asymmetric_key_parsers_sem);
	struct asymmetric_key_parser *cursor;
	list_for_each_entry(cursor, &asymmetric_key_parsers, link)
	{
		if (strcmp(cursor->name, parser->name) == 0) {
			pr_err("Asymmetric key parser '%s' already registered\n", parser->name);
			return -EEXIST;
		}
	}
	list_add_tail(&parser->link, &asymmetric_key_parsers);
	pr_notice("Asymmetric key parser '%s' registered\n", parser->name);
	return 0;
}
EXPORT_SYMBOL_GPL(register_asymmetric_key_parser);

void unregister_asymmetric_key_parser(struct asymmetric_key_parser *parser)
{
	WriteSemGuard guard(asymmetric_key_parsers_sem);
	list_del(&parser->link);
	pr_notice("Asymmetric key parser '%s' unregistered\n", parser->name);
}
EXPORT_SYMBOL_GPL(unregister_asymmetric_key_parser);

} // extern "C"

static int __init asymmetric_key_init(void)
{
	return register_key_type(&key_type_asymmetric);
}
device_initcall(asymmetric_key_init);
