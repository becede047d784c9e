#pragma once
// The heap allocations of the control thread (the thread named kControlThreadName): counted, and
// made to fail on demand. Linked into a program, it wraps the C library's malloc, calloc and
// realloc (so also operator new); in a sanitizer build it counts through the sanitizer's hooks
// and cannot make an allocation fail (failing() is then false).
namespace allocwatch {

struct Count {
    long allocations = 0;
    long bytes = 0;
};

// Counts from now on (zeroed first), until stop().
void start();
Count stop();
// From now on every nth allocation of the control thread fails with no memory (0: none).
void failEvery(int n);
// Whether failEvery() takes effect in this build.
bool failing();
// Allocations made to fail so far.
long failed();

} // namespace allocwatch
