// The start-up and shut-down functions of the crypto API's parts.
#pragma once

extern "C" {
int crypto_algapi_init(void);
void crypto_algapi_exit(void);
int chainiv_module_init(void);
void chainiv_module_exit(void);
int eseqiv_module_init(void);
void eseqiv_module_exit(void);
int md5_mod_init(void);
void md5_mod_fini(void);
int sha1_generic_mod_init(void);
void sha1_generic_mod_fini(void);
int sha512_generic_mod_init(void);
void sha512_generic_mod_fini(void);
int aes_init(void);
void aes_fini(void);
int lzo_mod_init(void);
void lzo_mod_fini(void);
int krng_mod_init(void);
void krng_mod_fini(void);
}
