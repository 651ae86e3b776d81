/*
 * Empty asm statements keep these baseline calls from being optimised away.
 */
#include "bench/EmptyCall.h"

#include <cstdarg>

__attribute__((noinline)) void EmptyCall() { asm volatile(""); }

__attribute__((noinline)) void EmptyVariadicCall(const char *format, ...) {
  va_list values;
  va_start(values, format);
  // Address plus memory clobber keep va_start's stores alive.
  asm volatile("" : : "r"(&values) : "memory");
  va_end(values);
}
