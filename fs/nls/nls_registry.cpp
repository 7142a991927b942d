// The registry of character-set tables: tables register themselves (from
// their modules) and are looked up by name or alias, asking the module
// loader for "nls_<name>" when none is registered.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/nls.h>
#include <varno/spinlock.h>
#include <varno/string.h>

static struct nls_table *tables;
static DEFINE_SPINLOCK(nls_lock);

extern "C" int __register_nls(struct nls_table *nls, struct module *owner)
{
	SpinLockGuard guard(nls_lock);
	if (nls->next)
		return -EBUSY;
	for (struct nls_table *t = tables; t; t = t->next)
		if (t == nls)
			return -EBUSY;
	// The owner is set only on a table that is not in use: a refused
	// second registration must not change whose module a user's reference
	// is held on.
	nls->owner = owner;
	nls->next = tables;
	tables = nls;
	return 0;
}
EXPORT_SYMBOL(__register_nls);

extern "C" int unregister_nls(struct nls_table *nls)
{
	SpinLockGuard guard(nls_lock);
	for (struct nls_table **tmp = &tables; *tmp; tmp = &(*tmp)->next) {
		if (*tmp == nls) {
			*tmp = nls->next;
			nls->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL(unregister_nls);

static struct nls_table *find_nls(const char *charset)
{
	SpinLockGuard guard(nls_lock);
	for (struct nls_table *nls = tables; nls; nls = nls->next) {
		if (!strcmp(nls->charset, charset) || (nls->alias && !strcmp(nls->alias, charset)))
			return try_module_get(nls->owner) ? nls : nullptr;
	}
	return nullptr;
}

extern "C" struct nls_table *load_nls(const char *charset)
{
	struct nls_table *nls = find_nls(charset);
	if (nls)
		return nls;
	// A module that registers the table may be there to load; the loader
	// refuses names that are not plain words.
	request_module("nls_%s", charset);
	return find_nls(charset);
}
EXPORT_SYMBOL(load_nls);

extern "C" void unload_nls(struct nls_table *nls)
{
	if (nls)
		module_put(nls->owner);
}
EXPORT_SYMBOL(unload_nls);

extern "C" struct nls_table *load_nls_default(void)
{
	struct nls_table *def = load_nls("utf8");
	return def ? def : &nls_default_table;
}
EXPORT_SYMBOL(load_nls_default);
