// Dynamic debug: every debug print site carries a descriptor in the
// section "__verbose", switched on and off at run time by queries
// ("module foo +p", "file bar.cpp line 10-20 =pmf").
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

// Flags of a print site; opt_array in lib/dynamic_debug.cpp gives their
// characters "p", "m", "f", "l", "t".
#define _DPRINTK_FLAGS_NONE 0
#define _DPRINTK_FLAGS_PRINT 0x01
#define _DPRINTK_FLAGS_INCL_MODNAME 0x02
#define _DPRINTK_FLAGS_INCL_FUNCNAME 0x04
#define _DPRINTK_FLAGS_INCL_LINENO 0x08
#define _DPRINTK_FLAGS_INCL_TID 0x10
#ifdef DEBUG
#define _DPRINTK_FLAGS_DEFAULT _DPRINTK_FLAGS_PRINT
#else
#define _DPRINTK_FLAGS_DEFAULT 0
#endif

// One print site. Descriptors of one module are contiguous in the section.
struct _ddebug {
	const char *modname;
	const char *function;
	const char *filename;
	const char *format;
	unsigned int lineno : 18;
	unsigned int flags : 8;
} __aligned(8);
static_assert(sizeof(struct _ddebug) == 40);
static_assert(__builtin_offsetof(struct _ddebug, format) == 24);

// A parsed query; NULL strings and zero line bounds match anything.
struct ddebug_query {
	const char *filename;
	const char *module;
	const char *function;
	const char *format;
	unsigned int first_lineno, last_lineno;
};

struct device;
struct net_device;
struct kernel_param;

extern "C" {
extern struct _ddebug __start___verbose[], __stop___verbose[];

__printf(2, 3) int __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...);
__printf(3, 4) int __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev,
				     const char *fmt, ...);
__printf(3, 4) int __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev,
					const char *fmt, ...);

int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *modname);
int ddebug_remove_module(const char *mod_name);
// Applies a list of queries (separated by ";" or newlines); the number of
// matching sites, or the last error.
int ddebug_exec_queries(char *query, const char *modname);
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname);
}

// The module name of built-in code is its source file's name, set by the
// build; code built otherwise gets a generic one.
#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "kernel"
#endif

#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt)                                   \
	static struct _ddebug __aligned(8) __section("__verbose") __used name = {    \
		KBUILD_MODNAME, __func__, __FILE__, fmt, __LINE__, _DPRINTK_FLAGS_DEFAULT}

#define dynamic_pr_debug(fmt, ...)                                                 \
	do {                                                                       \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                 \
		if (unlikely(__ddebug_site.flags & _DPRINTK_FLAGS_PRINT))          \
			__dynamic_pr_debug(&__ddebug_site, pr_fmt(fmt), ##__VA_ARGS__); \
	} while (0)

#define dynamic_dev_dbg(dev, fmt, ...)                                             \
	do {                                                                       \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                 \
		if (unlikely(__ddebug_site.flags & _DPRINTK_FLAGS_PRINT))          \
			__dynamic_dev_dbg(&__ddebug_site, dev, fmt, ##__VA_ARGS__); \
	} while (0)

#define dynamic_netdev_dbg(dev, fmt, ...)                                          \
	do {                                                                       \
		DEFINE_DYNAMIC_DEBUG_METADATA(__ddebug_site, fmt);                 \
		if (unlikely(__ddebug_site.flags & _DPRINTK_FLAGS_PRINT))          \
			__dynamic_netdev_dbg(&__ddebug_site, dev, fmt, ##__VA_ARGS__); \
	} while (0)
