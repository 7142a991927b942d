/* The records of the capget and capset calls. */
#ifndef _UAPI_VARNO_CAPABILITY_H
#define _UAPI_VARNO_CAPABILITY_H

#define _VARNO_CAPABILITY_VERSION_1 0x19980330
#define _VARNO_CAPABILITY_U32S_1 1
#define _VARNO_CAPABILITY_VERSION_2 0x20071026
#define _VARNO_CAPABILITY_U32S_2 2
#define _VARNO_CAPABILITY_VERSION_3 0x20080522
#define _VARNO_CAPABILITY_U32S_3 2

typedef struct __user_cap_header_struct {
	unsigned int version;
	int pid;
} *cap_user_header_t;

typedef struct __user_cap_data_struct {
	unsigned int effective;
	unsigned int permitted;
	unsigned int inheritable;
} *cap_user_data_t;

#endif
