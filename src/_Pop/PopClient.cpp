// Placeholder until the POP3 client lands.
#include "_Pop/PopClient.h"

void CheckPopMailboxes() {}
void PollUser(TUser&) {}
void SetPopPort(int) {}
