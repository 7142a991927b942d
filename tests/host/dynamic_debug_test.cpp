// Dynamic debug: the query language over tables of print sites, the
// control file's text and limits, line prefixes, and the boot options.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "kapi.h"
#include "libextra_kernel.h"
#include "printk_lines.h"

extern "C" {
ssize_t ddebug_proc_write(const char *ubuf, size_t len);
size_t ddebug_proc_show_line(loff_t pos, char *buf, size_t size);
int dynamic_debug_init(void);
extern int dynamic_debug_verbose;
}

namespace {
// The hard-interrupt count's unit in the preemption counter.
constexpr int hardirq_offset = 0x10000;
int mutex_depth;
} // namespace

extern "C" {
bool slab_is_available(void) { return true; }
void mutex_lock(struct mutex *) { mutex_depth++; }
void mutex_unlock(struct mutex *) { mutex_depth--; }
char boot_command_line[COMMAND_LINE_SIZE];
char *saved_command_line;
const char *argv_init[MAX_INIT_ARGS + 2];
const char *envp_init[MAX_INIT_ENVS + 2];
const char *panic_later, *panic_param;
// No boot options in this program.
const obs_kernel_param __setup_start[1] = {};
// The device model's printer and names: the in-kernel tests cover them.
int dev_printk_emit(int, const struct device *, const char *, ...) { return 0; }
const char *dev_driver_string(const struct device *) { return ""; }
// The thread number as the task's own namespace sees it; the global one
// (task_struct::pid) must not appear in a prefix.
pid_t __task_pid_nr_ns(struct task_struct *, enum pid_type type, struct pid_namespace *ns)
{
	return type == PIDTYPE_PID && ns == nullptr ? 42 : -1;
}
}
asm(".globl __setup_end\n.set __setup_end, __setup_start\n");

namespace {

// The source root the kernel code strips from paths: this tree's.
const std::string &source_path(const char *relative)
{
	static std::vector<std::string> kept;
	std::string self = __FILE__;
	std::string root = self.substr(0, self.size() - std::strlen("tests/host/dynamic_debug_test.cpp"));
	kept.reserve(16);
	for (auto &k : kept)
		if (k == root + relative)
			return k;
	kept.push_back(root + relative);
	return kept.back();
}

_ddebug foo_sites[] = {
	{"foo", "alpha", "/build/varno/net/sunrpc/svcsock.c", "alpha says %d\n", 10, 0},
	{"foo", "beta", "/build/varno/net/sunrpc/svcsock.c", "beta\tsays \"%s\"\n", 1603, 0},
	{"foo", "gamma", "/build/varno/drivers/foo/main.cpp", "hello world\n", 20, 0},
};
_ddebug bar_sites[] = {
	{"bar", "delta", "/build/varno/drivers/usb/core/hub.c", "hub %d\n", 5, 0},
	{"bar", "epsilon", "drivers/bar/bar.cpp", "bar done\n", 300, 0},
};
_ddebug usb_sites[] = {
	{"usbcore", "zeta", "drivers/usb/core/usb.c", "usb ready\n", 15, 0},
};

std::string run(const std::string &q, const char *modname = nullptr, int *ret = nullptr)
{
	std::vector<char> buf(q.begin(), q.end());
	buf.push_back('\0');
	int r = ddebug_exec_queries(buf.data(), modname);
	if (ret)
		*ret = r;
	return std::to_string(r);
}

unsigned flags_of(const _ddebug &d)
{
	return d.flags;
}

class DynamicDebug : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *m : {"foo", "bar", "usbcore", "kernel"})
			ddebug_remove_module(m);
		for (auto *t : {foo_sites, bar_sites, usb_sites})
			(void)t;
		for (auto &d : foo_sites)
			d.flags = 0;
		for (auto &d : bar_sites)
			d.flags = 0;
		for (auto &d : usb_sites)
			d.flags = 0;
		ASSERT_EQ(ddebug_add_module(foo_sites, 3, "foo"), 0);
		ASSERT_EQ(ddebug_add_module(bar_sites, 2, "bar"), 0);
		ASSERT_EQ(ddebug_add_module(usb_sites, 1, "usbcore"), 0);
		foo_sites[0].filename = foo_sites[1].filename = source_path("net/sunrpc/svcsock.c").c_str();
		foo_sites[2].filename = source_path("drivers/foo/main.cpp").c_str();
		bar_sites[0].filename = source_path("drivers/usb/core/hub.c").c_str();
		printed.clear();
		dynamic_debug_verbose = 0;
	}
	void TearDown() override
	{
		EXPECT_EQ(mutex_depth, 0);
		for (const char *m : {"foo", "bar", "usbcore", "kernel"})
			ddebug_remove_module(m);
	}
};

} // namespace

TEST_F(DynamicDebug, QueryTable)
{
	struct {
		const char *query;
		int ret;
		unsigned foo[3];
		unsigned bar[2];
		unsigned usb;
		const char *message; // printed on an error, when given
	} cases[] = {
		{"module foo +p", 3, {1, 1, 1}, {0, 0}, 0},
		{"module foo +p; module foo =_", 3 + 3, {0, 0, 0}, {0, 0}, 0},
		{"module fo* +pmf", 3, {7, 7, 7}, {0, 0}, 0},
		{"file svcsock.c line 1603 +p", 1, {0, 1, 0}, {0, 0}, 0},
		{"file net/sunrpc/svcsock.c +l", 2, {8, 8, 0}, {0, 0}, 0},
		{"file drivers/foo/main.cpp +t", 1, {0, 0, 16}, {0, 0}, 0},
		// Anchored at the start of the trimmed path, so that a checkout whose
		// own path names "usb" matches nothing more.
		{"file drivers/usb/* +p", 2, {0, 0, 0}, {1, 0}, 1},
		{"+p", 6, {1, 1, 1}, {1, 1}, 1},
		{"+p ; -p", 12, {0, 0, 0}, {0, 0}, 0},
		{"=pmflt", 6, {31, 31, 31}, {31, 31}, 31},
		{"func alpha +p", 1, {1, 0, 0}, {0, 0}, 0},
		{"func *ta +p", 3, {0, 1, 0}, {1, 0}, 1},
		{"format says +p", 2, {1, 1, 0}, {0, 0}, 0},
		{"format \"hello world\" +p", 1, {0, 0, 1}, {0, 0}, 0},
		{"format 'beta\\tsays' +p", 1, {0, 1, 0}, {0, 0}, 0},
		{"format hello\\040world +p", 1, {0, 0, 1}, {0, 0}, 0},
		{"line 1-20 +p", 4, {1, 0, 1}, {1, 0}, 1},
		{"line -15 +p", 3, {1, 0, 0}, {1, 0}, 1},
		{"line 20 +p", 1, {0, 0, 1}, {0, 0}, 0},
		{"line 0-0 +p", 6, {1, 1, 1}, {1, 1}, 1},
		{"module nosuch +p", 0, {0, 0, 0}, {0, 0}, 0},
		{"module foo +p # the rest is a comment", 3, {1, 1, 1}, {0, 0}, 0},
		{"# only a comment", 0, {0, 0, 0}, {0, 0}, 0},
		{"", 0, {0, 0, 0}, {0, 0}, 0},
		{" ;;\n ; ", 0, {0, 0, 0}, {0, 0}, 0},
		// Errors.
		{"func alpha func beta +p", -EINVAL, {}, {}, 0,
		 "dynamic_debug:check_set: match-spec:func val:alpha overridden by beta\n"},
		{"line 10-5 +p", -EINVAL, {}, {}, 0,
		 "dynamic_debug:parse_linerange: last-line:5 < 1st-line:10\n"},
		{"line 5- +p", -EINVAL, {}, {}, 0, nullptr},
		{"line 1 line 2 +p", -EINVAL, {}, {}, 0,
		 "dynamic_debug:parse_linerange: match-spec: line used 2x\n"},
		{"line x +p", -EINVAL, {}, {}, 0, "dynamic_debug:parse_lineno: bad line-number: x\n"},
		{"line 99999999999 +p", -EINVAL, {}, {}, 0, nullptr},
		{"module foo", -EINVAL, {}, {}, 0,
		 "dynamic_debug:ddebug_parse_flags: bad flag-op f, at start of foo\n"},
		{"module foo +x", -EINVAL, {}, {}, 0,
		 "dynamic_debug:ddebug_parse_flags: unknown flag 'x' in \"x\"\n"},
		{"module +p", -EINVAL, {}, {}, 0,
		 "dynamic_debug:ddebug_parse_query: expecting pairs of match-spec <value>\n"},
		{"bogus x +p", -EINVAL, {}, {}, 0,
		 "dynamic_debug:ddebug_parse_query: unknown keyword \"bogus\"\n"},
		{"module 'foo +p", -EINVAL, {}, {}, 0, "dynamic_debug:ddebug_tokenize: unclosed quote: foo +p\n"},
		{"a b c d e f g h i j +p", -EINVAL, {}, {}, 0,
		 "dynamic_debug:ddebug_tokenize: too many words, legal max <=9\n"},
		{"file a func b line 1 module c +p", 0, {}, {}, 0},
		{"# comment first; +p", 6, {1, 1, 1}, {1, 1}, 1},
		{"func alpha func beta +p; module bar +p", -EINVAL, {0, 0, 0}, {1, 1}, 0},
	};
	for (auto &c : cases) {
		SetUp();
		int ret;
		run(c.query, nullptr, &ret);
		EXPECT_EQ(ret, c.ret) << c.query;
		if (c.ret >= 0 || std::string(c.query).find(';') != std::string::npos) {
			for (int i = 0; i < 3; i++)
				EXPECT_EQ(flags_of(foo_sites[i]), c.foo[i]) << c.query << " foo " << i;
			for (int i = 0; i < 2; i++)
				EXPECT_EQ(flags_of(bar_sites[i]), c.bar[i]) << c.query << " bar " << i;
			EXPECT_EQ(flags_of(usb_sites[0]), c.usb) << c.query;
		}
		if (c.ret < 0) {
			EXPECT_TRUE(printed_line("dynamic_debug:ddebug_exec_query: query parse failed\n") ||
				    printed_line("dynamic_debug:ddebug_exec_query: flags parse failed\n") ||
				    printed_line("dynamic_debug:ddebug_exec_query: tokenize failed\n"))
				<< c.query;
		}
		if (c.message) {
			EXPECT_TRUE(printed_line(c.message)) << c.query << " did not print " << c.message;
		}
	}
}

TEST_F(DynamicDebug, ModuleNamePresetByItsParameter)
{
	char val[] = "func gamma +p";
	char name[] = "dyndbg";
	EXPECT_EQ(ddebug_dyndbg_module_param_cb(name, val, "foo"), 0);
	EXPECT_EQ(flags_of(foo_sites[2]), 1u);
	char other[] = "debug";
	EXPECT_EQ(ddebug_dyndbg_module_param_cb(other, val, "foo"), -ENOENT);
	int ret;
	run("module bar +p", "foo", &ret);
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_TRUE(printed_line("dynamic_debug:check_set: match-spec:module val:foo overridden by bar\n"));
	char bare[] = "dyndbg";
	EXPECT_EQ(ddebug_dyndbg_module_param_cb(bare, nullptr, "bar"), 0);
	EXPECT_EQ(flags_of(bar_sites[0]), 1u);
	EXPECT_EQ(flags_of(bar_sites[1]), 1u);
}

TEST_F(DynamicDebug, ControlFileWriteLimits)
{
	EXPECT_EQ(ddebug_proc_write("", 0), 0);

	std::string big(4096, ' ');
	big.replace(0, 2, "+p");
	EXPECT_EQ(ddebug_proc_write(big.data(), big.size()), -E2BIG);
	EXPECT_TRUE(printed_line("dynamic_debug:ddebug_proc_write: expected <4096 bytes into control\n"));
	EXPECT_EQ(flags_of(foo_sites[0]), 0u);

	big.resize(4095);
	EXPECT_EQ(ddebug_proc_write(big.data(), big.size()), 4095);
	EXPECT_EQ(flags_of(foo_sites[0]), 1u);

	std::string bad = "func alpha func beta +p\nmodule bar +p";
	EXPECT_EQ(ddebug_proc_write(bad.data(), bad.size()), -EINVAL);
	EXPECT_EQ(flags_of(bar_sites[1]), 1u);

	// A pointer outside user memory.
	EXPECT_EQ(ddebug_proc_write(reinterpret_cast<const char *>(0xffff800000000000UL), 10), -EFAULT);
}

TEST_F(DynamicDebug, ControlFileLines)
{
	run("module foo +p");
	char buf[512];
	ASSERT_GT(ddebug_proc_show_line(0, buf, sizeof(buf)), 0u);
	EXPECT_STREQ(buf, "# filename:lineno [module]function flags format\n");
	ddebug_proc_show_line(2, buf, sizeof(buf));
	EXPECT_STREQ(buf, "net/sunrpc/svcsock.c:1603 [foo]beta =p \"beta\\011says \\042%s\\042\\012\"\n");
	ddebug_proc_show_line(4, buf, sizeof(buf));
	EXPECT_STREQ(buf, "drivers/usb/core/hub.c:5 [bar]delta =_ \"hub %d\\012\"\n");
	EXPECT_EQ(ddebug_proc_show_line(7, buf, sizeof(buf)), 0u);
	// A small buffer cuts the line, never overruns.
	char small[10];
	EXPECT_LT(ddebug_proc_show_line(2, small, sizeof(small)), sizeof(small));
}

TEST_F(DynamicDebug, RemovingModules)
{
	EXPECT_EQ(ddebug_remove_module("bar"), 0);
	EXPECT_EQ(ddebug_remove_module("bar"), -ENOENT);
	int ret;
	run("+p", nullptr, &ret);
	EXPECT_EQ(ret, 4);
}

TEST_F(DynamicDebug, PrintedPrefixes)
{
	_ddebug &d = foo_sites[0];
	d.flags = _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_MODNAME | _DPRINTK_FLAGS_INCL_FUNCNAME |
		  _DPRINTK_FLAGS_INCL_LINENO;
	__dynamic_pr_debug(&d, "alpha says %d\n", 5);
	EXPECT_EQ(printed.back(), "foo:alpha:10: alpha says 5\n");

	d.flags = _DPRINTK_FLAGS_PRINT;
	__dynamic_pr_debug(&d, "plain\n");
	EXPECT_EQ(printed.back(), "plain\n");

	d.flags = _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_TID | _DPRINTK_FLAGS_INCL_LINENO;
	__preempt_count += hardirq_offset;
	__dynamic_pr_debug(&d, "in irq\n");
	__preempt_count -= hardirq_offset;
	EXPECT_EQ(printed.back(), "<intr> 10: in irq\n");

	// Outside interrupts: the thread number in the task's own namespace.
	d.flags = _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_TID;
	__dynamic_pr_debug(&d, "in task\n");
	EXPECT_EQ(printed.back(), "[42] in task\n");
	// Bottom halves disabled count as interrupt context too.
	__preempt_count += 2 * 0x100;
	__dynamic_pr_debug(&d, "bh off\n");
	__preempt_count -= 2 * 0x100;
	EXPECT_EQ(printed.back(), "<intr> bh off\n");

	__dynamic_dev_dbg(&d, nullptr, "no device %d\n", 1);
	EXPECT_EQ(printed.back(), "(NULL device *): no device 1\n");
	__dynamic_netdev_dbg(&d, nullptr, "no netdev\n");
	EXPECT_EQ(printed.back(), "(NULL net_device): no netdev\n");
}

namespace {
int site_in_this_file(int x)
{
	dynamic_pr_debug("site in this file %d\n", x);
	return x;
}
} // namespace

TEST_F(DynamicDebug, BootParametersEnableBuiltInSites)
{
	static char cmdline[] = "console=ttyS0 kernel.dyndbg other.dyndbg=\"+p\" dyndbg=\"module usbcore +p\" quiet";
	saved_command_line = cmdline;
	dynamic_debug_verbose = 1;
	EXPECT_EQ(dynamic_debug_init(), 0);
	dynamic_debug_verbose = 0;
	saved_command_line = nullptr;

	EXPECT_EQ(flags_of(usb_sites[0]), 1u);
	EXPECT_EQ(flags_of(foo_sites[0]), 0u);
	printed.clear();
	site_in_this_file(42);
	ASSERT_FALSE(printed.empty());
	EXPECT_EQ(printed.back(), "site in this file 42\n");
	// The command line itself is untouched.
	EXPECT_STREQ(cmdline, "console=ttyS0 kernel.dyndbg other.dyndbg=\"+p\" dyndbg=\"module usbcore +p\" quiet");
}
