// The program that owns the tests' precompiled header. It is never run.
int main() { return 0; }
