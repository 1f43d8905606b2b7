/* Lives in its own object so that the link has a reference to resolve. */
int add(int a, int b) { return a + b; }
