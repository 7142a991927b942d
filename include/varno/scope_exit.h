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
