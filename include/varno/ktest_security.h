// A security module of an in-kernel test's own, registered while in scope:
// the default hooks come back however the test ends, or at reset().
#pragma once

#include <varno/errno.h>
#include <varno/security.h>

class registered_module {
public:
	explicit registered_module(struct security_operations *ops) : err_(register_security(ops)) {}
	~registered_module() { reset(); }
	registered_module(const registered_module &) = delete;
	registered_module &operator=(const registered_module &) = delete;

	// What registering gave.
	int error() const { return err_; }
	void reset()
	{
		if (!err_)
			reset_security_ops();
		err_ = -ENOENT;
	}

private:
	int err_;
};
