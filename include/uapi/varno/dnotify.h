// Directory notification as user programs ask for it: the request bits of
// fcntl(fd, F_NOTIFY, bits) on an open directory.
#pragma once

#define DIRN_ACCESS 0x00000001u
#define DIRN_MODIFY 0x00000002u
#define DIRN_CREATE 0x00000004u
#define DIRN_DELETE 0x00000008u
#define DIRN_RENAME 0x00000010u
#define DIRN_ATTRIB 0x00000020u
// Keep the registration after it fires.
#define DIRN_MULTISHOT 0x80000000u
