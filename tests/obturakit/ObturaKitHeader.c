/* The kit's interface header is plain C: a C program includes it and calls through it. */
#include "obturakit/ObturaKit.h"

int ObturaKitHeaderIsC(void);

int ObturaKitHeaderIsC(void)
{
    unsigned connected = 0;
    return OBKGetConnected(&connected) == kOBKNotInitialised ? 0 : 1;
}
