// Mounting the root file system. Present form: no file system type and no
// block device exist yet, so there is nothing to mount.
#include <varno/init.h>

// Mount flags.
#define MS_RDONLY 1
#define MS_SILENT 32768

extern "C" void __init prepare_namespace(void)
{
}

extern "C" {
// Flags of the root mount: read-only and quiet unless "rw" says otherwise.
int root_mountflags = MS_RDONLY | MS_SILENT;
}
