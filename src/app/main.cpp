// The desktop application.
int main() { return 0; }
