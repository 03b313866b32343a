// Function calls: naive Fibonacci.
__attribute__((noinline)) static unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

unsigned run(void) { return fib(32); }
