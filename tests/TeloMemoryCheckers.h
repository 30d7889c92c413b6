#ifndef TELO_TESTS_MEMORY_CHECKERS_H
#define TELO_TESTS_MEMORY_CHECKERS_H

// Whether a test program runs under a memory checker, which makes it many
// times slower: the address sanitizer (TELO_ADDRESS_SANITIZER is defined)
// or valgrind (RUNNING_ON_VALGRIND is non-zero at run time).

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TELO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TELO_ADDRESS_SANITIZER 1
#endif
#endif

#endif
