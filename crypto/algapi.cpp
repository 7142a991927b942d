// Registration and removal of algorithms, templates and their instances,
// spawns, template parameters, the request queue and the byte operations.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

#include "internal.h"

// All templates, newest first; crypto_alg_sem.
static LIST_HEAD(crypto_template_list);

// A record is listed from insertion until removal unlinks it (self-linked
// then); a record never registered has a zeroed link.
static bool crypto_alg_listed(const struct crypto_alg *alg)
{
	return alg->cra_list.next && !list_empty(&alg->cra_list);
}

extern "C" int crypto_check_alg(struct crypto_alg *alg)
{
	if (alg->cra_alignmask & (alg->cra_alignmask + 1))
		return -EINVAL;
	if (alg->cra_blocksize > CRYPTO_MAX_BLOCKSIZE)
		return -EINVAL;
	if (alg->cra_priority < 0)
		return -EINVAL;

	if (!alg->cra_driver_name[0]) {
		if (strnlen(alg->cra_name, CRYPTO_MAX_ALG_NAME) + 9 > CRYPTO_MAX_ALG_NAME)
			return -ENAMETOOLONG;
		strlcpy(alg->cra_driver_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
		strlcat(alg->cra_driver_name, "-generic", CRYPTO_MAX_ALG_NAME);
	}
	return 0;
}

static void crypto_destroy_instance(struct crypto_alg *alg)
{
	auto *inst = reinterpret_cast<struct crypto_instance *>(alg);
	struct crypto_template *tmpl = inst->tmpl;
	tmpl->free(inst);
	crypto_tmpl_put(tmpl);
}

// The next level up after a depth-first descent, or NULL when done.
static struct list_head *crypto_more_spawns(struct crypto_alg *alg, struct list_head *stack,
					    struct list_head *top, struct list_head *secondary_spawns)
{
	struct crypto_spawn *spawn = list_first_entry_or_null(stack, struct crypto_spawn, list);
	if (!spawn)
		return nullptr;

	struct crypto_spawn *n = list_next_entry(spawn, list);
	// A surviving path restores the condemned spawn beneath it.
	if (spawn->alg && &n->list != stack && !n->alg)
		n->alg = (n->list.next == stack) ? alg : &list_next_entry(n, list)->inst->alg;

	list_move(&spawn->list, secondary_spawns);
	return &n->list == stack ? top : &n->inst->alg.cra_users;
}

static void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
	struct crypto_template *tmpl = inst->tmpl;

	if (crypto_is_dead(&inst->alg))
		return;
	inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
	if (list_empty(&inst->list))
		return;
	if (!tmpl || !crypto_tmpl_get(tmpl))
		return;

	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
	list_move(&inst->alg.cra_list, list);
	list_del_init(&inst->list);
	inst->alg.cra_destroy = crypto_destroy_instance;
	WARN_ON(!list_empty(&inst->alg.cra_users));
}

extern "C" void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list,
				     struct crypto_alg *nalg)
{
	u32 new_type = (nalg ? nalg : alg)->cra_flags;
	struct crypto_spawn *spawn, *n;
	LIST_HEAD(secondary_spawns);
	LIST_HEAD(stack);
	LIST_HEAD(top);

	list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
		if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}

	struct list_head *spawns = &top;
	do {
		while (!list_empty(spawns)) {
			spawn = list_first_entry(spawns, struct crypto_spawn, list);
			struct crypto_instance *inst = spawn->inst;
			WARN_ON(&inst->alg == alg);
			list_move(&spawn->list, &stack);
			if (&inst->alg == nalg)
				break;
			spawn->alg = nullptr;
			spawns = &inst->alg.cra_users;
		}
	} while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary_spawns)));

	list_for_each_entry_safe(spawn, n, &secondary_spawns, list) {
		if (spawn->alg)
			list_move(&spawn->list, &spawn->alg->cra_users);
		else
			crypto_remove_instance(spawn->inst, list);
	}
}
EXPORT_SYMBOL(crypto_remove_spawns);

// Lists the algorithm behind a new test larval; crypto_alg_sem held for
// writing.
static struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg)
{
	if (crypto_is_dead(alg))
		return ERR_PTR<struct crypto_larval>(-EAGAIN);

	// Conflicts are judged before the record is touched, so that a second
	// registration of a listed record cannot reset its references or its
	// users.
	struct crypto_alg *q;
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg)
			return ERR_PTR<struct crypto_larval>(-EEXIST);
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
				return ERR_PTR<struct crypto_larval>(-EEXIST);
			continue;
		}
		if (!strcmp(q->cra_driver_name, alg->cra_name) ||
		    !strcmp(q->cra_name, alg->cra_driver_name))
			return ERR_PTR<struct crypto_larval>(-EEXIST);
	}

	INIT_LIST_HEAD(&alg->cra_users);
	// The test decides this again.
	alg->cra_flags &= ~CRYPTO_ALG_TESTED;
	atomic_set(&alg->cra_refcnt, 1);

	struct crypto_larval *larval =
		crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
	if (IS_ERR(larval))
		return larval;

	larval->adult = crypto_mod_get(alg);
	if (!larval->adult) {
		kfree(larval);
		return ERR_PTR<struct crypto_larval>(-ENOENT);
	}

	atomic_set(&larval->alg.cra_refcnt, 1);
	memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	larval->alg.cra_priority = alg->cra_priority;

	list_add(&alg->cra_list, &crypto_alg_list);
	list_add(&larval->alg.cra_list, &crypto_alg_list);
	return larval;
}

extern "C" void crypto_alg_tested(const char *name, int err)
{
	struct crypto_larval *test = nullptr;
	struct crypto_alg *q;
	LIST_HEAD(list);

	{
		WriteSemGuard guard(crypto_alg_sem);
		list_for_each_entry(q, &crypto_alg_list, cra_list) {
			if (crypto_is_moribund(q) || !crypto_is_larval(q))
				continue;
			if (!strcmp(q->cra_driver_name, name)) {
				test = reinterpret_cast<struct crypto_larval *>(q);
				break;
			}
		}
		if (!test) {
			pr_err("alg: Unexpected test result for %s: %d\n", name, err);
			return;
		}

		test->alg.cra_flags |= CRYPTO_ALG_DEAD;
		struct crypto_alg *alg = test->adult;
		if (!err && crypto_alg_listed(alg)) {
			alg->cra_flags |= CRYPTO_ALG_TESTED;

			list_for_each_entry(q, &crypto_alg_list, cra_list) {
				if (q == alg || crypto_is_moribund(q))
					continue;

				if (crypto_is_larval(q)) {
					auto *larval = reinterpret_cast<struct crypto_larval *>(q);
					// Lookups waiting for this name get it.
					if (strcmp(alg->cra_name, q->cra_name) &&
					    strcmp(alg->cra_driver_name, q->cra_name))
						continue;
					if (larval->adult)
						continue;
					if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
						continue;
					if (!crypto_mod_get(alg))
						continue;
					larval->adult = alg;
					continue;
				}

				if (strcmp(alg->cra_name, q->cra_name))
					continue;
				if (strcmp(alg->cra_driver_name, q->cra_driver_name) &&
				    q->cra_priority > alg->cra_priority)
					continue;
				crypto_remove_spawns(q, &list, alg);
			}
		}
		complete_all(&test->completion);
	}
	crypto_remove_final(&list);
}
EXPORT_SYMBOL(crypto_alg_tested);

static void crypto_wait_for_test(struct crypto_larval *larval)
{
	int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
	if (err != NOTIFY_STOP_HANDLED) {
		if (WARN_ON(err != NOTIFY_DONE)) {
			crypto_larval_kill(&larval->alg);
			return;
		}
		// Nobody tests: the algorithm is taken as it is.
		crypto_alg_tested(larval->alg.cra_driver_name, 0);
	}

	err = wait_for_completion_interruptible(&larval->completion);
	WARN_ON(err);
	crypto_larval_kill(&larval->alg);
}

extern "C" int crypto_register_alg(struct crypto_alg *alg)
{
	int err = crypto_check_alg(alg);
	if (err)
		return err;

	struct crypto_larval *larval;
	{
		WriteSemGuard guard(crypto_alg_sem);
		larval = __crypto_register_alg(alg);
	}
	if (IS_ERR(larval))
		return static_cast<int>(PTR_ERR(larval));

	crypto_wait_for_test(larval);
	return 0;
}
EXPORT_SYMBOL(crypto_register_alg);

static int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
	if (unlikely(!crypto_alg_listed(alg)))
		return -ENOENT;

	alg->cra_flags |= CRYPTO_ALG_DEAD;
	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
	list_del_init(&alg->cra_list);
	crypto_remove_spawns(alg, list, nullptr);
	return 0;
}

extern "C" void crypto_remove_final(struct list_head *list)
{
	struct crypto_alg *alg, *n;
	list_for_each_entry_safe(alg, n, list, cra_list) {
		list_del_init(&alg->cra_list);
		crypto_alg_put(alg);
	}
}
EXPORT_SYMBOL(crypto_remove_final);

extern "C" int crypto_unregister_alg(struct crypto_alg *alg)
{
	LIST_HEAD(list);
	int ret;
	{
		WriteSemGuard guard(crypto_alg_sem);
		ret = crypto_remove_alg(alg, &list);
	}
	if (ret)
		return ret;

	// Only the registry's reference may be left. Should a user still hold
	// one, the record is destroyed when that user lets go.
	WARN_ON(atomic_read(&alg->cra_refcnt) != 1);
	crypto_alg_put(alg);
	crypto_remove_final(&list);
	return 0;
}
EXPORT_SYMBOL(crypto_unregister_alg);

extern "C" int crypto_register_algs(struct crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_register_alg(&algs[i]);
		if (ret) {
			for (--i; i >= 0; --i)
				crypto_unregister_alg(&algs[i]);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(crypto_register_algs);

extern "C" int crypto_unregister_algs(struct crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_unregister_alg(&algs[i]);
		if (ret)
			pr_err("Failed to unregister %s %s: %d\n", algs[i].cra_driver_name,
			       algs[i].cra_name, ret);
	}
	return 0;
}
EXPORT_SYMBOL(crypto_unregister_algs);

extern "C" int crypto_register_template(struct crypto_template *tmpl)
{
	WriteSemGuard guard(crypto_alg_sem);
	struct crypto_template *q;
	list_for_each_entry(q, &crypto_template_list, list) {
		if (q == tmpl)
			return -EEXIST;
	}
	INIT_LIST_HEAD(&tmpl->instances);
	list_add(&tmpl->list, &crypto_template_list);
	crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
	return 0;
}
EXPORT_SYMBOL(crypto_register_template);

extern "C" void crypto_unregister_template(struct crypto_template *tmpl)
{
	LIST_HEAD(users);
	{
		WriteSemGuard guard(crypto_alg_sem);
		if (WARN_ON(!tmpl->list.next || list_empty(&tmpl->list)))
			return;
		list_del_init(&tmpl->list);

		// Removing one instance may unhash others (its dependants), so
		// the walk starts again after each removal.
		bool removed;
		do {
			removed = false;
			struct crypto_instance *inst;
			list_for_each_entry(inst, &tmpl->instances, list) {
				if (crypto_is_dead(&inst->alg))
					continue;
				WARN_ON(crypto_remove_alg(&inst->alg, &users));
				removed = true;
				break;
			}
		} while (removed);

		crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
	}

	struct crypto_instance *inst, *n;
	list_for_each_entry_safe(inst, n, &tmpl->instances, list) {
		list_del_init(&inst->list);
		// A user that still holds the instance frees it on release.
		if (WARN_ON(atomic_read(&inst->alg.cra_refcnt) != 1)) {
			inst->alg.cra_destroy = crypto_destroy_instance;
			crypto_tmpl_get(tmpl);
			crypto_alg_put(&inst->alg);
			continue;
		}
		tmpl->free(inst);
	}
	crypto_remove_final(&users);
}
EXPORT_SYMBOL(crypto_unregister_template);

static struct crypto_template *__crypto_lookup_template(const char *name)
{
	ReadSemGuard guard(crypto_alg_sem);
	struct crypto_template *q;
	list_for_each_entry(q, &crypto_template_list, list) {
		if (strcmp(q->name, name))
			continue;
		if (unlikely(!crypto_tmpl_get(q)))
			continue;
		return q;
	}
	return nullptr;
}

extern "C" struct crypto_template *crypto_lookup_template(const char *name)
{
	struct crypto_template *tmpl = __crypto_lookup_template(name);
	if (!tmpl) {
		request_module("crypto-%s", name);
		tmpl = __crypto_lookup_template(name);
	}
	return tmpl;
}
EXPORT_SYMBOL(crypto_lookup_template);

extern "C" int crypto_geniv_default(struct crypto_alg *alg, const char *geniv, u32 type, u32 mask, u32 lookup_type,
				    u32 lookup_mask)
{
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} ptype;
	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} palg;
	struct rtattr *tb[3];

	// The caller's reference to alg is dropped on every path.
	CryptoAlgRef alg_ref(alg);
	struct crypto_alg *larval = crypto_larval_lookup(alg->cra_driver_name, lookup_type, lookup_mask);
	if (IS_ERR(larval))
		return static_cast<int>(PTR_ERR(larval));
	CryptoAlgRef larval_ref(larval);
	// Someone else registered the algorithm meanwhile: look it up again.
	if (!crypto_is_larval(larval))
		return -EAGAIN;
	CryptoLarvalKillGuard kill_larval(larval);

	ptype.attr.rta_len = sizeof(ptype);
	ptype.attr.rta_type = CRYPTOA_TYPE;
	ptype.data.type = type | CRYPTO_ALG_GENIV;
	// The generator's own type: it builds the default generator.
	ptype.data.mask = mask | CRYPTO_ALG_GENIV;
	tb[0] = &ptype.attr;

	palg.attr.rta_len = sizeof(palg);
	palg.attr.rta_type = CRYPTOA_ALG;
	memcpy(palg.data.name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	tb[1] = &palg.attr;
	tb[2] = nullptr;

	struct crypto_template *tmpl = geniv ? crypto_lookup_template(geniv) : nullptr;
	if (!tmpl)
		return -ENOENT;

	int err = crypto_instantiate_template(tmpl, tb);
	crypto_tmpl_put(tmpl);
	// Registered: the caller looks the new generator up.
	return err ? err : -EAGAIN;
}
EXPORT_SYMBOL_GPL(crypto_geniv_default);

extern "C" int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	int err = crypto_check_alg(&inst->alg);
	if (err)
		return err;

	inst->alg.cra_module = tmpl->module;
	inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;
	INIT_LIST_HEAD(&inst->list);

	struct crypto_larval *larval;
	{
		WriteSemGuard guard(crypto_alg_sem);
		larval = __crypto_register_alg(&inst->alg);
		if (!IS_ERR(larval)) {
			list_add(&inst->list, &tmpl->instances);
			inst->tmpl = tmpl;
		}
	}
	if (IS_ERR(larval))
		return static_cast<int>(PTR_ERR(larval));

	crypto_wait_for_test(larval);
	return 0;
}
EXPORT_SYMBOL(crypto_register_instance);

extern "C" int crypto_unregister_instance(struct crypto_alg *alg)
{
	if (!(alg->cra_flags & CRYPTO_ALG_INSTANCE))
		return -EINVAL;
	// Only the registry's reference may be left; an instance in use stays.
	if (WARN_ON(atomic_read(&alg->cra_refcnt) != 1))
		return -EBUSY;

	auto *inst = reinterpret_cast<struct crypto_instance *>(alg);
	struct crypto_template *tmpl = inst->tmpl;
	LIST_HEAD(list);
	int err;
	{
		WriteSemGuard guard(crypto_alg_sem);
		list_del_init(&inst->list);
		err = crypto_remove_alg(alg, &list);
	}
	if (err)
		return err;

	tmpl->free(inst);
	crypto_remove_final(&list);
	return 0;
}
EXPORT_SYMBOL(crypto_unregister_instance);

extern "C" int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg,
				 struct crypto_instance *inst, u32 mask)
{
	spawn->inst = inst;
	spawn->mask = mask;

	WriteSemGuard guard(crypto_alg_sem);
	if (crypto_is_moribund(alg))
		return -EAGAIN;
	list_add(&spawn->list, &alg->cra_users);
	spawn->alg = alg;
	return 0;
}
EXPORT_SYMBOL(crypto_init_spawn);

extern "C" int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg,
				  struct crypto_instance *inst, const struct crypto_type *frontend)
{
	if ((alg->cra_flags ^ frontend->type) & frontend->maskset)
		return -EINVAL;
	spawn->frontend = frontend;
	return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}
EXPORT_SYMBOL(crypto_init_spawn2);

extern "C" void crypto_drop_spawn(struct crypto_spawn *spawn)
{
	if (!spawn->alg)
		return;
	WriteSemGuard guard(crypto_alg_sem);
	list_del(&spawn->list);
}
EXPORT_SYMBOL(crypto_drop_spawn);

static struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg;
	{
		ReadSemGuard guard(crypto_alg_sem);
		alg = spawn->alg;
		if (alg && !crypto_mod_get(alg)) {
			alg->cra_flags |= CRYPTO_ALG_DYING;
			alg = nullptr;
		}
	}
	return alg ? alg : ERR_PTR<struct crypto_alg>(-EAGAIN);
}

extern "C" struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return ERR_CAST<struct crypto_tfm>(alg);

	struct crypto_tfm *tfm = ERR_PTR<struct crypto_tfm>(-EINVAL);
	if (likely(!((alg->cra_flags ^ type) & mask)))
		tfm = __crypto_alloc_tfm(alg, type, mask);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm);

extern "C" void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return ERR_CAST(alg);

	void *tfm = crypto_create_tfm(alg, spawn->frontend);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm2);

extern "C" int crypto_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&crypto_chain, nb);
}
EXPORT_SYMBOL(crypto_register_notifier);

extern "C" int crypto_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}
EXPORT_SYMBOL(crypto_unregister_notifier);

extern "C" struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
	struct rtattr *rta = tb[0];
	if (!rta)
		return ERR_PTR<struct crypto_attr_type>(-ENOENT);
	if (RTA_PAYLOAD(rta) < static_cast<int>(sizeof(struct crypto_attr_type)))
		return ERR_PTR<struct crypto_attr_type>(-EINVAL);
	if (rta->rta_type != CRYPTOA_TYPE)
		return ERR_PTR<struct crypto_attr_type>(-EINVAL);
	return static_cast<struct crypto_attr_type *>(RTA_DATA(rta));
}
EXPORT_SYMBOL(crypto_get_attr_type);

extern "C" int crypto_check_attr_type(struct rtattr **tb, u32 type)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return static_cast<int>(PTR_ERR(algt));
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL(crypto_check_attr_type);

extern "C" const char *crypto_attr_alg_name(struct rtattr *rta)
{
	if (!rta)
		return ERR_PTR<const char>(-ENOENT);
	if (RTA_PAYLOAD(rta) < static_cast<int>(sizeof(struct crypto_attr_alg)))
		return ERR_PTR<const char>(-EINVAL);
	if (rta->rta_type != CRYPTOA_ALG)
		return ERR_PTR<const char>(-EINVAL);

	auto *alga = static_cast<struct crypto_attr_alg *>(RTA_DATA(rta));
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return alga->name;
}
EXPORT_SYMBOL(crypto_attr_alg_name);

extern "C" struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend,
					       u32 type, u32 mask)
{
	const char *name = crypto_attr_alg_name(rta);
	if (IS_ERR(name))
		return ERR_CAST<struct crypto_alg>(name);
	return crypto_find_alg(name, frontend, type, mask);
}
EXPORT_SYMBOL(crypto_attr_alg2);

extern "C" int crypto_attr_u32(struct rtattr *rta, u32 *num)
{
	if (!rta)
		return -ENOENT;
	if (RTA_PAYLOAD(rta) < static_cast<int>(sizeof(struct crypto_attr_u32)))
		return -EINVAL;
	if (rta->rta_type != CRYPTOA_U32)
		return -EINVAL;
	*num = static_cast<struct crypto_attr_u32 *>(RTA_DATA(rta))->num;
	return 0;
}
EXPORT_SYMBOL(crypto_attr_u32);

extern "C" void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head)
{
	auto *p = static_cast<char *>(
		kzalloc(head + sizeof(struct crypto_instance) + sizeof(struct crypto_spawn), GFP_KERNEL));
	if (!p)
		return ERR_PTR(-ENOMEM);

	auto *inst = reinterpret_cast<struct crypto_instance *>(p + head);
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
		    static_cast<int>(CRYPTO_MAX_ALG_NAME) ||
	    snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name,
		     alg->cra_driver_name) >= static_cast<int>(CRYPTO_MAX_ALG_NAME)) {
		kfree(p);
		return ERR_PTR(-ENAMETOOLONG);
	}
	return p;
}
EXPORT_SYMBOL(crypto_alloc_instance2);

extern "C" struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg)
{
	auto *inst = static_cast<struct crypto_instance *>(crypto_alloc_instance2(name, alg, 0));
	if (IS_ERR(inst))
		return inst;

	auto *spawn = static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst));
	int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
	if (err) {
		kfree(inst);
		return ERR_PTR<struct crypto_instance>(err);
	}
	return inst;
}
EXPORT_SYMBOL(crypto_alloc_instance);

extern "C" void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}
EXPORT_SYMBOL(crypto_init_queue);

extern "C" int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
	int err = -EINPROGRESS;
	if (unlikely(queue->qlen >= queue->max_qlen)) {
		err = -EBUSY;
		if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
			return err;
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}
	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
	return err;
}
EXPORT_SYMBOL(crypto_enqueue_request);

extern "C" void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset)
{
	if (unlikely(!queue->qlen))
		return nullptr;

	queue->qlen--;
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;

	struct list_head *request = queue->list.next;
	list_del(request);
	return reinterpret_cast<char *>(list_entry(request, struct crypto_async_request, list)) - offset;
}
EXPORT_SYMBOL(__crypto_dequeue_request);

extern "C" struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
	return static_cast<struct crypto_async_request *>(__crypto_dequeue_request(queue, 0));
}
EXPORT_SYMBOL(crypto_dequeue_request);

extern "C" int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm)
{
	struct crypto_async_request *req;
	list_for_each_entry(req, &queue->list, list) {
		if (req->tfm == tfm)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(crypto_tfm_in_queue);

extern "C" void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
	for (; size >= 4; size -= 4, dst += 4, src += 4) {
		u32 a, b;
		memcpy(&a, dst, 4);
		memcpy(&b, src, 4);
		a ^= b;
		memcpy(dst, &a, 4);
	}
	while (size--)
		*dst++ ^= *src++;
}
EXPORT_SYMBOL(crypto_xor);

extern "C" void crypto_inc(u8 *a, unsigned int size)
{
	u8 *b = a + size;
	for (; size >= 4; size -= 4) {
		b -= 4;
		u32 c = (static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 |
			 static_cast<u32>(b[2]) << 8 | b[3]) + 1;
		b[0] = static_cast<u8>(c >> 24);
		b[1] = static_cast<u8>(c >> 16);
		b[2] = static_cast<u8>(c >> 8);
		b[3] = static_cast<u8>(c);
		if (c)
			return;
	}
	for (; size; size--) {
		if (++*--b)
			break;
	}
}
EXPORT_SYMBOL(crypto_inc);

// Keeps the compiler from turning the accumulation into an early exit.
#define OPTIMIZER_HIDE_VAR(var) asm("" : "=r"(var) : "0"(var))

// The running time depends on the length only: every byte is looked at.
extern "C" unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	auto *x = static_cast<const u8 *>(a);
	auto *y = static_cast<const u8 *>(b);
	unsigned long neq = 0;

	while (size >= sizeof(unsigned long)) {
		unsigned long p, q;
		memcpy(&p, x, sizeof(p));
		memcpy(&q, y, sizeof(q));
		neq |= p ^ q;
		OPTIMIZER_HIDE_VAR(neq);
		x += sizeof(p);
		y += sizeof(q);
		size -= sizeof(p);
	}
	while (size > 0) {
		neq |= *x ^ *y;
		OPTIMIZER_HIDE_VAR(neq);
		x++;
		y++;
		size--;
	}
	return neq;
}
EXPORT_SYMBOL(__crypto_memneq);

// The registry's files: /proc/crypto and /proc/sys/crypto.
extern "C" int __init crypto_algapi_init(void)
{
	crypto_init_proc();
	return 0;
}

extern "C" void crypto_algapi_exit(void)
{
	crypto_exit_proc();
}
