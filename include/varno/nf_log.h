// Packet loggers: registered per family, bound per namespace and family,
// and called by nf_log_packet with a formatted prefix.
#pragma once

#include <varno/list.h>
#include <varno/netfilter.h>

struct net;
struct net_device;
struct module;

// What the caller of nf_log_packet passes through to the logger.
struct nf_loginfo {
	u8 type;
	union {
		struct {
			u32 copy_len;
			u16 group;
			u16 qthreshold;
		} ulog;
		struct {
			u8 level;
			u8 logflags;
		} log;
	} u;
};

using nf_logfn = void (*)(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
			  const struct net_device *in, const struct net_device *out,
			  const struct nf_loginfo *loginfo, const char *prefix);

// One logger, owned by the registering module.
struct nf_logger {
	struct module *me;
	nf_logfn logfn;
	const char *name;
	// One link per family list it is on, under nf_log_mutex.
	struct list_head list[NFPROTO_NUMPROTO];
};

extern "C" {
// -EINVAL for a family of 13 or more; NFPROTO_UNSPEC puts it on every
// family's list. Registering binds nothing.
int nf_log_register(u8 pf, struct nf_logger *logger);
void nf_log_unregister(struct nf_logger *logger);
// Binds logger for pf in net unless something is bound there already.
void nf_log_set(struct net *net, u8 pf, const struct nf_logger *logger);
// Clears every binding of net to logger, then waits for its callers.
void nf_log_unset(struct net *net, const struct nf_logger *logger);
// Binds logger for pf in net when a logger of its name is registered for
// pf (else -ENOENT).
int nf_log_bind_pf(struct net *net, u8 pf, const struct nf_logger *logger);
void nf_log_unbind_pf(struct net *net, u8 pf);
__printf(8, 9) void nf_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
				  const struct net_device *in, const struct net_device *out,
				  const struct nf_loginfo *loginfo, const char *fmt, ...);
}
