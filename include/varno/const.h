// Integer constants written once for C++ and assembly alike: the type
// suffix a C++ constant needs means nothing to the assembler, so it is
// added only when compiling C++.
#pragma once

#ifdef __ASSEMBLY__
#define _AC(X, Y) X
#else
#define __AC(X, Y) (X##Y)
#define _AC(X, Y) __AC(X, Y)
#endif
