/*
 * The TCP MD5 signature key record, as the stream tests give it to the
 * socket option (14). Include after check.h.
 */
#ifndef VARNO_USER_TCP_MD5_KEY_H
#define VARNO_USER_TCP_MD5_KEY_H

#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

enum { OPT_MD5_SIGNATURE = 14 };

/* The 216-byte key record. */
struct md5_record {
	struct sockaddr_storage addr;
	uint16_t pad1;
	uint16_t keylen;
	uint32_t pad2;
	uint8_t key[80];
};
_Static_assert(sizeof(struct md5_record) == 216, "the key record is 216 bytes");

/* A record for the peer address ip4 (4 bytes, network order) in an
 * address of `family`, of key length keylen, with the bytes of key (none
 * for NULL) copied in. */
static inline void md5_key_record(struct md5_record *r, int family, const void *ip4, const char *key, int keylen)
{
	memset(r, 0, sizeof(*r));
	struct sockaddr_in *sin = (struct sockaddr_in *)&r->addr;
	sin->sin_family = (sa_family_t)family;
	memcpy(&sin->sin_addr, ip4, 4);
	r->keylen = (uint16_t)keylen;
	if (key)
		memcpy(r->key, key, strlen(key));
}

#endif
