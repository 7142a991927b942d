// Scopes for in-kernel tests over the stand-in hypervisor: the stand-in
// behind the hypercall page, and a test's own handler for one request.
#pragma once

#include <varno/xen_standin.h>

// The stand-in behind the page for a test's scope: on a boot without it
// the page is filled for the test and put back afterwards.
class XenStandinPageScope {
public:
	[[nodiscard]] XenStandinPageScope() : filled_here_(!xen_standin_page_filled())
	{
		if (filled_here_)
			xen_standin_fill_page();
	}
	~XenStandinPageScope()
	{
		xen_standin_fail_none();
		if (filled_here_)
			xen_standin_restore_page();
	}
	XenStandinPageScope(const XenStandinPageScope &) = delete;
	XenStandinPageScope &operator=(const XenStandinPageScope &) = delete;

private:
	bool filled_here_;
};

// A test's handler for (nr, cmd), taken away at the end of the scope.
class XenStandinOverride {
public:
	[[nodiscard]] XenStandinOverride(unsigned int nr, int cmd, xen_standin_fn fn) : nr_(nr), cmd_(cmd)
	{
		ok_ = xen_standin_override(nr, cmd, fn) == 0;
	}
	~XenStandinOverride() { xen_standin_override(nr_, cmd_, nullptr); }
	XenStandinOverride(const XenStandinOverride &) = delete;
	XenStandinOverride &operator=(const XenStandinOverride &) = delete;
	bool ok() const { return ok_; }

private:
	unsigned int nr_;
	int cmd_;
	bool ok_;
};
