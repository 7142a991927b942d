// Fixture for in-kernel tests of the virtual consoles: a range of console
// numbers put on the dummy console for the test's length, through the same
// take-over and release path a display driver uses.
#pragma once

#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/slab.h>
#include <varno/vt_kern.h>

// On a machine whose consoles start on another display, binds consoles
// first..last to the dummy console (registering it as a taken-over driver)
// and at the end gives them back to the boot display and unregisters it.
// Consoles allocated in the range meanwhile are made on the dummy console,
// which leaves each console its own Unicode map; they must be freed before
// the fixture ends. Where the dummy console is the boot display already,
// the fixture does nothing.
class KtestDummyConsoles {
public:
	KtestDummyConsoles(int first, int last) : first_(first), last_(last)
	{
		ConsoleLockGuard guard;
		if (conswitchp == &dummy_con) {
			ok_ = true;
			return;
		}
		bound_ = do_take_over_console(&dummy_con, first, last, 0) == 0;
		ok_ = bound_;
	}
	~KtestDummyConsoles()
	{
		if (!bound_)
			return;
		ConsoleLockGuard guard;
		do_unbind_con_driver(&dummy_con, first_, last_, 0);
		do_unregister_con_driver(&dummy_con);
	}
	KtestDummyConsoles(const KtestDummyConsoles &) = delete;
	KtestDummyConsoles &operator=(const KtestDummyConsoles &) = delete;
	// The range is on the dummy console.
	bool ok() const { return ok_; }

private:
	int first_, last_;
	bool bound_ = false;
	bool ok_ = false;
};

// A console made for the case and freed at its end (or by release());
// none when it was in use already or could not be made.
class KtestOwnConsole {
public:
	explicit KtestOwnConsole(unsigned int num) : num_(num)
	{
		ConsoleLockGuard guard;
		if (vc_cons_allocated(num) || vc_allocate(num) != 0)
			return;
		vc = vc_cons[num].d;
	}
	~KtestOwnConsole() { release(); }
	void release()
	{
		if (!vc)
			return;
		ConsoleLockGuard guard;
		kfree(vc_deallocate(num_));
		vc = nullptr;
	}
	KtestOwnConsole(const KtestOwnConsole &) = delete;
	KtestOwnConsole &operator=(const KtestOwnConsole &) = delete;
	struct vc_data *vc = nullptr;

private:
	unsigned int num_;
};
