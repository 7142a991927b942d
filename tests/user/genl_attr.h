/*
 * Generic netlink as the user tests write it by hand: the message and
 * attribute headers, the controller's numbers, and the search for an
 * attribute in a message's payload.
 */
#ifndef VARNO_USER_GENL_ATTR_H
#define VARNO_USER_GENL_ATTR_H

#include <stddef.h>
#include <stdint.h>

#define NETLINK_GENERIC 16
#define NLMSG_ERROR 2
#define NLM_F_REQUEST 0x01
#define NLM_F_ACK 0x04
#define GENL_ID_CTRL 16
#define CTRL_CMD_GETFAMILY 3
#define CTRL_ATTR_FAMILY_ID 1
#define CTRL_ATTR_FAMILY_NAME 2

struct nlhdr {
	uint32_t len;
	uint16_t type, flags;
	uint32_t seq, pid;
};
struct genlhdr {
	uint8_t cmd, version;
	uint16_t reserved;
};
struct nla {
	uint16_t len, type;
};

#define ALIGN4(n) (((n) + 3u) & ~3u)

/* The first attribute of the type among len bytes of attributes (the
 * nested and byte-order flags ignored); NULL when there is none or the
 * attributes are malformed before it. */
static inline struct nla *attr_find(char *start, size_t len, uint16_t type)
{
	size_t off = 0;
	while (off + sizeof(struct nla) <= len) {
		struct nla *a = (struct nla *)(start + off);
		if (a->len < sizeof(*a) || off + a->len > len)
			return NULL;
		if ((a->type & 0x3fff) == type)
			return a;
		off += ALIGN4(a->len);
	}
	return NULL;
}

#endif
