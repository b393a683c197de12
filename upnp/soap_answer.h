// Reading the answers of the port-mapping SOAP actions by plain text search.
#pragma once

#include <cstdint>
#include <string>

#include "upnp/upnp.h"

// The text between the first "<name>" and the first "</name>" after it; empty
// when either is missing or the text is longer than 254 characters. Tags match
// as exact text (no namespace prefix, no attributes).
std::string ExtractTagValue(const char* text, const char* name);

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
