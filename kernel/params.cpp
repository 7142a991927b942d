// The command-line word parser and the typed parameters: splits a line into
// name or name=value words (double quotes allowed), applies each to a
// parameter table or a fallback, and parses and prints each parameter type.
// Built-in parameters with a mode also show as files under
// /sys/module/<module>/parameters (kernel/params_sysfs.cpp).

// The parser's debug messages are part of the boot log (at debug level,
// so shown only with "debug").
#define DEBUG

#include <asm/irqflags.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

// Serialises every set and get of a parameter.
static DEFINE_MUTEX(param_lock);

// A string value param_set_charp allocated; the characters follow the
// record. Values not on the list point into a command line and are never
// freed. Guarded by param_lock.
struct kmalloced_param {
	struct list_head list;
	char val[];
};
static LIST_HEAD(kmalloced_params);

// Every get writes into a buffer of one page.
static constexpr size_t param_buffer_size = 4096;

// The longest value param_set_charp accepts.
static constexpr size_t charp_max_len = 1024;

static char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

extern "C" bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	}
	return true;
}

extern "C" bool parameq(const char *a, const char *b)
{
	return parameqn(a, b, strlen(a) + 1);
}

extern "C" void __kernel_param_lock(void)
{
	mutex_lock(&param_lock);
}
EXPORT_SYMBOL(__kernel_param_lock);

extern "C" void __kernel_param_unlock(void)
{
	mutex_unlock(&param_lock);
}
EXPORT_SYMBOL(__kernel_param_unlock);

static int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
		     unsigned num_params, s16 min_level, s16 max_level, parse_unknown_fn handle_unknown)
{
	for (unsigned i = 0; i < num_params; i++) {
		if (!parameq(param, params[i].name))
			continue;
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_FL_NOARG))
			return -EINVAL;
		pr_debug("handling %s with %p\n", param,
			 reinterpret_cast<const void *>(params[i].ops->set));
		MutexGuard guard(param_lock);
		return params[i].ops->set(val, &params[i]);
	}

	if (handle_unknown) {
		pr_debug("doing %s: %s='%s'\n", doing, param, val);
		return handle_unknown(param, val, doing);
	}

	pr_debug("Unknown argument '%s'\n", param);
	return -ENOENT;
}

// Cuts the next word out of args; returns the text after it.
static char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;

		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	char *next;
	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}

	return skip_spaces(next);
}

extern "C" char *parse_args(const char *doing, char *args, const struct kernel_param *params,
			    unsigned num, s16 min_level, s16 max_level, parse_unknown_fn unknown)
{
	args = skip_spaces(args);

	if (*args)
		pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);

	while (*args) {
		char *param, *val;
		bool irq_was_disabled = irqs_disabled();

		args = next_arg(args, &param, &val);
		if (!val && strcmp(param, "--") == 0)
			return args;

		int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			break;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			return ERR_PTR<char>(ret);
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			return ERR_PTR<char>(ret);
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			return ERR_PTR<char>(ret);
		}
	}

	return nullptr;
}

// ------------------------------------------------------ boot options

// Puts back the '=' (and a leading quote's place) that the word splitter
// cut, so the word reads name=value again. Also the fallback of the
// initcall-level passes, where words are only restored.
extern "C" int __init repair_env_string(char *param, char *val, const char * /*doing*/)
{
	if (val) {
		if (val == param + strlen(param) + 1) {
			val[-1] = '=';
		} else if (val == param + strlen(param) + 2) {
			val[-2] = '=';
			memmove(val - 1, val, strlen(val) + 1);
		}
	}
	return 0;
}

// Offers a word to the boot options. Returns 1 when one used it.
static int __init obsolete_checksetup(char *line)
{
	int had_early_param = 0;

	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = 1;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return 1;
		} else if (p->setup_func(line + n)) {
			return 1;
		}
	}
	return had_early_param;
}

// Words that are not parameters go to the boot options, or else to the
// first user program's arguments and environment.
extern "C" int __init unknown_bootoption(char *param, char *val, const char *doing)
{
	// The name's length, taken before the repair: a quoted value moves
	// back over its quote, so val no longer marks where the name ends.
	size_t name_len = strlen(param);

	repair_env_string(param, val, doing);

	if (obsolete_checksetup(param))
		return 0;

	// A dotted name is a parameter of a module that is not built in.
	const char *dot = strchr(param, '.');
	if (dot && (!val || static_cast<size_t>(dot - param) < name_len))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		unsigned int i;
		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
			}
			// The same name: the same characters up to the '='.
			if (!strncmp(param, envp_init[i], name_len + 1))
				break;
		}
		envp_init[i] = param;
	} else {
		unsigned int i;
		for (i = 0; argv_init[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				panic_later = "init";
				panic_param = param;
			}
		}
		argv_init[i] = param;
	}
	return 0;
}

extern "C" int __init set_init_arg(char *param, char *val, const char *doing)
{
	if (panic_later)
		return 0;

	repair_env_string(param, val, doing);

	unsigned int i;
	for (i = 0; argv_init[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			panic_later = "init";
			panic_param = param;
			return 0;
		}
	}
	argv_init[i] = param;
	return 0;
}

extern "C" int __init do_early_param(char *param, char *val, const char * /*doing*/)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

extern "C" void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, do_early_param);
}

extern "C" void __init parse_early_param(void)
{
	static bool done __initdata;
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;

	strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = true;
}

// ------------------------------------------------------ parameter types

// The integer types: parsed by the strict kstrto family with base
// detection, printed with the type's format.
template <typename T, int (*parse)(const char *, unsigned int, T *)>
static int param_set_number(const char *val, const struct kernel_param *kp)
{
	return parse(val, 0, static_cast<T *>(kp->arg));
}

template <typename T>
static int param_get_number(char *buffer, const char *format, const struct kernel_param *kp)
{
	return scnprintf(buffer, param_buffer_size, format, *static_cast<T *>(kp->arg));
}

#define STANDARD_PARAM_DEF(name, type, format, parse)                              \
	extern "C" int param_set_##name(const char *val, const struct kernel_param *kp) \
	{                                                                          \
		return param_set_number<type, parse>(val, kp);                     \
	}                                                                          \
	extern "C" int param_get_##name(char *buffer, const struct kernel_param *kp) \
	{                                                                          \
		return param_get_number<type>(buffer, format, kp);                 \
	}                                                                          \
	extern "C" constinit const struct kernel_param_ops param_ops_##name = {    \
		0, param_set_##name, param_get_##name, nullptr};                   \
	EXPORT_SYMBOL(param_set_##name);                                           \
	EXPORT_SYMBOL(param_get_##name);                                           \
	EXPORT_SYMBOL(param_ops_##name)

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
STANDARD_PARAM_DEF(long, long, "%li", _kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", _kstrtoul);

// Allocates a string value and records it as freeable. Called with
// param_lock held; may sleep.
static char *kmalloc_parameter(size_t size)
{
	auto *p = static_cast<kmalloced_param *>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
	if (!p)
		return nullptr;
	list_add(&p->list, &kmalloced_params);
	return p->val;
}

// Frees a string value if param_set_charp allocated it.
static void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *p;

	list_for_each_entry(p, &kmalloced_params, list) {
		if (p->val == param) {
			list_del(&p->list);
			kfree(p);
			break;
		}
	}
}

extern "C" int param_set_charp(const char *val, const struct kernel_param *kp)
{
	auto *var = static_cast<char **>(kp->arg);
	size_t len = strlen(val);

	if (len > charp_max_len) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}

	maybe_kfree_parameter(*var);

	// Before the allocator is up, the value stays where the command line
	// holds it; that line is kept for good.
	if (slab_is_available()) {
		*var = kmalloc_parameter(len + 1);
		if (!*var)
			return -ENOMEM;
		memcpy(*var, val, len + 1);
	} else {
		*var = const_cast<char *>(val);
	}
	return 0;
}
EXPORT_SYMBOL(param_set_charp);

extern "C" int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, param_buffer_size, "%s", *static_cast<char **>(kp->arg));
}
EXPORT_SYMBOL(param_get_charp);

extern "C" void param_free_charp(void *arg)
{
	maybe_kfree_parameter(*static_cast<char **>(arg));
}
EXPORT_SYMBOL(param_free_charp);

extern "C" constinit const struct kernel_param_ops param_ops_charp = {
	0, param_set_charp, param_get_charp, param_free_charp};
EXPORT_SYMBOL(param_ops_charp);

// '1', 'y', 'Y' are true; '0', 'n', 'N' false; a missing value is true.
static int parse_bool_value(const char *val, bool *res)
{
	if (!val)
		val = "1";
	return strtobool(val, res);
}

extern "C" int param_set_bool(const char *val, const struct kernel_param *kp)
{
	return parse_bool_value(val, static_cast<bool *>(kp->arg));
}
EXPORT_SYMBOL(param_set_bool);

extern "C" int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, param_buffer_size, "%c", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}
EXPORT_SYMBOL(param_get_bool);

extern "C" constinit const struct kernel_param_ops param_ops_bool = {
	KERNEL_PARAM_FL_NOARG, param_set_bool, param_get_bool, nullptr};
EXPORT_SYMBOL(param_ops_bool);

// Takes no missing value: the table has no NOARG flag, so the parser
// refuses a bare word before this runs.
extern "C" int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool v;
	int ret = parse_bool_value(val, &v);
	if (ret == 0)
		*static_cast<bool *>(kp->arg) = !v;
	return ret;
}
EXPORT_SYMBOL(param_set_invbool);

extern "C" int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, param_buffer_size, "%c", *static_cast<bool *>(kp->arg) ? 'N' : 'Y');
}
EXPORT_SYMBOL(param_get_invbool);

extern "C" constinit const struct kernel_param_ops param_ops_invbool = {
	0, param_set_invbool, param_get_invbool, nullptr};
EXPORT_SYMBOL(param_ops_invbool);

extern "C" int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool v;
	int ret = parse_bool_value(val, &v);
	if (ret == 0)
		*static_cast<int *>(kp->arg) = v;
	return ret;
}
EXPORT_SYMBOL(param_set_bint);

extern "C" constinit const struct kernel_param_ops param_ops_bint = {
	KERNEL_PARAM_FL_NOARG, param_set_bint, param_get_int, nullptr};
EXPORT_SYMBOL(param_ops_bint);

extern "C" int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;
	size_t len = strlen(val);

	if (len + 1 > kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	memcpy(kps->string, val, len + 1);
	return 0;
}
EXPORT_SYMBOL(param_set_copystring);

extern "C" int param_get_string(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;
	return scnprintf(buffer, min<size_t>(kps->maxlen, param_buffer_size), "%s", kps->string);
}
EXPORT_SYMBOL(param_get_string);

extern "C" constinit const struct kernel_param_ops param_ops_string = {
	0, param_set_copystring, param_get_string, nullptr};
EXPORT_SYMBOL(param_ops_string);

// Arrays: a comma-separated list, each element set through a temporary
// parameter carrying the array's name and level. The caller holds
// param_lock. The value is cut at its commas in place (it lies in a
// writable line), and stays cut: string elements set before the allocator
// is up point into it.
static int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int scratch;
	unsigned int *num = arr->num ? arr->num : &scratch;
	struct kernel_param elem_param = {kp->name, arr->ops, 0, kp->level, {nullptr}};
	auto *elem = static_cast<char *>(arr->elem);

	*num = 0;
	char *piece = const_cast<char *>(val);
	for (;;) {
		if (*num == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, arr->max);
			return -EINVAL;
		}
		char *comma = strchr(piece, ',');
		if (comma)
			*comma = '\0';
		elem_param.arg = elem + static_cast<size_t>(*num) * arr->elemsize;
		int ret = arr->ops->set(piece, &elem_param);
		if (ret != 0)
			return ret;
		(*num)++;
		if (!comma)
			return 0;
		piece = comma + 1;
	}
}

static int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int count = arr->num ? *arr->num : arr->max;
	struct kernel_param elem_param = {kp->name, arr->ops, 0, kp->level, {nullptr}};
	auto *elem = static_cast<char *>(arr->elem);
	size_t off = 0;

	// Each element is printed into its own page and appended, so that an
	// element's output never runs past the caller's page.
	char *tmp = static_cast<char *>(kmalloc(param_buffer_size, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	buffer[0] = '\0';
	for (unsigned int i = 0; i < count; i++) {
		elem_param.arg = elem + static_cast<size_t>(i) * arr->elemsize;
		int ret = arr->ops->get(tmp, &elem_param);
		if (ret < 0) {
			kfree(tmp);
			return ret;
		}
		size_t need = (i ? 1 : 0) + static_cast<size_t>(ret);
		if (off + need >= param_buffer_size)
			break;
		if (i)
			buffer[off++] = ',';
		memcpy(buffer + off, tmp, static_cast<size_t>(ret));
		off += static_cast<size_t>(ret);
		buffer[off] = '\0';
	}
	kfree(tmp);
	return static_cast<int>(off);
}

static void param_array_free(void *arg)
{
	auto *arr = static_cast<const struct kparam_array *>(arg);
	if (!arr->ops->free)
		return;
	unsigned int count = arr->num ? *arr->num : arr->max;
	auto *elem = static_cast<char *>(arr->elem);
	for (unsigned int i = 0; i < count; i++)
		arr->ops->free(elem + static_cast<size_t>(i) * arr->elemsize);
}

extern "C" constinit const struct kernel_param_ops param_array_ops = {
	0, param_array_set, param_array_get, param_array_free};
EXPORT_SYMBOL(param_array_ops);

// Releases what each parameter's type allocated (a module's parameters,
// when it is unloaded).
extern "C" void destroy_params(const struct kernel_param *params, unsigned num)
{
	for (unsigned int i = 0; i < num; i++) {
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
	}
}

