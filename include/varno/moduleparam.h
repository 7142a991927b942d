// Typed kernel and module parameters, and the command-line word parser.
//
// A built-in parameter is a `struct kernel_param` in the "__param" section
// of the image; its name is the file's MODULE_PARAM_PREFIX (for example
// "printk.") followed by the parameter's own name, or the bare name for the
// pseudo-module "kernel". Every set and get runs under param_lock.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

struct kernel_param;

// The set operation accepts a missing value ("name" without "=").
#define KERNEL_PARAM_FL_NOARG (1U << 0)

struct kernel_param_ops {
	unsigned int flags;
	// Parses val (NULL when the word has no value) into the variable.
	int (*set)(const char *val, const struct kernel_param *kp);
	// Prints the value into a page-sized buffer; returns its length.
	int (*get)(char *buffer, const struct kernel_param *kp);
	// Releases what set allocated; may be NULL.
	void (*free)(void *arg);
};

struct kparam_string {
	// Size of `string`, its terminating NUL included.
	unsigned int maxlen;
	char *string;
};

struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	// Number of elements set; NULL when the owner does not want it.
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	const struct kernel_param_ops *ops;
	u16 perm;
	// -1: applied by the main boot pass; 0 to 7: before that initcall level.
	s16 level;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};

using parse_unknown_fn = int (*)(char *param, char *val, const char *doing);

extern "C" {
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level, parse_unknown_fn unknown);
bool parameq(const char *name1, const char *name2);
bool parameqn(const char *name1, const char *name2, size_t n);

// The built-in parameters, in link order.
extern const struct kernel_param __start___param[], __stop___param[];

// Releases what each parameter's type allocated.
void destroy_params(const struct kernel_param *params, unsigned num);
void __kernel_param_lock(void);
void __kernel_param_unlock(void);

extern const struct kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort,
	param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong, param_ops_charp,
	param_ops_bool, param_ops_invbool, param_ops_bint, param_ops_string, param_array_ops;

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
}

// Holds param_lock, which serialises every set and get of a parameter.
class ParamLockGuard {
public:
	[[nodiscard]] ParamLockGuard() { __kernel_param_lock(); }
	~ParamLockGuard() { __kernel_param_unlock(); }
	ParamLockGuard(const ParamLockGuard &) = delete;
	ParamLockGuard &operator=(const ParamLockGuard &) = delete;
};

// Each parameter type name checked at compile time against the variable
// a parameter is declared over.
#define __param_check(name, p, type)                                               \
	static_assert(__is_same(decltype(p), type *), "parameter " #name " is not " #type)
#define param_check_byte(name, p) __param_check(name, p, unsigned char)
#define param_check_short(name, p) __param_check(name, p, short)
#define param_check_ushort(name, p) __param_check(name, p, unsigned short)
#define param_check_int(name, p) __param_check(name, p, int)
#define param_check_uint(name, p) __param_check(name, p, unsigned int)
#define param_check_long(name, p) __param_check(name, p, long)
#define param_check_ulong(name, p) __param_check(name, p, unsigned long)
#define param_check_charp(name, p) __param_check(name, p, char *)
#define param_check_bool(name, p) __param_check(name, p, bool)
#define param_check_invbool(name, p) __param_check(name, p, bool)
#define param_check_bint(name, p) __param_check(name, p, int)

#define __module_param_call(prefix, name, ops, arg, perm, level)                   \
	static const char __param_str_##name[] = prefix #name;                      \
	static const struct kernel_param __param_##name __used                     \
		__section("__param") __aligned(sizeof(void *)) = {                   \
			__param_str_##name, ops, static_cast<u16>(perm), level, {arg}}

// A parameter with its own type operations.
#define module_param_cb(name, ops, arg, perm)                                      \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1)

// A parameter `name` over the variable `value` of one of the built-in types.
#define module_param_named(name, value, type, perm)                                \
	param_check_##type(name, &(value));                                        \
	module_param_cb(name, &param_ops_##type, &(value), perm)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

// A parameter of the pseudo-module "kernel": no prefix.
#define core_param(name, var, type, perm)                                          \
	param_check_##type(name, &(var));                                          \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1)

// A string copied into the character array `string` of `len` bytes.
#define module_param_string(name, string, len, perm)                               \
	static const struct kparam_string __param_string_##name = {len, string};   \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string,           \
			    const_cast<struct kparam_string *>(&__param_string_##name), \
			    perm, -1)

// A comma-separated list into the array `array`; *nump (when nump is not
// NULL) receives the number of elements set.
#define module_param_array_named(name, array, type, nump, perm)                    \
	param_check_##type(name, &(array)[0]);                                     \
	static const struct kparam_array __param_arr_##name = {                    \
		sizeof(array) / sizeof((array)[0]), sizeof((array)[0]), nump,       \
		&param_ops_##type, array};                                         \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops,            \
			    const_cast<struct kparam_array *>(&__param_arr_##name), \
			    perm, -1)

#define module_param_array(name, type, nump, perm)                                 \
	module_param_array_named(name, name, type, nump, perm)
