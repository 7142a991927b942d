// A place in the tree: a mount and a dentry on it. A path held by a caller
// owns one reference on each.
#pragma once

struct dentry;
struct vfsmount;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

extern "C" {
// Takes a reference on the mount and on the dentry.
void path_get(const struct path *path);
// Drops the dentry, then the mount.
void path_put(const struct path *path);
}

static inline bool path_equal(const struct path *a, const struct path *b)
{
	return a->dentry == b->dentry && a->mnt == b->mnt;
}

// A path held for a scope: put on every way out.
class PathGuard {
public:
	[[nodiscard]] explicit PathGuard(const struct path &path) : path_(&path) {}
	~PathGuard() { path_put(path_); }
	PathGuard(const PathGuard &) = delete;
	PathGuard &operator=(const PathGuard &) = delete;

private:
	const struct path *path_;
};
