// The baselines of the call-cost benchmarks: functions that do nothing,
// compiled in a unit of their own so that the caller cannot inline them.
#pragma once

void EmptyCall();

// Takes a format and values as the event channel does, and sets up its
// argument list as any variadic function that reads one must.
void EmptyVariadicCall(const char *format, ...);
