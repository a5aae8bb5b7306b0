// Demo user server.
int main() { return 0; }
