// File-change notification entry points. Events reach watchers through
// marks; no mark can be made yet, so nothing is delivered and no
// permission event is refused.

#include <varno/export.h>
#include <varno/fsnotify_backend.h>

// Only a dentry whose parent watches its children
// (DCACHE_FSNOTIFY_PARENT_WATCHED) has anyone to tell; with no marks, no
// parent does.
extern "C" int __fsnotify_parent(struct path *, struct dentry *, u32)
{
	return 0;
}
EXPORT_SYMBOL_GPL(__fsnotify_parent);

extern "C" int fsnotify(struct inode *, u32, void *, int, const unsigned char *, u32)
{
	return 0;
}
EXPORT_SYMBOL_GPL(fsnotify);
