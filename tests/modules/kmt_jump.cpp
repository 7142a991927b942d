// Test module: jump-label sites on a key of another module (kmt_jumpkey)
// and on two keys of its own, one declared false and one declared true.
// "branches" shows which branch each site takes now; "init_branch" which
// branch the start-up code took on kmt_jumpkey's key; "own" switches the
// module's own keys (the false one on, the true one off); "symbol" is the
// name a report gives one of its functions; "walk" whether the walk over
// all symbols finds that function as this module's.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jump_label.h>
#include <varno/kallsyms.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" struct static_key kmt_jumpkey_key;

static struct static_key own_false = STATIC_KEY_INIT_FALSE;
static struct static_key own_true = STATIC_KEY_INIT_TRUE;
static bool own_on;
static char init_branch[4] = "?";

extern "C" noinline const char *kmt_jump_other_branch(void)
{
	if (static_key_false(&kmt_jumpkey_key))
		return "on";
	return "off";
}

static noinline const char *own_false_branch(void)
{
	if (static_key_false(&own_false))
		return "on";
	return "off";
}

static noinline const char *own_true_branch(void)
{
	if (static_key_true(&own_true))
		return "on";
	return "off";
}

static int branches_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%s %s %s", kmt_jump_other_branch(), own_false_branch(), own_true_branch());
}

static int own_set(const char *val, const struct kernel_param *)
{
	bool want;
	if (strtobool(val, &want))
		return -EINVAL;
	if (want != own_on) {
		if (want) {
			static_key_slow_inc(&own_false);
			static_key_slow_dec(&own_true);
		} else {
			static_key_slow_dec(&own_false);
			static_key_slow_inc(&own_true);
		}
	}
	own_on = want;
	return 0;
}

// The name reports give one of the module's functions.
static int symbol_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%pS", reinterpret_cast<void *>(kmt_jump_other_branch));
}

static constinit const struct kernel_param_ops symbol_ops = {0, nullptr, symbol_get, nullptr};
module_param_cb(symbol, &symbol_ops, nullptr, 0444);

// The walk over every symbol finds this module's function, with this
// module as its owner: "1".
static int find_own_symbol(void *data, const char *name, struct module *mod, unsigned long addr)
{
	if (strcmp(name, "kmt_jump_other_branch") == 0 && mod == THIS_MODULE &&
	    addr == reinterpret_cast<unsigned long>(kmt_jump_other_branch))
		++*static_cast<int *>(data);
	return 0;
}

static int walk_get(char *buffer, const struct kernel_param *)
{
	int found = 0;
	kallsyms_on_each_symbol(find_own_symbol, &found);
	return sprintf(buffer, "%d", found);
}

static constinit const struct kernel_param_ops walk_ops = {0, nullptr, walk_get, nullptr};
module_param_cb(walk, &walk_ops, nullptr, 0444);

static constinit const struct kernel_param_ops branches_ops = {0, nullptr, branches_get, nullptr};
static constinit const struct kernel_param_ops own_ops = {0, own_set, param_get_bool, nullptr};
module_param_cb(branches, &branches_ops, nullptr, 0444);
module_param_cb(own, &own_ops, &own_on, 0644);
module_param_string(init_branch, init_branch, sizeof(init_branch), 0444);

static int __init kmt_jump_init(void)
{
	// A site in start-up code, freed once the module is live.
	strlcpy(init_branch, static_key_false(&kmt_jumpkey_key) ? "on" : "off", sizeof(init_branch));
	pr_debug("kmt_jump: start-up sees the key %s\n", init_branch);
	return 0;
}

static void kmt_jump_exit(void)
{
	if (own_on) {
		static_key_slow_dec(&own_false);
		static_key_slow_inc(&own_true);
	}
}

module_init(kmt_jump_init);
module_exit(kmt_jump_exit);
