// An undo step run at scope exit, for set-up sequences whose steps have no
// owner type of their own (an id taken from a table, a list entry, a
// counter's start): each step that succeeded declares its undo right after
// it, so an early return undoes exactly what was done, newest first. The
// success path calls release() on each to keep what it built.
#pragma once

template <typename Undo>
class [[nodiscard]] ScopeExit {
public:
	explicit ScopeExit(Undo undo) : undo_(undo) {}
	~ScopeExit()
	{
		if (armed_)
			undo_();
	}
	ScopeExit(const ScopeExit &) = delete;
	ScopeExit &operator=(const ScopeExit &) = delete;

	void release() { armed_ = false; }

private:
	Undo undo_;
	bool armed_ = true;
};

// An undo step of a sequence that is kept or undone as a whole: it runs at
// scope exit unless the sequence was committed, so that a set-up of many
// steps says once, with `committed = true`, that it keeps them all.
template <typename Undo>
class [[nodiscard]] UndoUnless {
public:
	UndoUnless(const bool &committed, Undo undo) : committed_(committed), undo_(undo) {}
	~UndoUnless()
	{
		if (!committed_)
			undo_();
	}
	UndoUnless(const UndoUnless &) = delete;
	UndoUnless &operator=(const UndoUnless &) = delete;

private:
	const bool &committed_;
	Undo undo_;
};

// Keeps a variable as it was: its value is put back when the scope ends
// (a test that changes a global setting for its length, say).
template <typename T>
class [[nodiscard]] RestoreOnExit {
public:
	explicit RestoreOnExit(T &ref) : ref_(ref), saved_(ref) {}
	~RestoreOnExit() { ref_ = saved_; }
	RestoreOnExit(const RestoreOnExit &) = delete;
	RestoreOnExit &operator=(const RestoreOnExit &) = delete;
	// The value it will put back.
	const T &saved() const { return saved_; }

private:
	T &ref_;
	T saved_;
};
