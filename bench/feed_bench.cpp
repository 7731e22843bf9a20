// Time of one feed poll at the store's cap, against stepping the same rows and copying their bodies.
int main() { return 0; }
