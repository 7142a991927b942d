// The text search framework. Algorithms register under their names and are
// found by name (loaded on demand as the modules "ts_<name>"); searches
// pull their data from the configuration's block supplier.
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/textsearch.h>

namespace {

// The registered algorithms.
constinit struct list_head ts_algorithms = LIST_HEAD_INIT(ts_algorithms);
// Guards changes of ts_algorithms; lookups read it under RCU.
constinit spinlock_t ts_mod_lock = __SPIN_LOCK_UNLOCKED(ts_mod_lock);

// Built-in algorithms have no owner to pin.
bool get_module(struct module *owner)
{
	return !owner || try_module_get(owner);
}

void put_module(struct module *owner)
{
	if (owner)
		module_put(owner);
}

// Finds an algorithm and pins its module; a module on its way out counts
// as absent.
struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *found = nullptr;
	rcu_read_lock();
	struct ts_ops *o;
	list_for_each_entry_rcu(o, &ts_algorithms, list) {
		if (!strcmp(name, o->name)) {
			if (get_module(o->owner))
				found = o;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *,
			     struct ts_state *state)
{
	auto *st = reinterpret_cast<ts_linear_state *>(state->cb);
	if (consumed < st->len) {
		*dst = static_cast<const u8 *>(st->data) + consumed;
		return st->len - consumed;
	}
	return 0;
}

} // namespace

extern "C" int textsearch_register(struct ts_ops *ops)
{
	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	SpinLockGuard guard(ts_mod_lock);
	struct ts_ops *o;
	list_for_each_entry(o, &ts_algorithms, list) {
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	}
	list_add_tail_rcu(&ops->list, &ts_algorithms);
	return 0;
}

extern "C" int textsearch_unregister(struct ts_ops *ops)
{
	{
		SpinLockGuard guard(ts_mod_lock);
		struct ts_ops *o;
		bool found = false;
		list_for_each_entry(o, &ts_algorithms, list) {
			if (o == ops) {
				found = true;
				break;
			}
		}
		if (!found)
			return -ENOENT;
		// Readers may still be on the entry: its next pointer stays
		// until the grace period below has passed.
		list_del_rcu(&ops->list);
	}
	synchronize_rcu();
	return 0;
}

extern "C" struct ts_config *textsearch_prepare(const char *algo, const void *pattern,
						unsigned int len, gfp_t gfp, int flags)
{
	if (len == 0)
		return ERR_PTR<struct ts_config>(-EINVAL);

	struct ts_ops *ops = lookup_ts_algo(algo);
	if (!ops && (flags & TS_AUTOLOAD)) {
		__request_module(true, "ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return ERR_PTR<struct ts_config>(-ENOENT);

	struct ts_config *conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		put_module(ops->owner);
		return conf;
	}
	conf->ops = ops;
	return conf;
}

extern "C" void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		put_module(conf->ops->owner);
	}
	kfree(conf);
}

extern "C" unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
						   const void *data, unsigned int len)
{
	auto *st = reinterpret_cast<ts_linear_state *>(state->cb);
	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}
