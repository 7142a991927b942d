// Dynamic debug: the print-site tables, the query language that switches
// sites on and off, the prefixes of printed lines, and the boot options
// "dyndbg" and "ddebug_query=".
//
// Queries come from outside (the control file, the command line, module
// parameters): they are parsed into a bounded word list in place, every
// error is reported and returned as -EINVAL, and a bad query never stops
// the ones after it.
#define pr_fmt(fmt) "dynamic_debug:%s: " fmt, __func__

#include <varno/export.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/dynamic_debug.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/kstrtox.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/parser.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

struct flag_char {
	unsigned int flag;
	char opt_char;
};

// Flag characters in display order; "_" stands for no flags.
constexpr flag_char opt_array[] = {
	{_DPRINTK_FLAGS_PRINT, 'p'},	     {_DPRINTK_FLAGS_INCL_MODNAME, 'm'},
	{_DPRINTK_FLAGS_INCL_FUNCNAME, 'f'}, {_DPRINTK_FLAGS_INCL_LINENO, 'l'},
	{_DPRINTK_FLAGS_INCL_TID, 't'},	     {_DPRINTK_FLAGS_NONE, '_'},
};
constexpr size_t flag_buffer_size = sizeof(opt_array) / sizeof(opt_array[0]) + 1;

constexpr int max_words = 9;
constexpr size_t prefix_size = 64;
constexpr size_t control_write_max = 4096;
constexpr size_t boot_query_size = 1024;

} // namespace

// One contiguous run of one module's descriptors. The descriptors are not
// copied: they live in the image's or the module's section.
struct ddebug_table {
	struct list_head link;
	char *mod_name;
	unsigned int num_ddebugs;
	struct _ddebug *ddebugs;
};

namespace {

// Guards ddebug_tables and every flag change.
constinit struct mutex ddebug_lock = __MUTEX_INITIALIZER(ddebug_lock);
constinit struct list_head ddebug_tables = LIST_HEAD_INIT(ddebug_tables);
constinit bool ddebug_init_success;
constinit char ddebug_setup_string[boot_query_size];

} // namespace

extern "C" {
// Informational traces of queries and tables (module parameter
// "dynamic_debug.verbose").
int dynamic_debug_verbose;
}

#define vpr_info(fmt, ...)                                                         \
	do {                                                                       \
		if (dynamic_debug_verbose)                                         \
			pr_info(fmt, ##__VA_ARGS__);                               \
	} while (0)

namespace {

// The directory the kernel was built in, as this file's path gives it:
// paths are shown without it.
size_t source_root_length()
{
	constexpr const char self[] = __FILE__;
	constexpr const char tail[] = "lib/dynamic_debug.cpp";
	size_t n = sizeof(self) - 1, t = sizeof(tail) - 1;
	if (n >= t && strcmp(self + n - t, tail) == 0)
		return n - t;
	return 0;
}

const char *trim_prefix(const char *path)
{
	size_t skip = source_root_length();
	if (skip && strncmp(path, __FILE__, skip) == 0)
		return path + skip;
	return path;
}

const char *basename_of(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

// Writes the flag characters of `flags` ("_" for none).
char *ddebug_describe_flags(unsigned int flags, char *buf)
{
	char *p = buf;
	for (const auto &o : opt_array)
		if (o.flag && (flags & o.flag))
			*p++ = o.opt_char;
	if (p == buf)
		*p++ = '_';
	*p = '\0';
	return buf;
}

void vpr_info_dq(const ddebug_query *query, const char *msg)
{
	if (!dynamic_debug_verbose)
		return;
	// The format without its trailing newlines.
	int fmtlen = 0;
	if (query->format) {
		fmtlen = static_cast<int>(strlen(query->format));
		while (fmtlen && query->format[fmtlen - 1] == '\n')
			fmtlen--;
	}
	pr_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u\n", msg,
		query->function ? query->function : "", query->filename ? query->filename : "",
		query->module ? query->module : "", fmtlen, query->format ? query->format : "",
		query->first_lineno, query->last_lineno);
}

bool pattern_matches(const char *pattern, const char *str)
{
	return !pattern || match_wildcard(pattern, str);
}

// Applies (set, mask) to every site the query selects; the number of
// sites selected.
int ddebug_change(const ddebug_query *query, unsigned int set, unsigned int mask)
{
	int nfound = 0;
	char flagbuf[flag_buffer_size];
	MutexGuard guard(ddebug_lock);

	ddebug_table *dt;
	list_for_each_entry(dt, &ddebug_tables, link) {
		if (!pattern_matches(query->module, dt->mod_name))
			continue;
		for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
			_ddebug *dp = &dt->ddebugs[i];

			if (query->filename && !match_wildcard(query->filename, dp->filename) &&
			    !match_wildcard(query->filename, basename_of(dp->filename)) &&
			    !match_wildcard(query->filename, trim_prefix(dp->filename)))
				continue;
			if (!pattern_matches(query->function, dp->function))
				continue;
			if (query->format && !strstr(dp->format, query->format))
				continue;
			if (query->first_lineno && dp->lineno < query->first_lineno)
				continue;
			if (query->last_lineno && dp->lineno > query->last_lineno)
				continue;

			nfound++;
			unsigned int newflags = (dp->flags & mask) | set;
			if (newflags == dp->flags)
				continue;
			dp->flags = newflags & 0xff;
			vpr_info("changed %s:%d [%s]%s =%s\n", trim_prefix(dp->filename), dp->lineno,
				 dt->mod_name, dp->function, ddebug_describe_flags(dp->flags, flagbuf));
		}
	}
	if (!nfound)
		vpr_info("no matches for query\n");
	return nfound;
}

// Splits a query into at most max_words words in place. Quotes group
// words; a word starting with "#" ends the query. The word count, or
// -EINVAL.
int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
	int nwords = 0;

	while (*buf) {
		buf = skip_spaces(buf);
		if (!*buf)
			break;
		if (*buf == '#')
			break;

		char *end;
		if (*buf == '"' || *buf == '\'') {
			int quote = *buf++;
			for (end = buf; *end && *end != quote; end++)
				;
			if (!*end) {
				pr_err("unclosed quote: %s\n", buf);
				return -EINVAL;
			}
		} else {
			for (end = buf; *end && !isspace(*end); end++)
				;
		}

		if (nwords == maxwords) {
			pr_err("too many words, legal max <=%d\n", maxwords);
			return -EINVAL;
		}
		if (*end)
			*end++ = '\0';
		words[nwords++] = buf;
		buf = end;
	}

	if (dynamic_debug_verbose) {
		pr_info("split into words:");
		for (int i = 0; i < nwords; i++)
			pr_cont(" \"%s\"", words[i]);
		pr_cont("\n");
	}
	return nwords;
}

// "N", "N-M", "-M" or "N-"; an empty side is 0, no bound.
int parse_lineno(const char *str, unsigned int *val)
{
	if (!str || !*str) {
		*val = 0;
		return 0;
	}
	if (kstrtouint(str, 10, val) < 0) {
		pr_err("bad line-number: %s\n", str);
		return -EINVAL;
	}
	return 0;
}

int parse_linerange(ddebug_query *query, char *first)
{
	if (query->first_lineno || query->last_lineno) {
		pr_err("match-spec: line used 2x\n");
		return -EINVAL;
	}
	char *last = strchr(first, '-');
	if (last)
		*last++ = '\0';
	if (parse_lineno(first, &query->first_lineno) < 0)
		return -EINVAL;
	if (last) {
		if (parse_lineno(last, &query->last_lineno) < 0)
			return -EINVAL;
		if (query->last_lineno < query->first_lineno) {
			pr_err("last-line:%d < 1st-line:%d\n", query->last_lineno, query->first_lineno);
			return -EINVAL;
		}
	} else {
		query->last_lineno = query->first_lineno;
	}
	return 0;
}

int check_set(const char **dest, const char *src, const char *name)
{
	if (*dest) {
		pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
		return -EINVAL;
	}
	*dest = src;
	return 0;
}

// Parses keyword-value pairs; the module name, when given, is preset.
int ddebug_parse_query(char *words[], int nwords, ddebug_query *query, const char *modname)
{
	if (nwords % 2 != 0) {
		pr_err("expecting pairs of match-spec <value>\n");
		return -EINVAL;
	}
	*query = {};
	if (modname)
		query->module = modname;

	int rc = 0;
	for (int i = 0; i < nwords && rc == 0; i += 2) {
		char *keyword = words[i], *arg = words[i + 1];
		if (!strcmp(keyword, "func")) {
			rc = check_set(&query->function, arg, "func");
		} else if (!strcmp(keyword, "file")) {
			rc = check_set(&query->filename, arg, "file");
		} else if (!strcmp(keyword, "module")) {
			rc = check_set(&query->module, arg, "module");
		} else if (!strcmp(keyword, "format")) {
			string_unescape(arg, arg, strlen(arg) + 1,
					UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_SPECIAL);
			rc = check_set(&query->format, arg, "format");
		} else if (!strcmp(keyword, "line")) {
			rc = parse_linerange(query, arg);
		} else {
			pr_err("unknown keyword \"%s\"\n", keyword);
			return -EINVAL;
		}
	}
	if (rc)
		return rc;
	vpr_info_dq(query, "parsed");
	return 0;
}

// "+flags", "-flags" or "=flags" into the (set, mask) pair.
int ddebug_parse_flags(const char *str, unsigned int *flagsp, unsigned int *maskp)
{
	int op = *str++;
	switch (op) {
	case '=':
	case '+':
	case '-':
		break;
	default:
		pr_err("bad flag-op %c, at start of %s\n", op ? op : ' ', str - 1);
		return -EINVAL;
	}
	vpr_info("op='%c'\n", op);

	unsigned int flags = 0;
	for (const char *p = str; *p; p++) {
		const flag_char *found = nullptr;
		for (const auto &o : opt_array)
			if (*p == o.opt_char)
				found = &o;
		if (!found) {
			pr_err("unknown flag '%c' in \"%s\"\n", *p, str);
			return -EINVAL;
		}
		flags |= found->flag;
	}
	vpr_info("flags=0x%x\n", flags);

	switch (op) {
	case '=':
		*flagsp = flags;
		*maskp = 0;
		break;
	case '+':
		*flagsp = flags;
		*maskp = ~0U;
		break;
	case '-':
		*flagsp = 0;
		*maskp = ~flags;
		break;
	}
	vpr_info("*flagsp=0x%x *maskp=0x%x\n", *flagsp, *maskp);
	return 0;
}

int ddebug_exec_query(char *query_string, const char *modname)
{
	char *words[max_words];
	int nwords = ddebug_tokenize(query_string, words, max_words);
	if (nwords <= 0) {
		pr_err("tokenize failed\n");
		return -EINVAL;
	}
	unsigned int flags = 0, mask = 0;
	if (ddebug_parse_flags(words[nwords - 1], &flags, &mask)) {
		pr_err("flags parse failed\n");
		return -EINVAL;
	}
	ddebug_query query;
	if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
		pr_err("query parse failed\n");
		return -EINVAL;
	}
	int nfound = ddebug_change(&query, flags, mask);
	vpr_info_dq(&query, nfound ? "applied" : "no-match");
	return nfound;
}

} // namespace

extern "C" int ddebug_exec_queries(char *query, const char *modname)
{
	int exitcode = 0, rc, nfound = 0, i = 0, errs = 0;

	while (query) {
		char *split = strpbrk(query, ";\n");
		if (split)
			*split++ = '\0';
		query = skip_spaces(query);
		if (!*query || *query == '#') {
			query = split;
			continue;
		}
		vpr_info("query %d: \"%s\"\n", i, query);

		rc = ddebug_exec_query(query, modname);
		if (rc < 0) {
			errs++;
			exitcode = rc;
		} else {
			nfound += rc;
		}
		i++;
		query = split;
	}
	vpr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
	return exitcode ? exitcode : nfound;
}

// ------------------------------------------------------------ printing

namespace {

char *dynamic_emit_prefix(const _ddebug *descriptor, char *buf)
{
	size_t pos = 0;
	buf[0] = '\0';
	auto add = [&](const char *fmt, auto... args) {
		if (pos < prefix_size - 1)
			pos += scnprintf(buf + pos, prefix_size - pos, fmt, args...);
	};

	if (descriptor->flags & _DPRINTK_FLAGS_INCL_TID) {
		if (in_interrupt() || in_nmi())
			add("<intr> ");
		else
			add("[%d] ", task_pid_vnr(current));
	}
	size_t pos_after_tid = pos;
	if (descriptor->flags & _DPRINTK_FLAGS_INCL_MODNAME)
		add("%s:", descriptor->modname);
	if (descriptor->flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
		add("%s:", descriptor->function);
	if (descriptor->flags & _DPRINTK_FLAGS_INCL_LINENO)
		add("%d:", static_cast<int>(descriptor->lineno));
	if (pos - pos_after_tid)
		add(" ");
	return buf;
}

// One enabled site's line: emit(vaf) prints it, fmt and the caller's
// arguments travelling as one %pV.
template <typename Emit>
int dynamic_print(struct _ddebug *descriptor, const char *fmt, va_list *args, Emit emit)
{
	BUG_ON(!descriptor || !fmt);
	struct va_format vaf = {fmt, args};
	return emit(&vaf);
}

} // namespace

extern "C" int __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int res = dynamic_print(descriptor, fmt, &args, [descriptor](struct va_format *vaf) {
		char buf[prefix_size];
		return printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(descriptor, buf), vaf);
	});
	va_end(args);
	return res;
}
EXPORT_SYMBOL(__dynamic_pr_debug);

// Device lines go through the device printer, so that they carry the
// device's record header like its other messages.
extern "C" int __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev,
				 const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int res = dynamic_print(descriptor, fmt, &args, [descriptor, dev](struct va_format *vaf) {
		if (!dev)
			return printk(KERN_DEBUG "(NULL device *): %pV", vaf);
		char buf[prefix_size];
		return dev_printk_emit(LOGLEVEL_DEBUG, dev, "%s%s %s: %pV", dynamic_emit_prefix(descriptor, buf),
				       dev_driver_string(dev), dev_name(dev), vaf);
	});
	va_end(args);
	return res;
}
EXPORT_SYMBOL(__dynamic_dev_dbg);

extern "C" int __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev,
				    const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int res = dynamic_print(descriptor, fmt, &args, [descriptor, dev](struct va_format *vaf) {
		if (!dev)
			return printk(KERN_DEBUG "(NULL net_device): %pV", vaf);
		const struct device *parent = dev->dev.parent;
		if (!parent)
			return printk(KERN_DEBUG "%s: %pV", netdev_reg_name(dev), vaf);
		char buf[prefix_size];
		return dev_printk_emit(LOGLEVEL_DEBUG, parent, "%s%s %s %s: %pV",
				       dynamic_emit_prefix(descriptor, buf), dev_driver_string(parent),
				       dev_name(parent), netdev_reg_name(dev), vaf);
	});
	va_end(args);
	return res;
}
EXPORT_SYMBOL(__dynamic_netdev_dbg);

// ------------------------------------------------------------ tables

extern "C" int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name)
{
	auto *dt = static_cast<ddebug_table *>(kzalloc(sizeof(ddebug_table), GFP_KERNEL));
	if (!dt)
		return -ENOMEM;
	size_t len = strlen(name) + 1;
	dt->mod_name = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!dt->mod_name) {
		kfree(dt);
		return -ENOMEM;
	}
	memcpy(dt->mod_name, name, len);
	dt->num_ddebugs = n;
	dt->ddebugs = tab;

	{
		MutexGuard guard(ddebug_lock);
		list_add_tail(&dt->link, &ddebug_tables);
	}
	vpr_info("%u debug prints in module %s\n", n, dt->mod_name);
	return 0;
}

namespace {
void ddebug_table_free(ddebug_table *dt)
{
	list_del_init(&dt->link);
	kfree(dt->mod_name);
	kfree(dt);
}
} // namespace

extern "C" int ddebug_remove_module(const char *mod_name)
{
	int ret = -ENOENT;
	vpr_info("removing module \"%s\"\n", mod_name);

	MutexGuard guard(ddebug_lock);
	ddebug_table *dt, *next;
	list_for_each_entry_safe(dt, next, &ddebug_tables, link) {
		if (!strcmp(dt->mod_name, mod_name)) {
			ddebug_table_free(dt);
			ret = 0;
		}
	}
	return ret;
}

namespace {
void ddebug_remove_all_tables()
{
	MutexGuard guard(ddebug_lock);
	while (!list_empty(&ddebug_tables))
		ddebug_table_free(list_first_entry(&ddebug_tables, ddebug_table, link));
}

// "dyndbg" or "module.dyndbg": apply the value (or "+p") to the module's
// sites, or to all. Other parameters get on_err.
int ddebug_dyndbg_param_cb(char *param, char *val, const char *modname, int on_err)
{
	char *sep = strchr(param, '.');
	if (sep) {
		*sep = '\0';
		modname = param;
		param = sep + 1;
	}
	if (strcmp(param, "dyndbg"))
		return on_err;
	char enable_all[] = "+p";
	ddebug_exec_queries(val ? val : enable_all, modname);
	return 0; // query failures were reported; the option is still ours
}

int ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *)
{
	vpr_info("%s=\"%s\"\n", param, val ? val : "");
	return ddebug_dyndbg_param_cb(param, val, nullptr, 0);
}
} // namespace

extern "C" int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
	vpr_info("module: %s %s=\"%s\"\n", module, param, val ? val : "");
	return ddebug_dyndbg_param_cb(param, val, module, -ENOENT);
}

// ------------------------------------------------------------ control file

// The control file, "dynamic_debug/control" in debugfs: a listing of
// every site, and queries written to it.

// Applies the queries a user wrote: 0 for an empty write, the length
// consumed, or an error.
extern "C" ssize_t ddebug_proc_write(const char __user *ubuf, size_t len)
{
	if (len == 0)
		return 0;
	if (len > control_write_max - 1) {
		pr_warn("expected <%d bytes into control\n", static_cast<int>(control_write_max));
		return -E2BIG;
	}
	char *tmpbuf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!tmpbuf)
		return -ENOMEM;
	if (copy_from_user(tmpbuf, ubuf, len)) {
		kfree(tmpbuf);
		return -EFAULT;
	}
	tmpbuf[len] = '\0';
	vpr_info("read %d bytes from userspace\n", static_cast<int>(len));

	int ret = ddebug_exec_queries(tmpbuf, nullptr);
	kfree(tmpbuf);
	if (ret < 0)
		return ret;
	return static_cast<ssize_t>(len);
}

namespace {

// The control file's text goes either into a plain buffer or into a
// sequence file; both get it from emit_site, so the two cannot differ.
struct buffer_sink {
	char *buf;
	size_t size;
	size_t pos = 0;

	template <typename... Args>
	void print(const char *fmt, Args... args)
	{
		if (pos + 1 < size)
			pos += scnprintf(buf + pos, size - pos, fmt, args...);
	}
	void put(char c)
	{
		if (pos + 1 < size) {
			buf[pos++] = c;
			buf[pos] = '\0';
		}
	}
};

struct seq_sink {
	struct seq_file *m;

	template <typename... Args>
	void print(const char *fmt, Args... args)
	{
		seq_printf(m, fmt, args...);
	}
	void put(char c) { seq_putc(m, c); }
};

constexpr const char control_header[] = "# filename:lineno [module]function flags format\n";

// One site's line: place, table, function and flags, then the format in
// double quotes with tab, return, newline and quote as octal escapes.
template <typename Sink>
void emit_site(Sink &out, const ddebug_table *dt, const _ddebug *dp)
{
	char flagsbuf[flag_buffer_size];
	out.print("%s:%u [%s]%s =%s \"", trim_prefix(dp->filename), static_cast<unsigned>(dp->lineno),
		  dt->mod_name, dp->function, ddebug_describe_flags(dp->flags, flagsbuf));
	for (const char *s = dp->format; *s; s++) {
		switch (*s) {
		case '\t':
		case '\r':
		case '\n':
		case '"':
			out.print("\\%03o", static_cast<unsigned>(static_cast<unsigned char>(*s)));
			break;
		default:
			out.put(*s);
		}
	}
	out.print("\"\n");
}

// Where a reader of the control file stands: a table and a site in it.
// Valid only while ddebug_lock is held; a reader holds it for a whole pass.
struct ddebug_iter {
	ddebug_table *table;
	unsigned int idx;
};

// The site `n` places (from 0) into table order, or nullptr past the end.
_ddebug *ddebug_iter_seek_locked(ddebug_iter *iter, loff_t n)
{
	lockdep_assert_held(&ddebug_lock);
	ddebug_table *dt;
	list_for_each_entry(dt, &ddebug_tables, link) {
		if (n < dt->num_ddebugs) {
			iter->table = dt;
			iter->idx = static_cast<unsigned int>(n);
			return &dt->ddebugs[n];
		}
		n -= dt->num_ddebugs;
	}
	iter->table = nullptr;
	return nullptr;
}

} // namespace

// Line `pos` of the control file into buf: the header at 0, then one
// line per site in table order. The line's length, or 0 past the end.
extern "C" size_t ddebug_proc_show_line(loff_t pos, char *buf, size_t size)
{
	if (size == 0)
		return 0;
	buf[0] = '\0';
	if (pos == 0)
		return scnprintf(buf, size, "%s", control_header);

	MutexGuard guard(ddebug_lock);
	ddebug_iter iter;
	const _ddebug *dp = ddebug_iter_seek_locked(&iter, pos - 1);
	if (!dp)
		return 0;
	buffer_sink out{buf, size};
	emit_site(out, iter.table, dp);
	return out.pos;
}

#ifndef VARNO_HOST_TEST
namespace {

// The site after the iterator's, moving on to the next table at the end of
// one (tables may hold no sites).
_ddebug *ddebug_iter_next_locked(ddebug_iter *iter)
{
	lockdep_assert_held(&ddebug_lock);
	if (!iter->table)
		return nullptr;
	ddebug_table *dt = iter->table;
	unsigned int idx = iter->idx + 1;
	while (idx >= dt->num_ddebugs) {
		if (dt->link.next == &ddebug_tables) {
			iter->table = nullptr;
			return nullptr;
		}
		dt = list_entry(dt->link.next, ddebug_table, link);
		idx = 0;
	}
	iter->table = dt;
	iter->idx = idx;
	return &dt->ddebugs[idx];
}

// A reading pass holds ddebug_lock from start to stop, so the tables
// cannot change under the iterator between records.
void *ddebug_proc_start(struct seq_file *m, loff_t *pos)
{
	// Held across the pass: ddebug_proc_stop releases it.
	mutex_lock(&ddebug_lock);
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return ddebug_iter_seek_locked(static_cast<ddebug_iter *>(m->private_), *pos - 1);
}

void *ddebug_proc_next(struct seq_file *m, void *p, loff_t *pos)
{
	auto *iter = static_cast<ddebug_iter *>(m->private_);
	++*pos;
	if (p == SEQ_START_TOKEN)
		return ddebug_iter_seek_locked(iter, 0);
	return ddebug_iter_next_locked(iter);
}

void ddebug_proc_stop(struct seq_file *, void *)
{
	mutex_unlock(&ddebug_lock);
}

int ddebug_proc_show(struct seq_file *m, void *p)
{
	if (p == SEQ_START_TOKEN) {
		seq_puts(m, control_header);
		return 0;
	}
	auto *iter = static_cast<ddebug_iter *>(m->private_);
	seq_sink out{m};
	emit_site(out, iter->table, static_cast<const _ddebug *>(p));
	return 0;
}

constinit const struct seq_operations ddebug_proc_seqops = {
	.start = ddebug_proc_start,
	.stop = ddebug_proc_stop,
	.next = ddebug_proc_next,
	.show = ddebug_proc_show,
};

int ddebug_proc_open(struct inode *, struct file *file)
{
	return seq_open_private(file, &ddebug_proc_seqops, sizeof(ddebug_iter));
}

ssize_t ddebug_proc_file_write(struct file *, const char __user *ubuf, size_t len, loff_t *)
{
	return ddebug_proc_write(ubuf, len);
}

constinit const struct file_operations ddebug_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ddebug_proc_file_write,
	.open = ddebug_proc_open,
	.release = seq_release_private,
};

} // namespace
#endif

// ------------------------------------------------------------ start-up

namespace {
int __init ddebug_setup_query(char *str)
{
	if (strlen(str) >= boot_query_size) {
		pr_warn("ddebug boot param string too large\n");
		return 1;
	}
	strcpy(ddebug_setup_string, str);
	return 1;
}

// "dyndbg" is applied once the tables stand; the main pass only keeps the
// word from the first program's arguments.
int __init dyndbg_setup(char *)
{
	return 1;
}
} // namespace
__setup("ddebug_query=", ddebug_setup_query);
__setup("dyndbg", dyndbg_setup);

extern "C" int __init dynamic_debug_init(void)
{
	_ddebug *iter = __start___verbose, *iter_start = __start___verbose;
	_ddebug *const stop = __stop___verbose;
	int n = 0, entries = 0, modct = 0;

	if (iter == stop) {
		pr_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
		return 1;
	}
	// Each run of descriptors with one module name becomes a table; if
	// one cannot be made, none stays, and the sites stay as built.
	const char *modname = iter->modname;
	for (; iter < stop; iter++) {
		entries++;
		if (strcmp(modname, iter->modname)) {
			modct++;
			if (ddebug_add_module(iter_start, n, modname)) {
				ddebug_remove_all_tables();
				return 0;
			}
			n = 0;
			modname = iter->modname;
			iter_start = iter;
		}
		n++;
	}
	modct++;
	if (ddebug_add_module(iter_start, n, modname)) {
		ddebug_remove_all_tables();
		return 0;
	}

	ddebug_init_success = true;
	// The strings' lengths are summed only for the message that shows them.
	if (dynamic_debug_verbose) {
		size_t verbose_bytes = 0;
		for (const _ddebug *d = __start___verbose; d < stop; d++)
			verbose_bytes += strlen(d->modname) + strlen(d->function) + strlen(d->filename) +
					 strlen(d->format);
		vpr_info("%d modules, %d entries and %d bytes in ddebug tables, %d bytes in (readonly) verbose section\n",
			 modct, entries, static_cast<int>(modct * sizeof(ddebug_table)),
			 static_cast<int>(verbose_bytes + sizeof(_ddebug) * entries));
	}

	if (ddebug_setup_string[0] != '\0') {
		pr_warn("ddebug_query param name is deprecated, change it to dyndbg\n");
		int ret = ddebug_exec_queries(ddebug_setup_string, nullptr);
		if (ret < 0)
			pr_warn("Invalid ddebug boot param %s\n", ddebug_setup_string);
		else
			pr_info("%d changes by ddebug_query\n", ret);
	}

	if (saved_command_line) {
		size_t len = strlen(saved_command_line) + 1;
		char *cmdline = static_cast<char *>(kmalloc(len, GFP_KERNEL));
		if (cmdline) {
			memcpy(cmdline, saved_command_line, len);
			parse_args("dyndbg params", cmdline, nullptr, 0, 0, 0, ddebug_dyndbg_boot_param_cb);
			kfree(cmdline);
		}
	}
	return 0;
}
early_initcall(dynamic_debug_init);

// The control file, once the tables stand: "dynamic_debug/control" in
// debugfs.
extern "C" int __init dynamic_debug_init_debugfs(void)
{
	if (!ddebug_init_success)
		return -ENODEV;
#ifndef VARNO_HOST_TEST
	struct dentry *dir = debugfs_create_dir("dynamic_debug", nullptr);
	if (!dir)
		return -ENOMEM;
	if (!debugfs_create_file("control", 0644, dir, nullptr, &ddebug_proc_fops)) {
		debugfs_remove(dir);
		return -ENOMEM;
	}
#endif
	return 0;
}
fs_initcall(dynamic_debug_init_debugfs);

#ifndef VARNO_HOST_TEST
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "dynamic_debug."
module_param_named(verbose, dynamic_debug_verbose, int, 0644);
#endif
