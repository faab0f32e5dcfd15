// Placeholder until the operator tool lands.
int main() { return 0; }
