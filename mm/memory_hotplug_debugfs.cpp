// A test-only way to announce hot-added memory while no firmware
// interpreter delivers the memory device's notification: writing
// "START SIZE NODE" (numbers in any base) to debugfs memory_hotplug/add
// adds the range exactly as the memory device's handler would, and the
// blocks then appear offline under /sys/devices/system/memory.
#include <varno/capability.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/memory_hotplug.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// The next blank-separated word of *text, cut off in place; null when
// none is left.
char *next_word(char **text)
{
	char *s = *text;
	while (*s == ' ' || *s == '\t' || *s == '\n')
		s++;
	if (!*s)
		return nullptr;
	char *word = s;
	while (*s && *s != ' ' && *s != '\t' && *s != '\n')
		s++;
	if (*s)
		*s++ = '\0';
	*text = s;
	return word;
}

ssize_t add_write(struct file *, const char __user *ubuf, size_t count, loff_t *)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char buf[96];
	if (!count || count >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, count))
		return -EFAULT;
	buf[count] = '\0';

	char *cursor = buf;
	unsigned long long values[3];
	for (unsigned long long &value : values) {
		const char *word = next_word(&cursor);
		if (!word || kstrtoull(word, 0, &value))
			return -EINVAL;
	}
	if (next_word(&cursor) || values[2] >= MAX_NUMNODES || !node_state(static_cast<int>(values[2]), N_POSSIBLE))
		return -EINVAL;
	const int ret = add_memory(static_cast<int>(values[2]), values[0], values[1]);
	return ret ? ret : static_cast<ssize_t>(count);
}

constinit const struct file_operations memory_hotplug_add_fops = {
	.llseek = no_llseek,
	.write = add_write,
	.open = simple_open,
};

int __init memory_hotplug_debugfs_init()
{
	struct dentry *dir = debugfs_create_dir("memory_hotplug", nullptr);
	if (!dir)
		return -ENOMEM;
	if (!debugfs_create_file("add", 0200, dir, nullptr, &memory_hotplug_add_fops)) {
		debugfs_remove_recursive(dir);
		return -ENOMEM;
	}
	return 0;
}
late_initcall(memory_hotplug_debugfs_init);

} // namespace
