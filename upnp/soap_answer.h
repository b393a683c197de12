// Reading the answers of the port-mapping SOAP actions by plain text search.
#pragma once

#include <cstdint>
#include <string>

#include "upnp/upnp.h"

// The value of the first element name: the text between its opening tag
// ("<name>", or "<name" with attributes up to its ">") and the first "</name>"
// after it; empty when either is missing, the element is written "<name/>", or
// the text is longer than 254 characters. The name matches as exact text (no
// namespace prefix).
std::string ExtractTagValue(const char* text, const char* name);

// The UPnP error code (<errorCode>) of a failed SOAP answer; 0 when the answer
// holds "200 OK" or carries no usable code.
int UpnpErrorCode(const char* response);

// GetGenericPortMappingEntry answer: 1 when it holds "200 OK", with externalPort,
// protocol and description filled from their tags (empty or 0 when missing);
// else 0. item is not reset here.
int ScanGenericEntryAnswer(const char* response, SPortMappingItem& item);

// GetExternalIPAddress answer: true, with the address in externalIp, when it
// holds "200 OK" and a value of at most 15 characters just before the first
// "</NewExternalIPAddress>"; a value that is no dotted address gives
// 255.255.255.255. externalIp is untouched otherwise.
bool ScanExternalIpAnswer(const char* response, uint32_t& externalIp);

// GetSpecificPortMappingEntry answer for externalPort, judged for the client
// localIp (dotted) and the tag version: 1 nothing usable, 4 another client under
// a foreign description, 5 version for this client, 6 version for another
// client, 7 "qpnet" or "qptest", 8 this client under a foreign description.
// Logs the judgement.
int JudgePortMappingAnswer(const char* response, const char* localIp, const std::string& version,
                           uint16_t externalPort);
