// Start-up of the crypto API: the manager listens from the "subsys" level;
// at the "device" level the registry's files, the IV-generator templates
// and the built-in algorithms come up, in this order, each tested by the
// manager as it registers.
#include <varno/init.h>
#include <varno/printk.h>

#include "builtin.h"

namespace {

struct crypto_init_step {
	const char *name;
	int (*fn)(void);
};

constexpr crypto_init_step crypto_device_steps[] = {
	{"crypto_algapi_init", crypto_algapi_init},
	{"chainiv_module_init", chainiv_module_init},
	{"eseqiv_module_init", eseqiv_module_init},
	{"md5_mod_init", md5_mod_init},
	{"sha1_generic_mod_init", sha1_generic_mod_init},
	{"sha512_generic_mod_init", sha512_generic_mod_init},
	{"aes_init", aes_init},
	{"lzo_mod_init", lzo_mod_init},
	{"krng_mod_init", krng_mod_init},
};

} // namespace

// One initcall runs the steps so that their order does not depend on the
// order in which the files are linked. As for any initcall, a failure is
// only logged.
static int __init crypto_device_init(void)
{
	for (const auto &step : crypto_device_steps) {
		int ret = step.fn();
		if (ret)
			pr_err("initcall %s returned %d\n", step.name, ret);
	}
	return 0;
}
device_initcall(crypto_device_init);
