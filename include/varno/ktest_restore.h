// A variable an in-kernel test changes (a module switch, a global limit),
// put back as it was however the case ends.
#pragma once

template <typename T>
class ktest_restore {
public:
	explicit ktest_restore(T &var) : var_(var), was_(var) {}
	~ktest_restore() { var_ = was_; }
	ktest_restore(const ktest_restore &) = delete;
	ktest_restore &operator=(const ktest_restore &) = delete;

	// The value it had when the case took it.
	const T &was() const { return was_; }

private:
	T &var_;
	T was_;
};
