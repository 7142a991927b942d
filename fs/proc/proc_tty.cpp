// /proc/tty: the registered terminal drivers with their device numbers and
// kinds, the line disciplines, and one file per driver that supplies its
// own proc operations.
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/mutex.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/stat.h>
#include <varno/tty.h>
#include <varno/tty_ldisc.h>

#include <uapi/varno/stat.h>

#include "internal.h"

namespace {
// The tty system subtypes.
constexpr short SYSTEM_TYPE_TTY = 1;
constexpr short SYSTEM_TYPE_CONSOLE = 2; // the virtual-terminal master
constexpr short SYSTEM_TYPE_SYSCONS = 3;
} // namespace

// The directories line disciplines and drivers put their own files in.
static struct proc_dir_entry *proc_tty_ldisc;
static struct proc_dir_entry *proc_tty_driver;

static void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, unsigned int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	if (num < 2)
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	else
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (p->subtype == SYSTEM_TYPE_TTY)
			seq_puts(m, ":/dev/tty");
		else if (p->subtype == SYSTEM_TYPE_SYSCONS)
			seq_puts(m, ":console");
		else if (p->subtype == SYSTEM_TYPE_CONSOLE)
			seq_puts(m, ":vtmaster");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == PTY_TYPE_MASTER)
			seq_puts(m, "pty:master");
		else if (p->subtype == PTY_TYPE_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

static int show_tty_driver(struct seq_file *m, void *v)
{
	struct tty_driver *p = list_entry(static_cast<struct list_head *>(v), struct tty_driver, tty_drivers);
	dev_t from = MKDEV(static_cast<unsigned int>(p->major), static_cast<unsigned int>(p->minor_start));
	dev_t to = from + p->num;

	if (&p->tty_drivers == tty_drivers.next) {
		// The pseudo-drivers that own no registration of their own.
		static constexpr struct {
			const char *path, *name;
			int major, minor;
			const char *kind;
		} fixed[] = {
			{"/dev/tty", "tty", 5, 0, "system:/dev/tty"},
			{"/dev/console", "console", 5, 1, "system:console"},
			{"/dev/ptmx", "ptmx", 5, 2, "system"},
			{"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster"},
		};
		for (const auto &f : fixed)
			seq_printf(m, "%-20s /dev/%-8s %3d %7d %s\n", f.path, f.name, f.major, f.minor, f.kind);
	}
	// One line per major the range touches.
	while (MAJOR(from) < MAJOR(to)) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, next - from);
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, to - from);
	return 0;
}

static void *t_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}

static void *t_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }

static void t_stop(struct seq_file *, void *) { mutex_unlock(&tty_mutex); }

static const struct seq_operations tty_drivers_op = {t_start, t_stop, t_next, show_tty_driver};

extern "C" void proc_tty_register_driver(struct tty_driver *driver)
{
	if (!driver->driver_name || driver->proc_entry || !driver->ops || !driver->ops->proc_fops)
		return;
	driver->proc_entry = proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
}

extern "C" void proc_tty_unregister_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent = driver->proc_entry;
	if (!ent)
		return;
	remove_proc_entry(ent->name, proc_tty_driver);
	driver->proc_entry = nullptr;
}

extern "C" void __init proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
	// Driver files may show hardware state: root only.
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
	proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
	proc_create("tty/drivers", 0, nullptr, &seq_file_fops<&tty_drivers_op>);
}
