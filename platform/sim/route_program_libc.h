// Program code compiled into a test's own translation unit gets its heap and console
// output from the console, as the mic executable's program objects do. Include after
// every standard header and before the program's source; route_program_libc_end.h ends
// the routing.
#include <cstdio>
#include <cstdlib>
#include <stdio.h>
#include <stdlib.h>

#include "program_libc.h"

// The C++ headers take these names back from macros when they are first included, so
// they come first, above.

#define malloc(size) korvel_program_malloc(size)
#define calloc(count, size) korvel_program_calloc(count, size)
#define free(block) korvel_program_free(block)
#define printf(...) korvel_program_printf(__VA_ARGS__)
#define vprintf(format, args) korvel_program_vprintf(format, args)
#define puts(text) korvel_program_puts(text)
#define putchar(c) korvel_program_putchar(c)
