// The floor of a later start's hand-over: a program that loads the client's shared
// libraries and exits at once (bench/handover_bench.py).
int main() { return 0; }
