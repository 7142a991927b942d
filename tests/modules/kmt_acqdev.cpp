// Test module: a stand-in for the acqdev data-acquisition core.
//
// The real core is a separate module outside this system and is not part
// of it; this one exists only so that its drivers (pelmar) can be loaded and
// driven in tests. It implements what those drivers rely on: the driver
// list, attach and detach with 32 options, subdevice records with their
// private areas and asynchronous buffers, I/O-port reservation, the
// digital-I/O helpers and the range table. It has no device files: the
// debugfs file acqdev/control drives it, one command per write, and a read
// at offset 0 gives the last command's answer.
//
//   attach DRIVER [OPTION...]      up to 32 options; answers "device N"
//   detach N
//   show N                         the subdevices' settings
//   bits N S MASK BITS             insn_bits; answers "bits 0xDATA1"
//   config N S CHANSPEC OPERATION  insn_config; answers "config RET 0xDATA1"
//   cmdtest N S START_SRC START_ARG SCAN_BEGIN_SRC SCAN_BEGIN_ARG
//           CONVERT_SRC CONVERT_ARG SCAN_END_SRC SCAN_END_ARG
//           STOP_SRC STOP_ARG CHANLIST_LEN
//                                  answers "cmdtest RET" and the command
//   cmd N S, cancel N S            start and stop the subdevice's command
//   read N S                       takes the buffered samples and events
//   fail_spriv K                   the K-th next private-area allocation
//                                  fails (0: none)
//
// A failed command's write returns its error.
#include <varno/acqdev.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr int max_devices = 8;
constexpr unsigned int buffer_samples = 64;
constexpr size_t answer_size = 8192;
constexpr size_t command_size = 1024;
constexpr int max_words = 2 + ACQDEV_NDEVCONFOPTS;

struct core_async {
	struct acqdev_async pub;
	spinlock_t lock; // guards the fields below; taken from the interrupt path
	unsigned short samples[buffer_samples];
	unsigned int count;
	unsigned int delivered; // events handed over by acqdev_event
	bool running;           // a command was started and not cancelled
};

struct core_device {
	struct acqdev_device dev;
	struct acqdev_devconfig config;
	bool attached;
};

// Guards the driver list, the devices and spriv_failure_countdown. Drivers'
// attach and detach run under it.
DEFINE_MUTEX(core_mutex);
struct acqdev_driver *drivers;
struct core_device devices[max_devices];
int spriv_failure_countdown;
struct class_ *acqdev_class;
struct dentry *debugfs_dir;

// The _locked functions below are called with core_mutex held.
void assert_core_mutex_held()
{
	WARN_ON_ONCE(!mutex_is_locked(&core_mutex));
}

core_async *async_of(struct acqdev_subdevice *s)
{
	return container_of(s->async, core_async, pub);
}

} // namespace

extern "C" const struct acqdev_lrange range_unipolar5 = {1, {{0, 5000000, 0}}};
EXPORT_SYMBOL(range_unipolar5);

extern "C" int acqdev_driver_register(struct acqdev_driver *driver)
{
	MutexGuard guard(core_mutex);
	for (struct acqdev_driver *d = drivers; d; d = d->next)
		if (!strcmp(d->driver_name, driver->driver_name))
			return -EBUSY;
	driver->next = drivers;
	drivers = driver;
	return 0;
}
EXPORT_SYMBOL(acqdev_driver_register);

// A driver's module cannot go while a device holds it, so no device of the
// driver is left here.
extern "C" void acqdev_driver_unregister(struct acqdev_driver *driver)
{
	MutexGuard guard(core_mutex);
	for (struct acqdev_driver **link = &drivers; *link; link = &(*link)->next) {
		if (*link == driver) {
			*link = driver->next;
			return;
		}
	}
}
EXPORT_SYMBOL(acqdev_driver_unregister);

extern "C" int acqdev_alloc_subdevices(struct acqdev_device *dev, int count)
{
	if (count <= 0 || dev->subdevices)
		return -EINVAL;
	auto *subdevices = static_cast<struct acqdev_subdevice *>(
		kcalloc(static_cast<size_t>(count), sizeof(struct acqdev_subdevice), GFP_KERNEL));
	if (!subdevices)
		return -ENOMEM;
	auto *asyncs = static_cast<core_async *>(kcalloc(static_cast<size_t>(count), sizeof(core_async), GFP_KERNEL));
	if (!asyncs) {
		kfree(subdevices);
		return -ENOMEM;
	}
	for (int i = 0; i < count; i++) {
		spin_lock_init(&asyncs[i].lock);
		subdevices[i].device = dev;
		subdevices[i].async = &asyncs[i].pub;
	}
	dev->subdevices = subdevices;
	dev->n_subdevices = count;
	return 0;
}
EXPORT_SYMBOL(acqdev_alloc_subdevices);

extern "C" int __acqdev_request_region(struct acqdev_device *dev, unsigned long start, unsigned long len)
{
	if (!len || start > IO_SPACE_LIMIT || len > IO_SPACE_LIMIT + 1 - start)
		return -EIO;
	return request_region(start, len, dev->board_name) ? 0 : -EIO;
}
EXPORT_SYMBOL(__acqdev_request_region);

// Called from attach, under core_mutex.
extern "C" void *acqdev_alloc_spriv(struct acqdev_subdevice *s, size_t size)
{
	if (spriv_failure_countdown > 0 && --spriv_failure_countdown == 0)
		return nullptr;
	kfree(s->private_data);
	s->private_data = kzalloc(size, GFP_KERNEL);
	return s->private_data;
}
EXPORT_SYMBOL(acqdev_alloc_spriv);

extern "C" unsigned int acqdev_dio_update_state(struct acqdev_subdevice *s, unsigned int *data)
{
	unsigned int channels = s->n_chan >= 32 ? 0xffffffffU : (1U << s->n_chan) - 1;
	unsigned int mask = data[0] & channels;
	if (mask)
		s->state = (s->state & ~mask) | (data[1] & mask);
	return mask;
}
EXPORT_SYMBOL(acqdev_dio_update_state);

extern "C" int acqdev_dio_insn_config(struct acqdev_device *, struct acqdev_subdevice *s, struct acqdev_insn *insn,
				      unsigned int *data, unsigned int mask)
{
	unsigned int chan = acqdev_chan(insn->chanspec);
	if (chan >= static_cast<unsigned int>(s->n_chan) || chan >= 32)
		return -EINVAL;
	if (!mask)
		mask = 1U << chan;
	switch (data[0]) {
	case ACQDEV_DIO_INPUT:
		s->io_bits &= ~mask;
		return 0;
	case ACQDEV_DIO_OUTPUT:
		s->io_bits |= mask;
		return 0;
	case ACQDEV_DIO_QUERY:
		if (insn->n < 2)
			return -EINVAL;
		data[1] = (s->io_bits & (1U << chan)) ? ACQDEV_DIO_OUTPUT : ACQDEV_DIO_INPUT;
		return static_cast<int>(insn->n);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(acqdev_dio_insn_config);

extern "C" int acqdev_buf_put(struct acqdev_subdevice *s, unsigned short sample)
{
	core_async *async = async_of(s);
	SpinLockIrqSaveGuard guard(async->lock);
	if (async->count == buffer_samples) {
		async->pub.events |= ACQDEV_CB_OVERFLOW;
		return -ENOSPC;
	}
	async->samples[async->count++] = sample;
	return 0;
}
EXPORT_SYMBOL(acqdev_buf_put);

extern "C" void acqdev_event(struct acqdev_device *, struct acqdev_subdevice *s)
{
	core_async *async = async_of(s);
	SpinLockIrqSaveGuard guard(async->lock);
	async->delivered |= async->pub.events;
	async->pub.events = 0;
}
EXPORT_SYMBOL(acqdev_event);

namespace {

// What one open of the control file has to say after its last command.
struct control_session {
	char answer[answer_size];
	size_t length;
};

struct words {
	char *word[max_words];
	int count;
};

// Splits the command at blanks; -EINVAL when it has too many words.
int split(char *text, words &out)
{
	out.count = 0;
	char *word;
	while ((word = strsep(&text, " \t\n"))) {
		if (!*word)
			continue;
		if (out.count == max_words)
			return -EINVAL;
		out.word[out.count++] = word;
	}
	return 0;
}

int parse_int(const char *text, int &value)
{
	long long v;
	int ret = kstrtoll(text, 0, &v);
	if (ret)
		return ret;
	// Options and masks are 32-bit words: negative or unsigned spelling.
	if (v < -0x80000000LL || v > 0xffffffffLL)
		return -ERANGE;
	value = static_cast<int>(static_cast<unsigned int>(v));
	return 0;
}

int parse_uint(const char *text, unsigned int &value)
{
	int v = 0;
	int ret = parse_int(text, v);
	value = static_cast<unsigned int>(v);
	return ret;
}

void free_subdevices_locked(struct acqdev_device *dev)
{
	assert_core_mutex_held();
	if (!dev->subdevices)
		return;
	for (int i = 0; i < dev->n_subdevices; i++)
		kfree(dev->subdevices[i].private_data);
	kfree(async_of(&dev->subdevices[0]));
	kfree(dev->subdevices);
	dev->subdevices = nullptr;
	dev->n_subdevices = 0;
}

// Stops running commands, lets the driver release what it holds, then
// frees the subdevices and drops the driver.
void detach_locked(core_device &cd)
{
	assert_core_mutex_held();
	struct acqdev_device *dev = &cd.dev;
	for (int i = 0; i < dev->n_subdevices; i++) {
		struct acqdev_subdevice *s = &dev->subdevices[i];
		if (async_of(s)->running && s->cancel)
			s->cancel(dev, s);
	}
	dev->driver->detach(dev);
	free_subdevices_locked(dev);
	device_unregister(dev->class_dev);
	module_put(dev->driver->module);
	cd.dev = {};
	cd.attached = false;
}

int attach_locked(const words &w, control_session &session)
{
	assert_core_mutex_held();
	if (w.count < 2)
		return -EINVAL;
	struct acqdev_devconfig config = {};
	for (int i = 2; i < w.count; i++) {
		int ret = parse_int(w.word[i], config.options[i - 2]);
		if (ret)
			return ret;
	}
	int index = 0;
	while (index < max_devices && devices[index].attached)
		index++;
	if (index == max_devices)
		return -EBUSY;
	struct acqdev_driver *driver = drivers;
	while (driver && strcmp(driver->driver_name, w.word[1]))
		driver = driver->next;
	if (!driver || !try_module_get(driver->module))
		return -ENODEV;

	core_device &cd = devices[index];
	cd.config = config;
	cd.dev = {};
	cd.dev.driver = driver;
	cd.dev.board_name = driver->driver_name;
	cd.dev.class_dev = device_create(acqdev_class, nullptr, 0, nullptr, "acqdev%d", index);
	if (IS_ERR(cd.dev.class_dev)) {
		int ret = static_cast<int>(PTR_ERR(cd.dev.class_dev));
		module_put(driver->module);
		cd.dev = {};
		return ret;
	}
	cd.attached = true;
	int ret = driver->attach(&cd.dev, &cd.config);
	if (ret) {
		// As after any attach: detach releases what attach got.
		detach_locked(cd);
		return ret;
	}
	session.length = scnprintf(session.answer, answer_size, "device %d\n", index);
	return 0;
}

int device_of_locked(const char *text, core_device *&out)
{
	assert_core_mutex_held();
	unsigned int index;
	int ret = parse_uint(text, index);
	if (ret)
		return ret;
	if (index >= max_devices || !devices[index].attached)
		return -ENODEV;
	out = &devices[index];
	return 0;
}

// The subdevice named by words 1 and 2 of a command of exactly count
// words; -EIO when it is unused.
int subdevice_of_locked(const words &w, int count, core_device *&cd, struct acqdev_subdevice *&s)
{
	assert_core_mutex_held();
	if (w.count != count || count < 3)
		return -EINVAL;
	int ret = device_of_locked(w.word[1], cd);
	if (ret)
		return ret;
	unsigned int index;
	ret = parse_uint(w.word[2], index);
	if (ret)
		return ret;
	if (index >= static_cast<unsigned int>(cd->dev.n_subdevices))
		return -EINVAL;
	s = &cd->dev.subdevices[index];
	return s->type == ACQDEV_SUBD_UNUSED ? -EIO : 0;
}

// The number of subdevice s of its device.
unsigned int subdevice_index(const core_device *cd, const struct acqdev_subdevice *s)
{
	return static_cast<unsigned int>(s - cd->dev.subdevices);
}

// The subdevice of a five-word instruction command and its two numbers,
// words 3 and 4.
int instruction_words_locked(const words &w, core_device *&cd, struct acqdev_subdevice *&s, unsigned int &first,
			     unsigned int &second)
{
	int ret = subdevice_of_locked(w, 5, cd, s);
	if (ret)
		return ret;
	if ((ret = parse_uint(w.word[3], first)) || (ret = parse_uint(w.word[4], second)))
		return ret;
	return 0;
}

int show_locked(const words &w, control_session &session)
{
	assert_core_mutex_held();
	core_device *cd;
	if (w.count != 2)
		return -EINVAL;
	int ret = device_of_locked(w.word[1], cd);
	if (ret)
		return ret;
	struct acqdev_device *dev = &cd->dev;
	size_t n = scnprintf(session.answer, answer_size, "subdevices %d\n", dev->n_subdevices);
	for (int i = 0; i < dev->n_subdevices && n < answer_size; i++) {
		struct acqdev_subdevice *s = &dev->subdevices[i];
		n += scnprintf(session.answer + n, answer_size - n,
			       "%d type %d flags 0x%x chans %d maxdata %u range %s io_bits 0x%06x state 0x%06x "
			       "chanlist %u cmd %d\n",
			       i, s->type, s->subdev_flags, s->n_chan, s->maxdata,
			       s->range_table == &range_unipolar5 ? "unipolar5" : "none", s->io_bits, s->state,
			       s->len_chanlist, s->do_cmdtest ? 1 : 0);
	}
	session.length = n;
	return 0;
}

int bits_locked(const words &w, control_session &session)
{
	core_device *cd;
	struct acqdev_subdevice *s;
	unsigned int data[2];
	int ret = instruction_words_locked(w, cd, s, data[0], data[1]);
	if (ret)
		return ret;
	if (!s->insn_bits)
		return -EIO;
	struct acqdev_insn insn = {ACQDEV_INSN_BITS, 2, 0, subdevice_index(cd, s)};
	ret = s->insn_bits(&cd->dev, s, &insn, data);
	if (ret < 0)
		return ret;
	session.length = scnprintf(session.answer, answer_size, "bits 0x%06x\n", data[1]);
	return 0;
}

int config_locked(const words &w, control_session &session)
{
	core_device *cd;
	struct acqdev_subdevice *s;
	unsigned int chanspec, data[2] = {0, 0};
	int ret = instruction_words_locked(w, cd, s, chanspec, data[0]);
	if (ret)
		return ret;
	if (!s->insn_config)
		return -EIO;
	// A channel the subdevice does not have never reaches the driver.
	if (acqdev_chan(chanspec) >= static_cast<unsigned int>(s->n_chan))
		return -EINVAL;
	struct acqdev_insn insn = {ACQDEV_INSN_CONFIG, 2, chanspec, subdevice_index(cd, s)};
	ret = s->insn_config(&cd->dev, s, &insn, data);
	if (ret < 0)
		return ret;
	session.length = scnprintf(session.answer, answer_size, "config %d 0x%x\n", ret, data[1]);
	return 0;
}

int cmdtest_locked(const words &w, control_session &session)
{
	core_device *cd;
	struct acqdev_subdevice *s;
	int ret = subdevice_of_locked(w, 14, cd, s);
	if (ret)
		return ret;
	struct acqdev_cmd cmd = {};
	unsigned int *fields[] = {&cmd.start_src,   &cmd.start_arg,    &cmd.scan_begin_src, &cmd.scan_begin_arg,
				  &cmd.convert_src, &cmd.convert_arg,  &cmd.scan_end_src,   &cmd.scan_end_arg,
				  &cmd.stop_src,    &cmd.stop_arg,     &cmd.chanlist_len};
	for (size_t i = 0; i < ARRAY_SIZE(fields); i++)
		if ((ret = parse_uint(w.word[3 + i], *fields[i])))
			return ret;
	if (!s->do_cmdtest)
		return -EIO;
	if (!cmd.chanlist_len || cmd.chanlist_len > s->len_chanlist)
		return -EINVAL;
	unsigned int chanlist[1] = {0};
	cmd.chanlist = chanlist;
	cmd.subdev = subdevice_index(cd, s);
	ret = s->do_cmdtest(&cd->dev, s, &cmd);
	if (ret < 0)
		return ret;
	session.length = scnprintf(session.answer, answer_size, "cmdtest %d %#x %u %#x %u %#x %u %#x %u %#x %u\n", ret,
				   cmd.start_src, cmd.start_arg, cmd.scan_begin_src, cmd.scan_begin_arg,
				   cmd.convert_src, cmd.convert_arg, cmd.scan_end_src, cmd.scan_end_arg,
				   cmd.stop_src, cmd.stop_arg);
	return 0;
}

int command_locked(const words &w, control_session &session, bool start)
{
	core_device *cd;
	struct acqdev_subdevice *s;
	int ret = subdevice_of_locked(w, 3, cd, s);
	if (ret)
		return ret;
	core_async *async = async_of(s);
	if (start) {
		if (!s->do_cmd)
			return -EIO;
		if (async->running)
			return -EBUSY;
		ret = s->do_cmd(&cd->dev, s);
		if (ret)
			return ret;
		async->running = true;
	} else {
		if (async->running && s->cancel)
			s->cancel(&cd->dev, s);
		async->running = false;
	}
	session.length = scnprintf(session.answer, answer_size, "%s\n", start ? "running" : "stopped");
	return 0;
}

int read_locked(const words &w, control_session &session)
{
	core_device *cd;
	struct acqdev_subdevice *s;
	int ret = subdevice_of_locked(w, 3, cd, s);
	if (ret)
		return ret;
	core_async *async = async_of(s);
	unsigned short samples[buffer_samples];
	unsigned int count, events;
	{
		SpinLockIrqSaveGuard guard(async->lock);
		count = async->count;
		memcpy(samples, async->samples, count * sizeof(samples[0]));
		events = async->delivered;
		async->count = 0;
		async->delivered = 0;
	}
	size_t n = scnprintf(session.answer, answer_size, "samples %u", count);
	for (unsigned int i = 0; i < count; i++)
		n += scnprintf(session.answer + n, answer_size - n, " 0x%04x", samples[i]);
	n += scnprintf(session.answer + n, answer_size - n, " events 0x%x\n", events);
	session.length = n;
	return 0;
}

int fail_spriv_locked(const words &w, control_session &session)
{
	assert_core_mutex_held();
	unsigned int k;
	if (w.count != 2)
		return -EINVAL;
	int ret = parse_uint(w.word[1], k);
	if (ret)
		return ret;
	spriv_failure_countdown = static_cast<int>(k);
	session.length = scnprintf(session.answer, answer_size, "fail_spriv %u\n", k);
	return 0;
}

int run_command(char *text, control_session &session)
{
	words w;
	int ret = split(text, w);
	if (ret)
		return ret;
	if (!w.count)
		return -EINVAL;
	MutexGuard guard(core_mutex);
	const char *name = w.word[0];
	if (!strcmp(name, "attach"))
		return attach_locked(w, session);
	if (!strcmp(name, "detach")) {
		core_device *cd;
		if (w.count != 2)
			return -EINVAL;
		if ((ret = device_of_locked(w.word[1], cd)))
			return ret;
		detach_locked(*cd);
		session.length = scnprintf(session.answer, answer_size, "detached\n");
		return 0;
	}
	if (!strcmp(name, "show"))
		return show_locked(w, session);
	if (!strcmp(name, "bits"))
		return bits_locked(w, session);
	if (!strcmp(name, "config"))
		return config_locked(w, session);
	if (!strcmp(name, "cmdtest"))
		return cmdtest_locked(w, session);
	if (!strcmp(name, "cmd"))
		return command_locked(w, session, true);
	if (!strcmp(name, "cancel"))
		return command_locked(w, session, false);
	if (!strcmp(name, "read"))
		return read_locked(w, session);
	if (!strcmp(name, "fail_spriv"))
		return fail_spriv_locked(w, session);
	return -EINVAL;
}

int control_open(struct inode *, struct file *file)
{
	auto *session = static_cast<control_session *>(kzalloc(sizeof(control_session), GFP_KERNEL));
	if (!session)
		return -ENOMEM;
	file->private_data = session;
	return 0;
}

int control_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

ssize_t control_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	auto *session = static_cast<control_session *>(file->private_data);
	return simple_read_from_buffer(buf, count, ppos, session->answer, session->length);
}

ssize_t control_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	auto *session = static_cast<control_session *>(file->private_data);
	if (count >= command_size)
		return -EINVAL;
	char text[command_size];
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	text[count] = '\0';
	session->length = 0;
	int ret = run_command(text, *session);
	if (ret) {
		session->length = scnprintf(session->answer, answer_size, "error %d\n", ret);
		return ret;
	}
	return static_cast<ssize_t>(count);
}

const struct file_operations control_fops = {
	.owner = THIS_MODULE,
	.read = control_read,
	.write = control_write,
	.open = control_open,
	.release = control_release,
};

int __init kmt_acqdev_init(void)
{
	acqdev_class = class_create(THIS_MODULE, "acqdev");
	if (IS_ERR(acqdev_class))
		return static_cast<int>(PTR_ERR(acqdev_class));
	debugfs_dir = debugfs_create_dir("acqdev", nullptr);
	if (!debugfs_dir || !debugfs_create_file("control", 0600, debugfs_dir, nullptr, &control_fops)) {
		debugfs_remove_recursive(debugfs_dir);
		class_destroy(acqdev_class);
		return -ENOMEM;
	}
	return 0;
}

void kmt_acqdev_exit(void)
{
	debugfs_remove_recursive(debugfs_dir);
	{
		// Drivers hold this module, so no device is attached by now;
		// this only keeps a mistake from leaking regions.
		MutexGuard guard(core_mutex);
		for (core_device &cd : devices)
			if (cd.attached)
				detach_locked(cd);
	}
	class_destroy(acqdev_class);
}

} // namespace

module_init(kmt_acqdev_init);
module_exit(kmt_acqdev_exit);
