# Third-party libraries the kernel calls, built from Debian's source
# packages (fetched by scripts/fetch-deps.sh into third_party/src/).
#
# Only the parts the kernel uses are compiled. The same source lists serve
# two builds: the kernel's (third_party/CMakeLists.txt, kernel code
# generation, our freestanding headers) and the host tests' (tests/host/deps,
# ordinary host flags with sanitizers).
include_guard(DIRECTORY)

set(VARNO_DEPS_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(VARNO_DEPS_SRC "${VARNO_DEPS_DIR}/src")
set(VARNO_DEPS_GEN "${CMAKE_BINARY_DIR}/third_party-gen")

# Unpacked source tree of Debian source package PKG (PKG-VERSION/).
function(varno_dep_tree out pkg)
  file(GLOB trees LIST_DIRECTORIES true "${VARNO_DEPS_SRC}/${pkg}-[0-9]*")
  list(FILTER trees EXCLUDE REGEX "\\.(dsc|tar\\..*|diff\\.gz)$")
  list(LENGTH trees n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR
      "Expected one source tree ${VARNO_DEPS_SRC}/${pkg}-<version>, found ${n}."
      " Run scripts/fetch-deps.sh (as root) first.")
  endif()
  set(${out} "${trees}" PARENT_SCOPE)
endfunction()

varno_dep_tree(VARNO_ZLIB_DIR zlib)
varno_dep_tree(VARNO_XZ_DIR xz-utils)
varno_dep_tree(VARNO_LZO_DIR lzo2)
varno_dep_tree(VARNO_LZ4_DIR lz4)
varno_dep_tree(VARNO_GCRYPT_DIR libgcrypt20)

# zlib: raw and zlib-wrapped deflate and inflate; the caller supplies
# zalloc/zfree (Z_SOLO: no C library allocator, no gz* file functions).
set(VARNO_ZLIB_SOURCES
  adler32.c crc32.c deflate.c inffast.c inflate.c inftrees.c trees.c zutil.c)
list(TRANSFORM VARNO_ZLIB_SOURCES PREPEND "${VARNO_ZLIB_DIR}/")

# liblzma: the .xz stream decoder with LZMA2 and the x86 BCJ filter.
set(_xz "${VARNO_XZ_DIR}/src/liblzma")
set(VARNO_LZMA_SOURCES
  common/block_decoder.c common/block_header_decoder.c common/block_util.c
  common/common.c common/filter_common.c common/filter_decoder.c
  common/filter_flags_decoder.c common/index_hash.c common/stream_decoder.c
  common/stream_flags_common.c common/stream_flags_decoder.c
  common/vli_decoder.c common/vli_size.c
  check/check.c check/crc32_fast.c check/crc32_table.c check/crc64_fast.c
  check/crc64_table.c check/sha256.c
  lz/lz_decoder.c lzma/lzma_decoder.c lzma/lzma2_decoder.c
  simple/simple_coder.c simple/simple_decoder.c simple/x86.c)
list(TRANSFORM VARNO_LZMA_SOURCES PREPEND "${_xz}/")
set(VARNO_LZMA_PRIVATE_INCLUDES
  "${VARNO_DEPS_DIR}/config/liblzma" "${_xz}/api" "${_xz}/common"
  "${_xz}/check" "${_xz}/lz" "${_xz}/rangecoder" "${_xz}/lzma"
  "${_xz}/delta" "${_xz}/simple" "${VARNO_XZ_DIR}/src/common")

# LZO: LZO1X-1 compression and the bounds-checked LZO1X decompressor.
set(VARNO_LZO_SOURCES src/lzo1x_1.c src/lzo1x_d2.c)
list(TRANSFORM VARNO_LZO_SOURCES PREPEND "${VARNO_LZO_DIR}/")

# LZ4: block decompression. HEAPMODE keeps the (unused) compressor's 16 KiB
# state off the stack.
set(VARNO_LZ4_SOURCES "${VARNO_LZ4_DIR}/lib/lz4.c")

# libgcrypt: multi-precision integers only, with the generic C limb
# routines; glue/gcrypt_glue.c supplies what the rest of libgcrypt would.
set(_mpi "${VARNO_GCRYPT_DIR}/mpi")
set(VARNO_GCRYPT_SOURCES
  mpiutil.c mpicoder.c mpi-add.c mpi-bit.c mpi-cmp.c mpi-div.c mpi-inline.c
  mpi-mod.c mpi-mul.c mpi-pow.c mpih-const-time.c mpih-div.c mpih-mul.c
  generic/mpih-add1.c generic/mpih-sub1.c generic/mpih-mul1.c
  generic/mpih-mul2.c generic/mpih-mul3.c generic/mpih-lshift.c
  generic/mpih-rshift.c)
list(TRANSFORM VARNO_GCRYPT_SOURCES PREPEND "${_mpi}/")
list(APPEND VARNO_GCRYPT_SOURCES "${VARNO_DEPS_DIR}/glue/gcrypt_glue.c")

# Headers libgcrypt's build would generate: the public gcrypt.h from its
# template, the limb definitions chosen for the generic C routines, and the
# list of limb-routine modules (all "generic" here).
file(STRINGS "${VARNO_GCRYPT_DIR}/VERSION" _gcrypt_version LIMIT_COUNT 1)
string(REPLACE "." ";" _v "${_gcrypt_version}")
list(GET _v 0 _vmaj)
list(GET _v 1 _vmin)
list(GET _v 2 _vmic)
math(EXPR VERSION_NUMBER "(${_vmaj} << 16) | (${_vmin} << 8) | ${_vmic}"
  OUTPUT_FORMAT HEXADECIMAL)
set(VERSION "${_gcrypt_version}")
set(configure_input "Generated from gcrypt.h.in by the Varno build.")
configure_file("${VARNO_GCRYPT_DIR}/src/gcrypt.h.in"
  "${VARNO_DEPS_GEN}/libgcrypt/include/gcrypt.h" @ONLY)
configure_file("${_mpi}/generic/mpi-asm-defs.h"
  "${VARNO_DEPS_GEN}/libgcrypt/mpi/mpi-asm-defs.h" COPYONLY)
file(CONFIGURE OUTPUT "${VARNO_DEPS_GEN}/libgcrypt/include/mod-source-info.h"
  CONTENT "static char mod_source_info[] = \":generic/mpih-add1.c:generic/mpih-sub1.c:generic/mpih-mul1.c:generic/mpih-mul2.c:generic/mpih-mul3.c:generic/mpih-lshift.c:generic/mpih-rshift.c\";\n")
unset(VERSION)
unset(VERSION_NUMBER)
unset(configure_input)
# gcrypt.h is found through include/, mpi.h's "../mpi/mpi-asm-defs.h"
# relative to it.
set(VARNO_GCRYPT_PRIVATE_INCLUDES
  "${VARNO_DEPS_DIR}/config/libgcrypt" "${VARNO_DEPS_GEN}/libgcrypt/include"
  "${VARNO_DEPS_GEN}/libgcrypt/mpi" "${_mpi}" "${VARNO_GCRYPT_DIR}/src"
  "${VARNO_GCRYPT_DIR}/cipher")

# Define PREFIX_zlib, PREFIX_lzma, PREFIX_lzo, PREFIX_lz4 and PREFIX_gcrypt as
# static libraries compiled with OPTIONS (a list) and, ahead of every other
# include directory, SYSTEM_INCLUDES (a list; empty for the host C library).
function(varno_add_dep_libraries prefix)
  cmake_parse_arguments(arg "" "" "OPTIONS;SYSTEM_INCLUDES" ${ARGN})

  add_library(${prefix}_zlib STATIC ${VARNO_ZLIB_SOURCES})
  target_compile_definitions(${prefix}_zlib PUBLIC Z_SOLO)
  target_include_directories(${prefix}_zlib PUBLIC "${VARNO_ZLIB_DIR}")

  add_library(${prefix}_lzma STATIC ${VARNO_LZMA_SOURCES})
  target_compile_definitions(${prefix}_lzma PRIVATE HAVE_CONFIG_H NDEBUG)
  target_include_directories(${prefix}_lzma PRIVATE ${VARNO_LZMA_PRIVATE_INCLUDES})
  target_include_directories(${prefix}_lzma PUBLIC "${_xz}/api")

  add_library(${prefix}_lzo STATIC ${VARNO_LZO_SOURCES})
  target_include_directories(${prefix}_lzo PUBLIC "${VARNO_LZO_DIR}/include")

  add_library(${prefix}_lz4 STATIC ${VARNO_LZ4_SOURCES})
  target_compile_definitions(${prefix}_lz4 PRIVATE LZ4_HEAPMODE=1)
  target_include_directories(${prefix}_lz4 PUBLIC "${VARNO_LZ4_DIR}/lib")

  add_library(${prefix}_gcrypt STATIC ${VARNO_GCRYPT_SOURCES})
  target_include_directories(${prefix}_gcrypt PRIVATE ${VARNO_GCRYPT_PRIVATE_INCLUDES})
  target_include_directories(${prefix}_gcrypt PUBLIC "${VARNO_DEPS_DIR}/api")

  foreach(lib zlib lzma lzo lz4 gcrypt)
    set(t ${prefix}_${lib})
    if(arg_SYSTEM_INCLUDES)
      target_include_directories(${t} BEFORE PRIVATE ${arg_SYSTEM_INCLUDES})
    endif()
    target_compile_options(${t} PRIVATE ${arg_OPTIONS})
    set_target_properties(${t} PROPERTIES C_STANDARD 11 C_EXTENSIONS ON
      POSITION_INDEPENDENT_CODE OFF)
  endforeach()
endfunction()
