// Launcher stub: starts the launcher program from the bin folder beside it.
int main() { return 0; }
