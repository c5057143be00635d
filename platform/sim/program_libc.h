// The C library calls of program code that the console itself answers: the heap
// (malloc, calloc and free, from the console's main memory) and console output (printf
// and its kin, each one platform call however the host's C library cuts it into writes).
//
// The program's sources call the standard names. In the mic executable, the build
// renames those references in the program's objects to these functions; tests that
// compile program code into their own translation unit include route_program_libc.h
// after the standard headers and before the program's source.
#pragma once

#include <stdarg.h>
#include <stddef.h>

extern "C" {
void *korvel_program_malloc(size_t size);
void *korvel_program_calloc(size_t count, size_t size);
void korvel_program_free(void *block);
int korvel_program_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int korvel_program_vprintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
int korvel_program_puts(const char *text);
int korvel_program_putchar(int c);
}
