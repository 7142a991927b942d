// A module record of an in-kernel test's own: live, with its reference
// counters, freed when the test ends. For code that holds an owner module.
#pragma once

#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/slab.h>

class TestModule {
public:
	TestModule() : mod_(static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL)))
	{
		if (!mod_)
			return;
		mod_->refptr = alloc_percpu(struct module_ref);
		if (!mod_->refptr) {
			kfree(mod_);
			mod_ = nullptr;
			return;
		}
		mod_->state = MODULE_STATE_LIVE;
	}
	~TestModule()
	{
		if (mod_) {
			free_percpu(mod_->refptr);
			kfree(mod_);
		}
	}
	TestModule(const TestModule &) = delete;
	TestModule &operator=(const TestModule &) = delete;

	// Null when it could not be made.
	struct module *get() const { return mod_; }

private:
	struct module *mod_;
};
