// Static keys: reference counts of the keys, and the rewriting of all
// sites of a key in the image and in every loaded module when the key
// turns on or off.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <varno/jump_label.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sort.h>

extern "C" {
extern struct jump_entry __start___jump_table[], __stop___jump_table[];
}

// The sites of a key in a module other than the key's own table.
struct static_key_mod {
	struct static_key_mod *next;
	struct jump_entry *entries;
	struct module *mod;
};

namespace {

constinit struct mutex jump_label_mutex = __MUTEX_INITIALIZER(jump_label_mutex);

struct jump_entry *static_key_entries(const struct static_key *key)
{
	return reinterpret_cast<struct jump_entry *>(key->entries & ~JUMP_TYPE_TRUE);
}

bool static_key_default_true(const struct static_key *key)
{
	return key->entries & JUMP_TYPE_TRUE;
}

struct static_key *entry_key(const struct jump_entry *entry)
{
	return reinterpret_cast<struct static_key *>(entry->key);
}

// A site jumps exactly when the key's state differs from its default.
enum jump_label_type key_jump_type(const struct static_key *key)
{
	return static_key_enabled(const_cast<struct static_key *>(key)) != static_key_default_true(key)
		       ? JUMP_LABEL_ENABLE
		       : JUMP_LABEL_DISABLE;
}

int jump_label_cmp(const void *a, const void *b)
{
	const auto *ja = static_cast<const struct jump_entry *>(a);
	const auto *jb = static_cast<const struct jump_entry *>(b);
	return ja->key < jb->key ? -1 : ja->key > jb->key ? 1 : 0;
}

// Whole entries at a time: the sort's own fallback moves other sizes byte
// by byte.
void jump_label_swap(void *a, void *b, int)
{
	auto *ja = static_cast<struct jump_entry *>(a);
	auto *jb = static_cast<struct jump_entry *>(b);
	const struct jump_entry t = *ja;
	*ja = *jb;
	*jb = t;
}

void jump_label_sort_entries(struct jump_entry *start, struct jump_entry *stop)
{
	sort(start, static_cast<size_t>(stop - start), sizeof(*start), jump_label_cmp, jump_label_swap);
}

// The key's consecutive entries from `entry`, up to the end of the table.
// Sites in freed start-up code have `code` 0 or lie outside all text.
void __jump_label_update(struct static_key *key, struct jump_entry *entry, struct jump_entry *stop,
			 enum jump_label_type type)
{
	for (; entry < stop && entry_key(entry) == key; entry++)
		if (entry->code && kernel_text_address(entry->code))
			arch_jump_label_transform(entry, type);
}

struct jump_entry *module_jump_stop(const struct module *mod)
{
	return mod->jump_entries + mod->num_jump_entries;
}

void jump_label_update(struct static_key *key, enum jump_label_type type)
{
	for (struct static_key_mod *m = key->next; m; m = m->next)
		__jump_label_update(key, m->entries, module_jump_stop(m->mod), type);
	struct jump_entry *entry = static_key_entries(key);
	struct jump_entry *stop = __stop___jump_table;
	{
		PreemptDisableGuard no_preempt;
		struct module *mod = __module_address(reinterpret_cast<unsigned long>(key));
		if (mod)
			stop = module_jump_stop(mod);
	}
	if (entry)
		__jump_label_update(key, entry, stop, type);
}

void __static_key_slow_dec(struct static_key *key, unsigned long rate_limit, struct delayed_work *work)
{
	if (!atomic_dec_and_mutex_lock(&key->enabled, &jump_label_mutex)) {
		if (atomic_read(&key->enabled) < 0) {
			// Undo the decrement: a count left below 0 would make the
			// next increment a silent no-op on the sites.
			atomic_inc(&key->enabled);
			WARN(1, "jump label: negative count!\n");
		}
		return;
	}
	if (rate_limit) {
		atomic_inc(&key->enabled);
		schedule_delayed_work(work, rate_limit);
	} else {
		jump_label_update(key, static_key_default_true(key) ? JUMP_LABEL_ENABLE : JUMP_LABEL_DISABLE);
	}
	mutex_unlock(&jump_label_mutex);
}

void jump_label_update_timeout(struct work_struct *work)
{
	auto *key = container_of(to_delayed_work(work), struct static_key_deferred, work);
	__static_key_slow_dec(&key->key, 0, nullptr);
}

bool within_range(unsigned long a, const void *start, unsigned long size)
{
	return a >= reinterpret_cast<unsigned long>(start) && a - reinterpret_cast<unsigned long>(start) < size;
}

bool within_module_init_region(unsigned long a, const struct module *mod)
{
	return within_range(a, mod->module_init, mod->init_size);
}

bool within_module_any(unsigned long a, const struct module *mod)
{
	return within_range(a, mod->module_core, mod->core_size) || within_module_init_region(a, mod);
}

int entries_conflict(struct jump_entry *start, struct jump_entry *stop, unsigned long s, unsigned long e)
{
	for (struct jump_entry *iter = start; iter < stop; iter++)
		if (iter->code <= e && iter->code + JUMP_LABEL_NOP_SIZE > s)
			return 1;
	return 0;
}

void jump_label_del_module(struct module *mod);

// COMING: the module's own keys get their table; keys from elsewhere get
// a record of this module's sites, switched at once when the key is on.
int jump_label_add_module(struct module *mod)
{
	struct jump_entry *iter_start = mod->jump_entries;
	struct jump_entry *iter_stop = module_jump_stop(mod);
	if (iter_start == iter_stop)
		return 0;
	jump_label_sort_entries(iter_start, iter_stop);
	struct static_key *key = nullptr;
	for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
		struct static_key *iterk = entry_key(iter);
		if (iterk == key)
			continue;
		key = iterk;
		if (within_module_any(iter->key, mod)) {
			key->entries = reinterpret_cast<unsigned long>(iter) | (key->entries & JUMP_TYPE_TRUE);
			key->next = nullptr;
			continue;
		}
		auto *jlm = static_cast<struct static_key_mod *>(kzalloc(sizeof(struct static_key_mod), GFP_KERNEL));
		if (!jlm) {
			jump_label_del_module(mod);
			return -ENOMEM;
		}
		jlm->mod = mod;
		jlm->entries = iter;
		jlm->next = key->next;
		key->next = jlm;
		if (key_jump_type(key) == JUMP_LABEL_ENABLE)
			__jump_label_update(key, iter, iter_stop, JUMP_LABEL_ENABLE);
	}
	return 0;
}

// GOING (or a failed COMING): drop this module's records from keys that
// live elsewhere.
void jump_label_del_module(struct module *mod)
{
	struct jump_entry *iter_stop = module_jump_stop(mod);
	struct static_key *key = nullptr;
	for (struct jump_entry *iter = mod->jump_entries; iter < iter_stop; iter++) {
		if (entry_key(iter) == key)
			continue;
		key = entry_key(iter);
		if (within_module_any(iter->key, mod))
			continue;
		struct static_key_mod **prev = &key->next;
		for (struct static_key_mod *jlm = key->next; jlm; jlm = jlm->next) {
			if (jlm->mod == mod) {
				*prev = jlm->next;
				kfree(jlm);
				break;
			}
			prev = &jlm->next;
		}
	}
}

// LIVE: the start-up code is about to be freed; its sites are forgotten.
void jump_label_invalidate_module_init(struct module *mod)
{
	struct jump_entry *iter_stop = module_jump_stop(mod);
	for (struct jump_entry *iter = mod->jump_entries; iter < iter_stop; iter++)
		if (within_module_init_region(iter->code, mod))
			iter->code = 0;
}

int jump_label_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *mod = static_cast<struct module *>(data);
	int ret = 0;
	MutexGuard guard(jump_label_mutex);
	switch (val) {
	case MODULE_STATE_COMING:
		ret = jump_label_add_module(mod);
		break;
	case MODULE_STATE_GOING:
		jump_label_del_module(mod);
		break;
	case MODULE_STATE_LIVE:
		jump_label_invalidate_module_init(mod);
		break;
	default:
		break;
	}
	return notifier_from_errno(ret);
}

constinit struct notifier_block jump_label_module_nb = {jump_label_module_notify, nullptr, 1};

int __init jump_label_init_module()
{
	return register_module_notifier(&jump_label_module_nb);
}
early_initcall(jump_label_init_module);

} // namespace

extern "C" {

bool static_key_initialized;
EXPORT_SYMBOL_GPL(static_key_initialized);

// The lock call of its own, for code outside this file that patches
// several keys in one hold; jump_label_unlock lets it go.
void jump_label_lock(void)
{
	mutex_lock(&jump_label_mutex);
}

void jump_label_unlock(void)
{
	mutex_unlock(&jump_label_mutex);
}

void __init jump_label_init(void)
{
	struct jump_entry *iter_start = __start___jump_table;
	struct jump_entry *iter_stop = __stop___jump_table;
	MutexGuard guard(jump_label_mutex);
	jump_label_sort_entries(iter_start, iter_stop);
	struct static_key *key = nullptr;
	for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
		struct static_key *iterk = entry_key(iter);
		arch_jump_label_transform_static(iter, key_jump_type(iterk));
		if (iterk == key)
			continue;
		key = iterk;
		key->entries = reinterpret_cast<unsigned long>(iter) | (key->entries & JUMP_TYPE_TRUE);
		key->next = nullptr;
	}
	static_key_initialized = true;
}

void static_key_slow_inc(struct static_key *key)
{
	WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__);
	if (atomic_inc_not_zero(&key->enabled))
		return;
	MutexGuard guard(jump_label_mutex);
	// The count shows 1 only once every site is switched.
	if (atomic_read(&key->enabled) == 0)
		jump_label_update(key, static_key_default_true(key) ? JUMP_LABEL_DISABLE : JUMP_LABEL_ENABLE);
	atomic_inc(&key->enabled);
}
EXPORT_SYMBOL_GPL(static_key_slow_inc);

void static_key_slow_dec(struct static_key *key)
{
	WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__);
	__static_key_slow_dec(key, 0, nullptr);
}
EXPORT_SYMBOL_GPL(static_key_slow_dec);

void static_key_slow_dec_deferred(struct static_key_deferred *key)
{
	WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__);
	__static_key_slow_dec(&key->key, key->timeout, &key->work);
}
EXPORT_SYMBOL_GPL(static_key_slow_dec_deferred);

void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl)
{
	WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__);
	key->timeout = rl;
	INIT_DELAYED_WORK(&key->work, jump_label_update_timeout);
}
EXPORT_SYMBOL_GPL(jump_label_rate_limit);

// Sites of a module that is not running yet get the preferred NOP.
void jump_label_apply_nops(struct module *mod)
{
	struct jump_entry *iter_stop = module_jump_stop(mod);
	for (struct jump_entry *iter = mod->jump_entries; iter < iter_stop; iter++)
		arch_jump_label_transform_static(iter, JUMP_LABEL_DISABLE);
}

int jump_label_text_reserved(void *start, void *end)
{
	const auto s = reinterpret_cast<unsigned long>(start);
	const auto e = reinterpret_cast<unsigned long>(end);
	if (entries_conflict(__start___jump_table, __stop___jump_table, s, e))
		return 1;
	PreemptDisableGuard no_preempt;
	struct module *mod = __module_text_address(s);
	if (!mod)
		return 0;
	WARN_ON_ONCE(__module_text_address(e) != mod);
	return entries_conflict(mod->jump_entries, module_jump_stop(mod), s, e);
}

} // extern "C"
