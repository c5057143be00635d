// The end of route_program_libc.h's routing: code after this calls the host's C library.
#undef malloc
#undef calloc
#undef free
#undef printf
#undef vprintf
#undef puts
#undef putchar
