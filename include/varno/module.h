// Loadable modules: the references that keep a module's code alive.
//
// Present form: no module can be loaded yet, so every owner is the kernel
// image itself (a NULL module) and references always succeed.
#pragma once

struct module;

#define THIS_MODULE (static_cast<struct module *>(nullptr))

static inline bool try_module_get(struct module *) { return true; }
static inline void __module_get(struct module *) {}
static inline void module_put(struct module *) {}
