// Test module: one kernel probe, held across the life of the module it
// probes. Writing a symbol name to "probe" registers the probe there (the
// write fails with the registration's error); writing to "release"
// unregisters it; "hits" counts its pre handler's runs and "gone" says
// whether the code under it was unloaded. "second" registers a second
// probe at a symbol, "second_enabled" switches it, and "release" releases
// it too.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kprobes.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/sprintf.h>
#include <varno/string.h>

static struct kprobe probe;
static char symbol[KSYM_NAME_LEN];
static bool registered;
static unsigned long hits;
static struct kprobe second;
static char second_symbol[KSYM_NAME_LEN];
static bool second_registered;

static int count_hit(struct kprobe *, struct pt_regs *)
{
	hits++;
	return 0;
}

static void copy_symbol(char *to, const char *val)
{
	strlcpy(to, val, KSYM_NAME_LEN);
	const size_t len = strlen(to);
	if (len && to[len - 1] == '\n')
		to[len - 1] = '\0';
}

static int probe_set(const char *val, const struct kernel_param *)
{
	if (registered)
		return -EBUSY;
	copy_symbol(symbol, val);
	probe = {};
	probe.symbol_name = symbol;
	probe.pre_handler = count_hit;
	hits = 0;
	const int ret = register_kprobe(&probe);
	if (ret)
		return ret;
	registered = true;
	return 0;
}

static void nothing_after(struct kprobe *, struct pt_regs *, unsigned long) {}

static int second_set(const char *val, const struct kernel_param *)
{
	if (second_registered)
		return -EBUSY;
	copy_symbol(second_symbol, val);
	second = {};
	second.symbol_name = second_symbol;
	second.post_handler = nothing_after;
	const int ret = register_kprobe(&second);
	if (ret)
		return ret;
	second_registered = true;
	return 0;
}

static int second_enabled_set(const char *val, const struct kernel_param *)
{
	if (!second_registered)
		return -ENOENT;
	return val[0] == '0' ? disable_kprobe(&second) : enable_kprobe(&second);
}

static void release_all()
{
	if (second_registered)
		unregister_kprobe(&second);
	second_registered = false;
	if (registered)
		unregister_kprobe(&probe);
	registered = false;
}

static int release_set(const char *, const struct kernel_param *)
{
	if (!registered && !second_registered)
		return -ENOENT;
	release_all();
	return 0;
}

static int hits_get(char *buffer, const struct kernel_param *) { return sprintf(buffer, "%lu", hits); }

static int gone_get(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%d", registered && kprobe_gone(&probe) ? 1 : 0);
}

static constinit const struct kernel_param_ops probe_ops = {0, probe_set, nullptr, nullptr};
static constinit const struct kernel_param_ops release_ops = {0, release_set, nullptr, nullptr};
static constinit const struct kernel_param_ops hits_ops = {0, nullptr, hits_get, nullptr};
static constinit const struct kernel_param_ops gone_ops = {0, nullptr, gone_get, nullptr};
static constinit const struct kernel_param_ops second_ops = {0, second_set, nullptr, nullptr};
static constinit const struct kernel_param_ops second_enabled_ops = {0, second_enabled_set, nullptr, nullptr};
module_param_cb(probe, &probe_ops, nullptr, 0200);
module_param_cb(release, &release_ops, nullptr, 0200);
module_param_cb(hits, &hits_ops, nullptr, 0444);
module_param_cb(gone, &gone_ops, nullptr, 0444);
module_param_cb(second, &second_ops, nullptr, 0200);
module_param_cb(second_enabled, &second_enabled_ops, nullptr, 0200);

static int __init kmt_kprobe_init(void) { return 0; }

static void kmt_kprobe_exit(void) { release_all(); }

module_init(kmt_kprobe_init);
module_exit(kmt_kprobe_exit);
