// The core without a window, driven by JSON lines.
int main() { return 0; }
