// The gateway's device description: the walk down to the control URL of its WAN
// connection service, and the base URL.
#include "upnp/description.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "http/http_get.h"
#include "upnp/upnp.h"

// The text of an element: the value of its first child node; null when it has none.
static const char* NodeText(TiXmlNode* node) {
    // TinyXML's Value() gives the text only when the first child is a text node; for an element
    // child it gives that element's name, so callers get whatever child comes first.
    TiXmlNode* child = node->FirstChild();
    return child != nullptr ? child->Value() : nullptr;
}

TiXmlNode* FindNode(TiXmlNode* parent, const char* childName, const char* text, const char* resultName) {
    // Any null argument gives null, so a failed step of a lookup chain passes null to the next
    // step instead of crashing it.
    if (parent == nullptr || childName == nullptr || text == nullptr || resultName == nullptr) {
        return nullptr;
    }
    for (TiXmlNode* child = parent->FirstChild(childName); child != nullptr;
         child = child->NextSibling(childName)) {
        const char* value = NodeText(child);
        if (value != nullptr && strcmp(value, text) == 0) {
            // The result is taken from parent, not from the matching child: the match only decides
            // whether parent's resultName child is returned at all, so several matching children
            // all give the same node.
            return parent->FirstChild(resultName);
        }
    }
    return nullptr;
}

// The first child of parent named childName for which FindNode(child, typeTag,
// typeName, resultName) gives a node: that node.
static TiXmlNode* FindAmong(TiXmlNode* parent, const char* childName, const char* typeTag,
                            const char* typeName, const char* resultName) {
    if (parent == nullptr) {
        return nullptr;
    }
    // Each child named childName is tried in document order; the first one that has the wanted
    // type and a resultName child wins, and later siblings of the same type are never looked at.
    for (TiXmlNode* child = parent->FirstChild(childName); child != nullptr;
         child = child->NextSibling(childName)) {
        TiXmlNode* found = FindNode(child, typeTag, typeName, resultName);
        if (found != nullptr) {
            return found;
        }
    }
    return nullptr;
}

// The controlURL element of the WAN connection service of one version, or null.
static TiXmlNode* FindControlNode(TiXmlElement* root, int version) {
    char gateway[100];
    char wanDevice[100];
    char connectionDevice[100];
    char ipService[100];
    char pppService[100];
    // With version 1 to 9 every URN stays about half of the 100 bytes, so snprintf never cuts
    // them.
    snprintf(gateway, sizeof(gateway), "urn:schemas-upnp-org:device:InternetGatewayDevice:%d", version);
    snprintf(wanDevice, sizeof(wanDevice), "urn:schemas-upnp-org:device:WANDevice:%d", version);
    snprintf(connectionDevice, sizeof(connectionDevice), "urn:schemas-upnp-org:device:WANConnectionDevice:%d",
             version);
    snprintf(ipService, sizeof(ipService), "urn:schemas-upnp-org:service:WANIPConnection:%d", version);
    snprintf(pppService, sizeof(pppService), "urn:schemas-upnp-org:service:WANPPPConnection:%d", version);
    // A null from one step makes the next FindAmong return null at once, so the single check below
    // covers the whole chain root > gateway deviceList > WANDevice deviceList > connection device
    // serviceList.
    TiXmlNode* list = FindAmong(root, "device", "deviceType", gateway, "deviceList");
    list = FindAmong(list, "device", "deviceType", wanDevice, "deviceList");
    TiXmlNode* services = FindAmong(list, "device", "deviceType", connectionDevice, "serviceList");
    if (services == nullptr) {
        return nullptr;
    }
    // Both service types are looked for in the same serviceList; PPP is tried only when no IP
    // connection service carries a controlURL.
    TiXmlNode* control = FindAmong(services, "service", "serviceType", ipService, "controlURL");
    if (control == nullptr) {
        control = FindAmong(services, "service", "serviceType", pppService, "controlURL");
    }
    return control;
}

// Copies text (null: empty) into out (UPNP_URL_SIZE bytes); false, with out
// untouched, when it does not fit.
static bool CopyUrl(const char* text, char* out, const char* what) {
    if (text == nullptr) {
        text = "";
    }
    size_t length = strlen(text);
    // The terminator needs one byte, so a text of exactly UPNP_URL_SIZE - 1 characters still fits
    // and one of UPNP_URL_SIZE is refused.
    if (length >= static_cast<size_t>(UPNP_URL_SIZE)) {
        _OUTPUT(LOG_TRACE, "%s %zu characters do not fit, refused", what, length);
        return false;
    }
    memcpy(out, text, length + 1);
    return true;
}

char* GetControlURL(TiXmlDocument* doc, char* controlUrl) {
    if (doc == nullptr || controlUrl == nullptr) {
        return nullptr;
    }
    TiXmlElement* root = doc->RootElement();
    if (root == nullptr) {
        return nullptr;
    }
    // Versions are tried in rising order and the first complete chain ends the search, so a
    // version-1 chain hides any version-2 one in the same document.
    for (int version = 1; version <= 9; ++version) {
        TiXmlNode* control = FindControlNode(root, version);
        if (control == nullptr) {
            continue;
        }
        // An empty controlURL element has no text child: NodeText gives null, CopyUrl writes an
        // empty string, and controlUrl is still returned.
        if (!CopyUrl(NodeText(control), controlUrl, "controlURL")) {
            // CopyUrl leaves out untouched on refusal, so it is emptied here to keep an earlier
            // value from being used.
            controlUrl[0] = '\0';
            return nullptr;
        }
        return controlUrl;
    }
    return nullptr;
}

char* GetBaseURL(TiXmlDocument* doc, char* baseUrl) {
    if (doc == nullptr || baseUrl == nullptr) {
        return nullptr;
    }
    TiXmlElement* root = doc->RootElement();
    if (root == nullptr) {
        return nullptr;
    }
    // Only a direct child of the root counts; a URLBase nested deeper is not found.
    TiXmlNode* base = root->FirstChild("URLBase");
    if (base == nullptr) {
        return baseUrl;
    }
    const char* text = NodeText(base);
    if (text == nullptr) {
        return baseUrl;
    }
    return CopyUrl(text, baseUrl, "URLBase") ? baseUrl : nullptr;
}

void CUpnp::GetCtrlURLAndBaseURL(const char* response, char* controlUrl, char* baseUrl) {
    if (response == nullptr) {
        return;
    }
    // Without the blank line ending the header, neither controlUrl nor baseUrl is written and both
    // keep what the caller put there.
    const char* blank = strstr(response, "\r\n\r\n");
    if (blank == nullptr) {
        return;
    }
    const char* body = blank + 4;
    // the description request is HTTP/1.1: the gateway may send it chunked
    std::vector<char> decoded;
    if (IsChunked(response)) {
        int rawLength = static_cast<int>(strlen(body));
        // The buffer holds one byte beyond the raw body, leaving room for the terminator written
        // after decoding.
        decoded.assign(static_cast<size_t>(rawLength) + 1, '\0');
        int length = 0;
        // A failed decode is only logged: whatever was decoded up to length is still parsed below.
        if (!DecodeChunkedBody(body, rawLength, decoded.data(), length)) {
            _OUTPUT(LOG_TRACE, "%s chunked description incomplete, %d bytes decoded", "GetCtrlURLAndBaseURL",
                    length);
        }
        decoded[static_cast<size_t>(length)] = '\0';
        body = decoded.data();
    }
    // Both lookups read the same parsed tree, whose return values are ignored; callers judge by
    // the buffers, which hold copies and so outlive the deleted document.
    TiXmlDocument* doc = new TiXmlDocument();
    doc->Parse(body, nullptr, TIXML_ENCODING_UNKNOWN);
    GetControlURL(doc, controlUrl);
    GetBaseURL(doc, baseUrl);
    delete doc;
}

// The directory part of the path in url ("/" when there is none), that is the
// path up to and including its last "/", without query.
static std::string BaseDirectory(const char* url) {
    std::string path;
    const char* scheme = strstr(url, "://");
    if (scheme != nullptr) {
        const char* slash = strchr(scheme + 3, '/');
        path = slash != nullptr ? slash : "/";
    } else {
        path = url;
    }
    // When there is no '?' find gives npos and substr keeps the whole path.
    path = path.substr(0, path.find('?'));
    size_t last = path.rfind('/');
    // For "/a/b/desc.xml?x=1" this gives "/a/b/"; a text without any '/' gives "/".
    return last == std::string::npos ? std::string("/") : path.substr(0, last + 1);
}

bool ResolveControlURL(const char* controlUrl, const char* baseUrl, const char* locationPath, char* out) {
    if (out == nullptr) {
        return false;
    }
    out[0] = '\0';
    if (controlUrl == nullptr || controlUrl[0] == '\0') {
        return false;
    }
    // An absolute path or a full URL is copied as it stands, without looking at baseUrl or
    // locationPath.
    if (controlUrl[0] == '/' || strstr(controlUrl, "://") != nullptr) {
        return CopyUrl(controlUrl, out, "controlURL");
    }
    const char* base = locationPath != nullptr ? locationPath : "/";
    // baseUrl is used only when it has a scheme or starts with '/'; an empty or host-only baseUrl
    // falls back to the description's path.
    if (baseUrl != nullptr && (strstr(baseUrl, "://") != nullptr || baseUrl[0] == '/')) {
        base = baseUrl;
    }
    std::string resolved = BaseDirectory(base) + controlUrl;
    if (!CopyUrl(resolved.c_str(), out, "controlURL")) {
        out[0] = '\0';
        return false;
    }
    return true;
}
