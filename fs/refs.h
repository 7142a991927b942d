// Scope guards for references fs/ code takes and must drop on every way
// out of a function: a kmalloc'ed block, a name from getname and a mount
// reference. Each hands its reference on with release() when the success
// path keeps it.
#pragma once

#include <varno/err.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/slab.h>

// A kmalloc'ed block held for a scope: freed on every way out.
class KmallocRef {
public:
	[[nodiscard]] explicit KmallocRef(void *block) : block_(block) {}
	~KmallocRef() { kfree(block_); }
	KmallocRef(const KmallocRef &) = delete;
	KmallocRef &operator=(const KmallocRef &) = delete;

	// The block now belongs to the caller.
	[[nodiscard]] void *release()
	{
		void *block = block_;
		block_ = nullptr;
		return block;
	}

private:
	void *block_;
};

// A name from getname held for a scope: put on every way out. Nothing is
// held for an error pointer; error() is its errno, or 0.
class FilenameRef {
public:
	[[nodiscard]] explicit FilenameRef(struct filename *name) : name_(name) {}
	~FilenameRef()
	{
		if (!IS_ERR(name_))
			putname(name_);
	}
	FilenameRef(const FilenameRef &) = delete;
	FilenameRef &operator=(const FilenameRef &) = delete;

	struct filename *get() const { return name_; }
	long error() const { return IS_ERR(name_) ? PTR_ERR(name_) : 0; }

private:
	struct filename *name_;
};

// A mount reference held for a scope: mntput on every way out.
class MntRef {
public:
	[[nodiscard]] explicit MntRef(struct vfsmount *mnt) : mnt_(mnt) {}
	~MntRef()
	{
		if (mnt_)
			mntput(mnt_);
	}
	MntRef(const MntRef &) = delete;
	MntRef &operator=(const MntRef &) = delete;

	// The reference now belongs to the caller.
	[[nodiscard]] struct vfsmount *release()
	{
		struct vfsmount *mnt = mnt_;
		mnt_ = nullptr;
		return mnt;
	}

private:
	struct vfsmount *mnt_;
};
