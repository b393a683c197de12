// Address classification, address text conversion and the choice of the local
// IPv4 address. IPv4 numbers are in network byte order, as inet_addr gives them.
#pragma once

#include <sys/socket.h>

#include <string>

// Private, loopback or link-local IPv4 address.
bool IsLANIP(unsigned int ip);
// An address of the shared address space that carrier-grade NATs use between
// themselves and their customers' routers (RFC 6598, 100.64.0.0/10). IsLANIP
// counts it as public.
bool IsSharedAddressSpace(unsigned int ip);
// Local-network address of either family given as numeric text.
bool IsLANIP(const char* text);
// 3 for 192.168/16, 2 for 172.16/12, 1 for 10/8, else 0.
int GetLanIpType(unsigned int ip);
// Numeric text of an AF_INET or AF_INET6 address (no port); empty otherwise.
std::string IpToStr(const sockaddr* addr);
// Dotted-quad text of an IPv4 number.
std::string IpInt2Str(int ip);
// Chooses the local IPv4 address, stores it in g_iLocalIP and returns it (0: none).
// Candidates are the addresses of the interfaces that are not ignored (the
// one named by g_specialNetcard only, when set). With no interface named, the
// source address the kernel uses toward the primary STUN server (when given
// as an address) or a public address wins when it is a candidate; otherwise,
// and always with an interface named, the highest LAN class wins.
unsigned int GetLocalIP();
