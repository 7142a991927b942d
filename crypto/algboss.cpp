// The algorithm manager: builds missing template instances on request and
// self-tests every algorithm that registers, each in a thread of its own.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kthread.h>
#include <varno/printk.h>
#include <varno/sched.h>

#include "internal.h"

// The parameters of one self-test.
struct crypto_test_param {
	char driver[CRYPTO_MAX_ALG_NAME];
	char alg[CRYPTO_MAX_ALG_NAME];
	u32 type;
};

namespace {

// Runs fn(arg) in a kernel thread of its own named `name`; the thread ends
// with the job.
int cryptomgr_start(int (*fn)(void *), void *arg, const char *name)
{
	struct task_struct *task = kthread_run(fn, arg, "%s", name);
	return IS_ERR(task) ? static_cast<int>(PTR_ERR(task)) : 0;
}

int cryptomgr_probe(void *data)
{
	auto *param = static_cast<struct cryptomgr_param *>(data);

	struct crypto_template *tmpl = crypto_lookup_template(param->template_name);
	if (tmpl) {
		int err;
		do {
			err = crypto_instantiate_template(tmpl, param->tb);
		} while (err == -EAGAIN && !signal_pending(current));
		crypto_tmpl_put(tmpl);
	}

	complete_all(&param->larval->completion);
	crypto_alg_put(&param->larval->alg);
	kfree(param);
	return 0;
}

int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
	auto *param = static_cast<struct cryptomgr_param *>(kzalloc(sizeof(struct cryptomgr_param), GFP_KERNEL));
	if (!param)
		return NOTIFY_OK;

	if (cryptomgr_parse_name(larval->alg.cra_name, param)) {
		kfree(param);
		return NOTIFY_OK;
	}

	param->tb[0] = &param->type.attr;
	param->type.attr.rta_len = sizeof(param->type);
	param->type.attr.rta_type = CRYPTOA_TYPE;
	param->type.data.type = larval->alg.cra_flags & ~CRYPTO_ALG_TESTED;
	param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
	param->otype = larval->alg.cra_flags;
	param->omask = larval->mask;

	crypto_alg_get(&larval->alg);
	param->larval = larval;

	if (cryptomgr_start(cryptomgr_probe, param, "cryptomgr_probe")) {
		crypto_alg_put(&larval->alg);
		kfree(param);
		return NOTIFY_OK;
	}

	// Interrupted or not, the request is handled: the looker-up waits
	// for the larval itself, with its own limit.
	(void)wait_for_completion_interruptible(&larval->completion);
	return NOTIFY_STOP_HANDLED;
}

int cryptomgr_test(void *data)
{
	auto *param = static_cast<struct crypto_test_param *>(data);
	u32 type = param->type;
	int err = 0;

	if (!(type & CRYPTO_ALG_TESTED))
		err = alg_test(param->driver, param->alg, type, CRYPTO_ALG_TESTED);

	crypto_alg_tested(param->driver, err);
	kfree(param);
	return 0;
}

int cryptomgr_schedule_test(struct crypto_alg *alg)
{
	auto *param = static_cast<struct crypto_test_param *>(kzalloc(sizeof(struct crypto_test_param), GFP_KERNEL));
	if (!param)
		return NOTIFY_OK;

	memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
	memcpy(param->alg, alg->cra_name, sizeof(param->alg));
	u32 type = alg->cra_flags;

	// Ciphers and AEADs that need an IV are tested through the IV
	// generator built on them.
	if (!((type ^ CRYPTO_ALG_TYPE_BLKCIPHER) & CRYPTO_ALG_TYPE_BLKCIPHER_MASK) &&
	    !(type & CRYPTO_ALG_GENIV) &&
	    ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER ? alg->cra_blkcipher.ivsize
									: alg->cra_ablkcipher.ivsize))
		type |= CRYPTO_ALG_TESTED;
	if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_AEAD && alg->cra_type == &crypto_nivaead_type &&
	    alg->cra_aead.ivsize)
		type |= CRYPTO_ALG_TESTED;

	param->type = type;

	if (cryptomgr_start(cryptomgr_test, param, "cryptomgr_test")) {
		kfree(param);
		return NOTIFY_OK;
	}
	return NOTIFY_STOP_HANDLED;
}

int cryptomgr_notify(struct notifier_block *, unsigned long msg, void *data)
{
	switch (msg) {
	case CRYPTO_MSG_ALG_REQUEST:
		return cryptomgr_schedule_probe(static_cast<struct crypto_larval *>(data));
	case CRYPTO_MSG_ALG_REGISTER:
		return cryptomgr_schedule_test(static_cast<struct crypto_alg *>(data));
	default:
		return NOTIFY_DONE;
	}
}

} // namespace

static struct notifier_block cryptomgr_notifier = {cryptomgr_notify, nullptr, 0};

extern "C" int __init cryptomgr_init(void)
{
	return crypto_register_notifier(&cryptomgr_notifier);
}
subsys_initcall(cryptomgr_init);

extern "C" void cryptomgr_exit(void)
{
	int err = crypto_unregister_notifier(&cryptomgr_notifier);
	WARN_ON(err);
}
