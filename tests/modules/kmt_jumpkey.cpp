// Test module: a static key that kmt_jump tests, switched from user space
// through the parameter "on".
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jump_label.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
struct static_key kmt_jumpkey_key = STATIC_KEY_INIT_FALSE;
}
EXPORT_SYMBOL(kmt_jumpkey_key);

static bool key_on;

static int on_set(const char *val, const struct kernel_param *)
{
	bool want;
	if (strtobool(val, &want))
		return -EINVAL;
	if (want && !key_on)
		static_key_slow_inc(&kmt_jumpkey_key);
	else if (!want && key_on)
		static_key_slow_dec(&kmt_jumpkey_key);
	key_on = want;
	return 0;
}

static int on_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%d", static_key_enabled(&kmt_jumpkey_key) ? 1 : 0);
}

static constinit const struct kernel_param_ops on_ops = {0, on_set, on_get, nullptr};
module_param_cb(on, &on_ops, nullptr, 0644);

static int __init kmt_jumpkey_init(void)
{
	return 0;
}

static void kmt_jumpkey_exit(void)
{
	if (key_on)
		static_key_slow_dec(&kmt_jumpkey_key);
}

module_init(kmt_jumpkey_init);
module_exit(kmt_jumpkey_exit);
