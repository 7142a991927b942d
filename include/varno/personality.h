// Execution domains: per-process behaviour selected by the personality
// number's low byte. Only the default domain is built in; modules may
// register others.
#pragma once

#include <varno/types.h>

struct module;
struct pt_regs;

typedef void (*handler_t)(int segment, struct pt_regs *regs);

struct exec_domain {
	const char *name;
	handler_t handler;
	// The personalities served, low bytes from pers_low to pers_high.
	unsigned char pers_low;
	unsigned char pers_high;
	unsigned long *signal_map;
	unsigned long *signal_invmap;
	struct map_segment *err_map;
	struct map_segment *socktype_map;
	struct map_segment *sockopt_map;
	struct map_segment *af_map;
	struct module *module;
	// Link in the registered list; exec_domains_lock.
	struct exec_domain *next;
};

// The personality value that only asks.
constexpr unsigned int PER_QUERY = 0xffffffff;
constexpr unsigned int PER_MASK = 0x00ff;

extern "C" {
extern struct exec_domain default_exec_domain;
int register_exec_domain(struct exec_domain *ep);
int unregister_exec_domain(struct exec_domain *ep);
int __set_personality(unsigned int personality);
long sys_personality(unsigned int personality);
// The execdomains listing: writes the lines into buf (at most size
// bytes); returns the length the full text needs.
size_t exec_domains_show(char *buf, size_t size);
}

