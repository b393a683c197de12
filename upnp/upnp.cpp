// The gateway client object and the mapping entry record.
#include "upnp/upnp.h"

// Starts from Reset's empty values, so a new item and a reset one hold the same fields.
SPortMappingItem::SPortMappingItem() {
    Reset();
}

SPortMappingItem::~SPortMappingItem() {}

void SPortMappingItem::Reset() {
    remoteHost.clear();
    externalPort = 0;
    protocol.clear();
    internalPort = 0;
    internalClient.clear();
    enabled = false;
    description.clear();
    leaseDuration = 0;
}

// Starts at router level 1 with no pass running (deadline 0); ports and addresses stay 0 until a
// search sets them.
CUpnp::CUpnp()
    : m_internalPort(0),
      m_externalPort(0),
      m_localIp(0),
      m_version("qptest_1.0.30"),
      m_externalIp(0),
      m_forceRenew(false),
      m_level(1),
      m_passDeadline(0) {}

CUpnp::~CUpnp() {}
