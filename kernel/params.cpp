// The command-line word parser: splits a line into name or name=value
// words (double quotes allowed) and applies each to a parameter table or a
// fallback.
#include <asm/irqflags.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/string.h>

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
		pr_debug("handling %s with %p\n", param, reinterpret_cast<const void *>(params[i].ops->set));
		// Parameter sets are serialised by param_lock once sleeping locks
		// exist; during start-up only the boot processor runs them.
		return params[i].ops->set(val, &params[i]);
	}

	if (handle_unknown) {
		pr_debug("doing %s: %s='%s'\n", doing, param, val ? val : "");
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
