// The grammar of template expressions the algorithm manager builds from:
//   expression = template "(" parameter { "," parameter } ")"
// A parameter is a run of letters, digits, "-" and "_", optionally followed
// by a parenthesised group (a nested expression). Digits alone make a
// number; anything else names an algorithm. Text after the closing
// parenthesis is ignored.
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "internal.h"

static bool is_name_char(char c)
{
	return isalnum(c) || c == '-' || c == '_';
}

extern "C" int cryptomgr_parse_name(const char *name, struct cryptomgr_param *param)
{
	const char *p = name;
	while (is_name_char(*p))
		p++;

	size_t len = static_cast<size_t>(p - name);
	if (!len || len >= CRYPTO_MAX_ALG_NAME || *p != '(')
		return -EINVAL;
	memcpy(param->template_name, name, len);
	param->template_name[len] = 0;

	unsigned int i = 0;
	for (;;) {
		name = ++p;
		bool notnum = false;
		while (is_name_char(*p)) {
			notnum |= !isdigit(*p);
			p++;
		}

		if (*p == '(') {
			int depth = 0;
			for (;;) {
				if (!*++p)
					return -EINVAL;
				if (*p == '(')
					depth++;
				else if (*p == ')' && !depth--)
					break;
			}
			notnum = true;
			p++;
		}

		len = static_cast<size_t>(p - name);
		if (!len || len >= CRYPTO_MAX_ALG_NAME)
			return -EINVAL;

		if (notnum) {
			auto &alg = param->attrs[i].alg;
			alg.attr.rta_len = sizeof(alg);
			alg.attr.rta_type = CRYPTOA_ALG;
			memcpy(alg.data.name, name, len);
			alg.data.name[len] = 0;
		} else {
			char digits[CRYPTO_MAX_ALG_NAME];
			memcpy(digits, name, len);
			digits[len] = 0;
			auto &nu32 = param->attrs[i].nu32;
			nu32.attr.rta_len = sizeof(nu32);
			nu32.attr.rta_type = CRYPTOA_U32;
			nu32.data.num = static_cast<u32>(simple_strtoul(digits, nullptr, 0));
		}

		param->tb[i + 1] = &param->attrs[i].attr;
		i++;

		// One slot stays unused: 31 parameters at most.
		if (i >= CRYPTO_MAX_ATTRS)
			return -EINVAL;
		if (*p == ')')
			break;
		if (*p != ',')
			return -EINVAL;
	}

	param->tb[i + 1] = nullptr;
	return 0;
}
