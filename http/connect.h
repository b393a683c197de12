// Connect with a time limit.
#pragma once

#include <sys/socket.h>

// Connects fd to addr (IPv4 or IPv6) within timeoutMs (100 when 0 or less). The
// socket's file status flags are as before the call afterwards; it is never
// closed here. true when connected.
bool AsynConnect(int fd, sockaddr* addr, int timeoutMs);
