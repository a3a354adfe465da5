// virelant-server: the agent. The start-up sequence lives in server/core.
int main() { return 0; }
