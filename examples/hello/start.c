/* A freestanding PowerPC Linux program: its own entry point and system
   calls, no C library. It prints a line and exits with the sum of a table
   and a counter (1 + 2 + 3 + 4 + 5 = 15). */
static int counter = 5;
int table[4] = {1, 2, 3, 4};

static long system_call(long number, long a, long b, long c) {
  register long r0 __asm__("r0") = number;
  register long r3 __asm__("r3") = a;
  register long r4 __asm__("r4") = b;
  register long r5 __asm__("r5") = c;
  __asm__ volatile("sc" : "+r"(r3) : "r"(r0), "r"(r4), "r"(r5) : "memory", "cr0");
  return r3;
}

int add(int a, int b);

void _start(void) {
  static const char message[] = "hello from a program linked by qv\n";
  int sum = 0;
  for (int i = 0; i < 4; i++) sum += table[i];
  system_call(4, 1, (long)message, sizeof message - 1); /* write */
  system_call(1, add(sum, counter), 0, 0);               /* exit */
}
