// Dynamic debug over the image's own print sites: the section holds this
// file's site under its module name, queries switch it, and the control
// file shows it.
#include <varno/dynamic_debug.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/string.h>

extern "C" size_t ddebug_proc_show_line(loff_t pos, char *buf, size_t size);

namespace {
int site_calls;

void debug_site(int n)
{
	dynamic_pr_debug("dynamic debug ktest site %d\n", n);
	site_calls++;
}

// The descriptor of the site above, found in the section.
struct _ddebug *find_site()
{
	for (struct _ddebug *d = __start___verbose; d < __stop___verbose; d++)
		if (!strcmp(d->format, "dynamic debug ktest site %d\n"))
			return d;
	return nullptr;
}
} // namespace

KTEST(dynamic_debug, image_sites_switch_by_module)
{
	struct _ddebug *site = find_site();
	KT_ASSERT(site != nullptr);
	KT_EXPECT_STREQ(site->modname, "dynamic_debug_ktest");
	// The boot test switches this module's sites on with "dyndbg".
	char clear[] = "module dynamic_debug_ktest =_";
	KT_EXPECT_EQ(ddebug_exec_queries(clear, nullptr), 1);
	KT_EXPECT_EQ(static_cast<int>(site->flags), 0);

	char on[] = "module dynamic_debug_ktest +pfl";
	KT_EXPECT_EQ(ddebug_exec_queries(on, nullptr), 1);
	KT_EXPECT_EQ(static_cast<int>(site->flags),
		     _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_FUNCNAME | _DPRINTK_FLAGS_INCL_LINENO);
	// The boot test looks for the printed line.
	debug_site(7);

	// The control file lists it with its flags.
	bool listed = false;
	char line[256];
	for (loff_t pos = 1; ddebug_proc_show_line(pos, line, sizeof(line)); pos++) {
		if (strstr(line, "[dynamic_debug_ktest]debug_site =pfl ")) {
			listed = true;
			break;
		}
	}
	KT_EXPECT(listed);

	// Queries are cut up where they are parsed: each needs its own copy.
	char clear_again[] = "module dynamic_debug_ktest =_";
	KT_EXPECT_EQ(ddebug_exec_queries(clear_again, nullptr), 1);
	KT_EXPECT_EQ(static_cast<int>(site->flags), 0);
	char bad[] = "module dynamic_debug_ktest line 9-3 +p";
	KT_EXPECT_EQ(ddebug_exec_queries(bad, nullptr), -EINVAL);
	KT_EXPECT_EQ(static_cast<int>(site->flags), 0);
}
