// The "x86" directory at the root of the debug file system, where the
// architecture's debug files go.
#include <asm/setup.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>

extern "C" {

struct dentry *arch_debugfs_dir;
EXPORT_SYMBOL(arch_debugfs_dir);

int __init arch_kdebugfs_init(void)
{
	struct dentry *dir = debugfs_create_dir("x86", nullptr);
	if (IS_ERR_OR_NULL(dir))
		return -ENOMEM;
	arch_debugfs_dir = dir;
	return 0;
}

} // extern "C"

arch_initcall(arch_kdebugfs_init);
