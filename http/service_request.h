// Signed requests to the detection services and the connect-back notification.
#pragma once

#include <string>

// The request token for path: characters 12 to 19 of MD5(key "&" expiry "&" path)
// followed by the expiry (corrected time + validity, decimal). Empty when key or
// path is null.
std::string CalcCommonToken(const char* key, const char* path, int validity);

// Asks the connect-back service at url to connect to port.
// 0: the answer's header contains "200 OK"; 1: the request failed; 2: no "200 OK".
// With dialOutcome, the request also asks the service how its connect-back
// ended (http/connect_back_outcome.h) and dialOutcome gets what the answer
// reports: an EDialOutcome, DIAL_NOT_REPORTED when the answer says nothing of
// it or the result is not 0.
int NotifyConnectDetect(unsigned short port, const char* url, const char* key, int* dialOutcome = nullptr);
