// The gateway's device description: the walk down to the control URL of its WAN
// connection service, and the base URL.
#pragma once

#include <tinyxml.h>

// Among parent's children named childName, finds the first whose text equals
// text and returns parent's first child named resultName (null when it has
// none); null when no child matches.
TiXmlNode* FindNode(TiXmlNode* parent, const char* childName, const char* text, const char* resultName);

// Writes the control URL of the WAN IP connection service (preferred) or the WAN
// PPP one into controlUrl (UPNP_URL_SIZE bytes) and returns controlUrl. The
// chain InternetGatewayDevice > WANDevice > WANConnectionDevice > service must
// carry one version number throughout; version 1 is tried first, then up to 9.
// Null, with controlUrl untouched, when there is none, when controlUrl or doc is
// null or the document has no root; null with controlUrl emptied when the URL
// does not fit.
char* GetControlURL(TiXmlDocument* doc, char* controlUrl);

// Copies the text of the root's first URLBase child into baseUrl
// (UPNP_URL_SIZE bytes) and returns baseUrl; baseUrl stays as it was when there
// is no such text. Null when baseUrl or doc is null, there is no root element,
// or the text does not fit (then baseUrl stays as it was).
char* GetBaseURL(TiXmlDocument* doc, char* baseUrl);

// The request target for controlUrl: a URL that starts with "/" or carries a
// scheme ("://") is taken unchanged; a relative one is resolved against the path
// of baseUrl when that is set, else against locationPath (the description's
// path), as a browser would. out holds UPNP_URL_SIZE bytes. false, with out
// empty, when controlUrl is empty or the result does not fit.
bool ResolveControlURL(const char* controlUrl, const char* baseUrl, const char* locationPath, char* out);
