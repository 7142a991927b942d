// Scope guards for references fs/ code takes and must drop on every way
// out of a function: a kmalloc'ed block, a name from getname and a mount
// reference, and a file opened for exec. The success path hands a
// reference on with release(), or lets it go early with reset().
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

	// Frees the block held and holds block instead.
	void reset(void *block = nullptr)
	{
		kfree(block_);
		block_ = block;
	}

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

// A file opened by open_exec, held for a scope: writers are let back in
// and the file put on every way out. reset() lets it go at once.
class ExecFileRef {
public:
	[[nodiscard]] explicit ExecFileRef(struct file *file) : file_(file) {}
	~ExecFileRef() { reset(); }
	ExecFileRef(const ExecFileRef &) = delete;
	ExecFileRef &operator=(const ExecFileRef &) = delete;

	// Lets the file held go and holds file instead.
	void reset(struct file *file = nullptr)
	{
		if (file_) {
			allow_write_access(file_);
			fput(file_);
		}
		file_ = file;
	}

private:
	struct file *file_;
};
